#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace quellion::framework {
class App;
class WebviewWindow;
enum class WindowEvent;
}  // namespace quellion::framework

namespace quellion::app {

// Runs once on the main thread when the event loop starts.
std::expected<void, std::string> setup_app(framework::App& app);

// The per-user data folder: $XDG_DATA_HOME (or ~/.local/share) joined with the identifier.
std::expected<std::filesystem::path, std::string> app_data_dir();

// True when an argument is exactly "--minimized".
bool start_minimized(const std::vector<std::string>& args);

void handle_window_event(framework::App& app, framework::WebviewWindow& window,
                         framework::WindowEvent event, bool& prevent);

// Switches that keep a hidden page's timers and audio running; and the page's scripts run without
// the script engine's optimising compiler. The page's script work is small and comes in bursts
// (SIP messages, a list drawn, a second's call statistics); compiled by the optimising compiler it
// would be faster, but that compiler's code and working memory stay in the page's process all day,
// some 5 MiB of the idle program. The baseline compiler still runs.
inline constexpr const char* kBrowserArguments =
    "--disable-background-timer-throttling --disable-renderer-backgrounding "
    "--disable-backgrounding-occluded-windows --autoplay-policy=no-user-gesture-required "
    "--js-flags=--no-opt";

}  // namespace quellion::app
