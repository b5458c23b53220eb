/*
 * Serves the page files embedded as Brotli streams. serve_asset tries a fixed list of candidate
 * paths, and get_asset finds each one by binary search over the table sorted by path, then
 * decompresses it anew on every call. Nothing is cached. For an ".html" file, policy_for_path
 * builds a Content-Security-Policy from the configured text, the build's script hash and any
 * page-specific hashes. insert_policy_meta then writes that policy into the document as a meta
 * element. The table must stay sorted with the same byte-wise order that the lookup's comparison
 * uses, or files that are present will not be found.
 */
#include "context/page_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <stdexcept>

namespace quellion::context {
namespace generated {
extern const EmbeddedFile kPageFiles[];
extern const std::size_t kPageFileCount;
extern const char kScriptHash[];
}  // namespace generated

namespace {

// Grows the output by max(4 × compressed size, 4096) bytes each round for as long as the decoder
// asks for more room. A 1000-byte file, for example, grows 4096 bytes at a time. Any other result
// ends the loop: NEEDS_MORE_INPUT from a truncated stream, or ERROR from a corrupt one. Both then
// throw, because only SUCCESS is accepted.
std::string unpack(const EmbeddedFile& file) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) throw std::bad_alloc();
  std::string out;
  size_t avail_in = file.size;
  const uint8_t* next_in = file.data;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    size_t used = out.size();
    out.resize(used + std::max<size_t>(file.size * 4, 4096));
    size_t avail_out = out.size() - used;
    uint8_t* next_out = reinterpret_cast<uint8_t*>(out.data() + used);
    result =
        BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Drops the unused tail so that `out` holds only decoded bytes, and the next round appends
    // right after them.
    out.resize(out.size() - avail_out);
  }
  // Frees the decoder before the result check, so the throwing path does not leak it.
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) {
    throw std::runtime_error("embedded asset cannot be unpacked: " + std::string(file.path));
  }
  return out;
}

// Strips only spaces and tabs; a text made only of blanks gives an empty string.
std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::optional<std::string> PageAssets::get_asset(std::string_view path) const {
  // Finds the first entry not less than `path`; the equality test that follows rejects a neighbour
  // that is merely close in sort order.
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it == files.end() || std::string_view(it->path) != path) return std::nullopt;
  return unpack(*it);
}

std::vector<std::string> PageAssets::policy_sources(std::string_view path) const {
  // Always starts with the build's script hashes; a path with no entry in page_hashes gets those
  // alone.
  std::vector<std::string> out = script_hashes;
  if (auto it = page_hashes.find(path); it != page_hashes.end()) {
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

PageAssets make_page_assets() {
  PageAssets assets;
  assets.files = std::span<const EmbeddedFile>(generated::kPageFiles, generated::kPageFileCount);
  // A single generated hash, which is added to the script-src of every document.
  assets.script_hashes = {generated::kScriptHash};
  assets.page_hashes.emplace("/index.html", std::vector<std::string>{});
  return assets;
}

std::string content_type_for(std::string_view path) {
  // The extension is whatever follows the last dot and is matched case-sensitively. So "LOGO.PNG",
  // a dotless path and "/a.b/c" all fall through to application/octet-stream.
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "png") return "image/png";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "json") return "application/json";
  if (ext == "ico") return "image/x-icon";
  if (ext == "wasm") return "application/wasm";
  if (ext == "woff2") return "font/woff2";
  return "application/octet-stream";
}

std::optional<std::string> policy_for_path(const PageAssets& assets, std::string_view served_path,
                                           std::string_view configured_policy) {
  // Only ".html" gets a policy; ".htm" is served as text/html but without one.
  if (!served_path.ends_with(".html")) return std::nullopt;
  std::vector<std::string> directives;
  size_t start = 0;
  // The `<=` also visits the segment after the last ';', or the whole text when there is none. An
  // empty policy yields one empty segment, which is then dropped. For example, "default-src
  // 'self'; img-src 'self' data:" gives two directives.
  while (start <= configured_policy.size()) {
    size_t end = configured_policy.find(';', start);
    if (end == std::string_view::npos) end = configured_policy.size();
    std::string d = trim(configured_policy.substr(start, end - start));
    if (!d.empty()) directives.push_back(std::move(d));
    start = end + 1;
  }
  auto script = std::find_if(directives.begin(), directives.end(), [](const std::string& d) {
    // Compares the whole directive name, so a directive such as "script-src-elem" is not taken for
    // script-src.
    return d == "script-src" || d.starts_with("script-src ");
  });
  if (script == directives.end()) {
    directives.emplace_back("script-src");
    script = directives.end() - 1;
  }
  std::string& s = *script;
  // Padding with spaces makes 'self' match only as a whole token. Example: "default-src 'self'"
  // becomes "default-src 'self'; script-src 'self' <script hash>".
  if ((" " + s + " ").find(" 'self' ") == std::string::npos) s += " 'self'";
  for (const auto& source : assets.policy_sources(served_path)) s += " " + source;
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

std::string insert_policy_meta(std::string html, std::string_view policy) {
  std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"";
  // Escapes '"' and '&' so the policy cannot end the content attribute early.
  for (char c : policy) {
    if (c == '"')
      meta += "&quot;";
    else if (c == '&')
      meta += "&amp;";
    else
      meta += c;
  }
  meta += "\">";
  // The policy must precede every script and style element, so it goes right after <head>.
  auto lower = html;
  // A lower-cased copy is searched so that "<HEAD>" is found too. tolower maps each byte to one
  // byte, so the positions found are valid in the original `html`.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  size_t head = lower.find("<head");
  if (head != std::string::npos) {
    size_t close = lower.find('>', head);
    if (close != std::string::npos) return html.insert(close + 1, meta);
  }
  // A document without a head element gets the meta element at its very start.
  return meta + html;
}

std::optional<ServedAsset> serve_asset(const PageAssets& assets, std::string_view request_path,
                                       std::string_view configured_policy) {
  std::string path(request_path);
  // For "/about", the candidates are "/about", "/about.html", "/about/index.html" and finally
  // "/index.html". So any path is answered whenever the table holds the index page.
  std::string candidates[] = {path, path + ".html", path + "/index.html", "/index.html"};
  for (const auto& candidate : candidates) {
    if (auto bytes = assets.get_asset(candidate)) {
      ServedAsset served{candidate, std::move(*bytes), content_type_for(candidate), std::nullopt};
      // The policy depends on the candidate actually served, not on the request. A request for
      // "/about" served from "/about.html" therefore still gets a policy.
      served.policy = policy_for_path(assets, candidate, configured_policy);
      if (served.policy) served.bytes = insert_policy_meta(std::move(served.bytes), *served.policy);
      return served;
    }
  }
  return std::nullopt;
}

}  // namespace quellion::context
