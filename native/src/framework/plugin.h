// A plug-in of the webview framework: initialised after the Qt application exists and before
// set-up runs, and answering the page's "plugin:<name>|<command>" calls of its group.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "lib/invocation.h"

namespace quellion::framework {

class App;

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // May end the process (the single-instance plug-in does, in a second instance).
  virtual std::expected<void, std::string> initialize(App& app) {
    (void)app;
    return {};
  }
  // Script run in the page before its own scripts (after the bridge's); empty for none.
  virtual std::string init_script() const { return {}; }
  // Answers "plugin:<name>|<command>"; nullopt when the plug-in has no such command here.
  virtual std::optional<Reply> handle(App& app, std::string_view command, const Invocation& inv) {
    (void)app, (void)command, (void)inv;
    return std::nullopt;
  }
};

}  // namespace quellion::framework
