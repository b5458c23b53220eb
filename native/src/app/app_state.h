// The one record of shared state, registered once in set-up and looked up by every command and
// background task for the rest of the process.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>

namespace quellion::app {

struct AppState {
  std::filesystem::path data_dir;
};

// Set by the tray's Quit and before an update restarts the program; never cleared.
extern std::atomic<bool> quitting;

}  // namespace quellion::app
