// Links of the program's URL schemes: registered with the desktop for the current user, and
// announced under the plug-in's own event when a later start hands them over.
#pragma once

#include <string>
#include <vector>

#include "framework/plugin.h"

namespace quellion::framework {

inline constexpr const char* kDeepLinkEvent = "deep-link://new-url";

class DeepLinkPlugin : public Plugin {
 public:
  std::string_view name() const override { return "deep-link"; }
  std::expected<void, std::string> initialize(App& app) override;

  // The .desktop handler and the per-user default handlers.
  std::expected<void, std::string> register_schemes() const;
  // Sends the arguments that are links of the schemes, when there are any.
  void forward_deep_links(App& app, const std::vector<std::string>& args) const;

 private:
  std::vector<std::string> schemes_;
  std::string identifier_, product_name_;
};

}  // namespace quellion::framework
