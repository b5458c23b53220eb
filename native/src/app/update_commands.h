// The update settings of this build, the periodic update check that set-up starts, and the
// restart after an installed update.
#pragma once

#include <string>
#include <vector>

#include "updates/update_check.h"

namespace quellion::framework {
class App;
}

namespace quellion::app {

// The service's update address, the build's key, install mode and version; events to the pages.
updates::UpdateContext update_context(framework::App& app);

// Ends the event loop so that run() starts the program again; returns at once.
void quit_for_restart();

// Starts the background check: 60 s after set-up, then 4 hours after each check.
void start_update_check_loop(framework::App& app);

// Whether an installed update asked for a restart; run() then starts the program again once the
// application is torn down.
bool restart_requested();

// What a restart passes on of the first start's arguments (`args` with the program first): its
// options, the arguments that begin with "-" (such as --minimized), in their order. A link or
// call command is left out: it must not run a second time.
std::vector<std::string> restart_arguments(const std::vector<std::string>& args);

// Replaces this process with a fresh start of the (updated) program with the options of `args`
// (the first start's arguments, program first). When that fails, ends the process with the
// reason on standard error and a non-zero exit code.
[[noreturn]] void restart_program(const std::vector<std::string>& args);

}  // namespace quellion::app
