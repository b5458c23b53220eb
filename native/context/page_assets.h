// The built page, stored Brotli-compressed inside the program, and how it is served.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quellion::context {

struct EmbeddedFile {
  const char* path;
  const unsigned char* data;
  std::size_t size;
};

struct PageAssets {
  std::span<const EmbeddedFile> files;  // sorted by path
  std::vector<std::string> script_hashes;
  std::map<std::string, std::vector<std::string>, std::less<>> page_hashes;

  // Unpacks the stored bytes of exactly this path, anew on every call.
  std::optional<std::string> get_asset(std::string_view path) const;
  // The script hashes followed by the page's own hashes.
  std::vector<std::string> policy_sources(std::string_view path) const;
};

// The page as this build stores it.
PageAssets make_page_assets();

struct ServedAsset {
  std::string path;  // the stored path actually served
  std::string bytes;
  std::string content_type;
  std::optional<std::string> policy;  // for documents only
};

// Lookup with fallback: the path, then path + ".html", then path + "/index.html", then
// "/index.html". Documents carry the policy inserted as a meta element.
std::optional<ServedAsset> serve_asset(const PageAssets& assets, std::string_view request_path,
                                       std::string_view configured_policy);

// The policy delivered with a served path: only documents (".html") get one. script-src is
// created when absent, gains 'self' when missing, then the policy sources of the path.
std::optional<std::string> policy_for_path(const PageAssets& assets, std::string_view served_path,
                                           std::string_view configured_policy);

std::string content_type_for(std::string_view path);

// Puts <meta http-equiv="Content-Security-Policy"> first into the document's head.
std::string insert_policy_meta(std::string html, std::string_view policy);

}  // namespace quellion::context
