// Everything the program takes from its build: names, the page's policy, plug-in settings,
// the commands granted to the page and the embedded page itself.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "context/page_assets.h"

namespace quellion::context {

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string content_security_policy;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  std::vector<std::string> deep_link_schemes;
  std::vector<std::string> updater_endpoints;
  std::string updater_pubkey;
  std::string updater_install_mode;
};

struct PackageInfo {
  std::string name;
  int version_major = 0, version_minor = 0, version_patch = 0;
  std::string authors;
  std::string description;
  std::string crate_name;
};

// Which "plugin:" commands the page may call, from which window and origin.
class CommandAcl {
 public:
  explicit CommandAcl(std::set<std::string, std::less<>> allowed) : allowed_(std::move(allowed)) {}
  bool allows(std::string_view key, std::string_view window_label, bool local_origin) const;
  std::size_t size() const { return allowed_.size(); }

 private:
  std::set<std::string, std::less<>> allowed_;
};

// The program's icon: the same drawing at the sizes a desktop asks for, each an encoded PNG,
// largest first. A build without an image tool has the logo alone, and the framework makes the
// sizes from it.
struct Image {
  std::vector<std::string> pngs;
};

struct AppContext {
  AppConfig config;
  PageAssets assets;
  std::optional<Image> default_window_icon;
  PackageInfo package_info;
  CommandAcl acl;
};

AppContext build_app_context(PageAssets assets);
CommandAcl build_command_acl();

// The logo and the bridge's page script, embedded at build time.
std::string_view logo_png();
std::string_view bridge_client_js();

}  // namespace quellion::context
