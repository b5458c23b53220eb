/*
 * Carries out the page's "set_always_on_top" command on the calling window, or on the window named
 * by an optional label, and restores the window's visible state afterwards.
 */
#include "framework/window_commands.h"

#include "framework/application.h"
#include "framework/webview_window.h"

namespace quellion::framework {

std::optional<Reply> handle_window_command(App& app, WebviewWindow& caller,
                                           std::string_view command, const Invocation& inv) {
  if (command != "set_always_on_top") return std::nullopt;
  auto value = command_arg<bool>(inv, "value");
  if (!value) return std::unexpected(value.error());
  auto label = command_arg<std::optional<std::string>>(inv, "label");
  if (!label) return std::unexpected(label.error());
  // No label means the caller; a label naming no window is an error.
  WebviewWindow* window = label->has_value() ? app.window(**label) : &caller;
  if (!window) return std::unexpected("window not found: " + **label);
  // Changing a window flag re-creates the native window and hides it; put back only what was.
  bool visible = window->isVisible();
  bool minimized = window->isMinimized();
  window->setWindowFlag(Qt::WindowStaysOnTopHint, *value);
  // A window that was hidden stays hidden; a minimized one comes back minimized.
  if (visible) {
    if (minimized)
      window->showMinimized();
    else
      window->show();
  }
  return Json(nullptr);
}

}  // namespace quellion::framework
