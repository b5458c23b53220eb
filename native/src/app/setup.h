#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "contacts/contact_sync_triggers.h"

namespace quellion::framework {
class App;
class WebviewWindow;
enum class WindowEvent;
}  // namespace quellion::framework

namespace quellion::app {

struct AppState;

// Runs once on the main thread when the event loop starts.
std::expected<void, std::string> setup_app(framework::App& app);

// The per-user data folder: $XDG_DATA_HOME (or ~/.local/share) joined with the identifier.
std::expected<std::filesystem::path, std::string> app_data_dir();

// Creates the data folder owner-only. An existing one that group or others may use is closed to
// them, with one warning.
std::expected<void, std::string> prepare_data_dir(const std::filesystem::path& dir);

// True when an argument is exactly "--minimized".
bool start_minimized(const std::vector<std::string>& args);

// The periodic contact synchronisation and update check, started by set-up once the shared state
// is registered.
void start_background_tasks(framework::App& app, const AppState& state,
                            contacts::SyncSchedule schedule = {});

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
