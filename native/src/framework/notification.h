// Desktop notifications: org.freedesktop.Notifications on the session bus, or the tray icon's
// own message when no notification server answers. The page reaches it through a
// window.Notification stand-in.
#pragma once

#include <string>

#include "framework/plugin.h"

namespace quellion::framework {

class NotificationPlugin : public Plugin {
 public:
  std::string_view name() const override { return "notification"; }
  std::string init_script() const override;
  std::optional<Reply> handle(App& app, std::string_view command, const Invocation& inv) override;
};

// Shows one notification; never blocks, failures are dropped.
void show_notification(App& app, const std::string& title, const std::string& body);

// Body text for a server that renders a subset of HTML: the characters of markup escaped.
std::string escape_notification_markup(std::string_view text);

}  // namespace quellion::framework
