/*
 * Registers the configured URL schemes for the executable and passes link arguments to the page as
 * one event. initialize must run first, since it copies the schemes, identifier and product name
 * from the configuration.
 */
#include "framework/deep_link.h"

#include <cctype>

#include "framework/application.h"
#include "os/desktop.h"
#include "os/paths.h"

namespace quellion::framework {

std::expected<void, std::string> DeepLinkPlugin::initialize(App& app) {
  schemes_ = app.context().config.deep_link_schemes;
  identifier_ = app.context().config.identifier;
  product_name_ = app.context().config.product_name;
  return {};
}

std::expected<void, std::string> DeepLinkPlugin::register_schemes() const {
  auto exe = os::executable_path();
  if (!exe) return std::unexpected(exe.error());
  return os::register_url_schemes({identifier_, product_name_, {exe->string()}, schemes_});
}

void DeepLinkPlugin::forward_deep_links(App& app, const std::vector<std::string>& args) const {
  Json links = Json::array();
  // Index 0, the program itself, is skipped. An argument counts when the text before its first
  // colon, lower-cased, equals a configured scheme exactly.
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto colon = a.find(':');
    if (colon == std::string::npos) continue;
    std::string scheme = a.substr(0, colon);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& s : schemes_) {
      if (s == scheme) {
        // Dumping with the replace handler swaps invalid UTF-8 for U+FFFD before the text is
        // parsed back.
        links.push_back(Json::parse(Json(a).dump(-1, ' ', false, Json::error_handler_t::replace)));
        break;
      }
    }
  }
  if (!links.empty()) app.emit(kDeepLinkEvent, links);
}

}  // namespace quellion::framework
