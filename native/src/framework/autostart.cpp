/*
 * Manages the program's entry among the user's start-up programs and answers the page's
 * is_enabled, enable and disable commands. initialize must run first because it copies the
 * configured identifier. That identifier, with the name given at construction, names the entry in
 * every os call.
 */
#include "framework/autostart.h"

#include "framework/application.h"
#include "os/desktop.h"
#include "os/paths.h"

namespace quellion::framework {

AutostartPlugin::AutostartPlugin(std::vector<std::string> launch_args, std::string app_name)
    : launch_args_(std::move(launch_args)), app_name_(std::move(app_name)) {}

std::expected<void, std::string> AutostartPlugin::initialize(App& app) {
  identifier_ = app.context().config.identifier;
  return {};
}

std::expected<bool, std::string> AutostartPlugin::is_enabled() const {
  return os::autostart_enabled({identifier_, app_name_});
}

std::expected<void, std::string> AutostartPlugin::enable() const {
  auto exe = os::executable_path();
  if (!exe) return std::unexpected(exe.error());
  // The entry starts the running executable's own path followed by the fixed launch arguments;
  // launch_args {"-a"} gives {exe, "-a"}.
  std::vector<std::string> argv{exe->string()};
  argv.insert(argv.end(), launch_args_.begin(), launch_args_.end());
  return os::enable_autostart({identifier_, app_name_}, argv);
}

std::expected<void, std::string> AutostartPlugin::disable() const {
  return os::disable_autostart({identifier_, app_name_});
}

std::optional<Reply> AutostartPlugin::handle(App&, std::string_view command, const Invocation&) {
  // A successful enable or disable replies with JSON null, and an error passes through as the
  // reply's error.
  auto done = [](std::expected<void, std::string> r) -> Reply {
    if (!r) return std::unexpected(r.error());
    return Json(nullptr);
  };
  if (command == "is_enabled") {
    auto on = is_enabled();
    if (!on) return std::unexpected(on.error());
    return Json(*on);
  }
  if (command == "enable") return done(enable());
  if (command == "disable") return done(disable());
  // Any other command name is left unanswered with nullopt.
  return std::nullopt;
}

}  // namespace quellion::framework
