// The program's shell around the window: the tray icon and its menu, closing to the tray, Quit,
// start at log-on, the link schemes and the commands that links and switches carry to the page.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/command_context.h"
#include "links/external_command.h"

namespace quellion::framework {
class App;
struct TrayEvent;
}  // namespace quellion::framework

namespace quellion::app {

inline constexpr const char* kTrayHintMarker = "tray-hint.shown";
inline constexpr const char* kAutostartMarker = "autostart.default";

// The tray icon "main" with Open / separator / Quit.
std::expected<void, std::string> build_tray_icon(framework::App& app);
void handle_tray_menu_event(framework::App& app, const std::string& item_id);
void handle_tray_icon_event(framework::App& app, const framework::TrayEvent& event);

// Restores, shows and focuses the main window; does nothing when there is none.
void show_main_window(framework::App& app);
// The shell the commands see, made of this application's window, tray and desktop.
std::shared_ptr<Shell> make_desktop_shell(framework::App& app);
void emit_unit_event(framework::App& app, std::string_view name);

// A later start's arguments, handed over by the single-instance plug-in.
void handle_second_instance(framework::App& app, const std::vector<std::string>& args,
                            const std::string& cwd);
// Sends "external-command" now when the page listens for it, else once it starts listening.
// Main thread only.
void emit_external_command(framework::App& app, const links::ExternalCommand& command);
// The launch's own command, 3 s after set-up (or later, when the page listens later).
boost::asio::awaitable<void> deliver_launch_command(framework::App& app,
                                                    links::ExternalCommand command);

// Turns start at log-on on the first time the program runs for this user.
void ensure_autostart_default(framework::App& app);
// "sip", "tel" and "callto" for the current user; failures are ignored.
void register_url_schemes(framework::App& app);

}  // namespace quellion::app
