// Start at log-on: one entry among the user's start-up programs that starts this program with
// fixed arguments under a fixed name.
#pragma once

#include <string>
#include <vector>

#include "framework/plugin.h"

namespace quellion::framework {

class AutostartPlugin : public Plugin {
 public:
  AutostartPlugin(std::vector<std::string> launch_args, std::string app_name);
  std::string_view name() const override { return "autostart"; }
  std::expected<void, std::string> initialize(App& app) override;
  std::optional<Reply> handle(App& app, std::string_view command, const Invocation& inv) override;

  std::expected<bool, std::string> is_enabled() const;
  // Writes the entry (creating or replacing it), switched on.
  std::expected<void, std::string> enable() const;
  std::expected<void, std::string> disable() const;

 private:
  std::vector<std::string> launch_args_;
  std::string app_name_;
  std::string identifier_;
};

}  // namespace quellion::framework
