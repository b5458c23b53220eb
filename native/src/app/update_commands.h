// The update commands as the dispatcher calls them, the periodic update check that set-up starts,
// and the restart after an installed update.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "lib/invocation.h"
#include "updates/update_check.h"

namespace quellion::framework {
class App;
}

namespace quellion::app {

// The service's update address, the build's key, install mode and version; events to the pages.
updates::UpdateContext update_context(framework::App& app);

boost::asio::awaitable<Reply> check_update(framework::App& app, const Invocation& inv);
// Answers only a failure: on success the program ends and starts again.
boost::asio::awaitable<Reply> install_update(framework::App& app, const Invocation& inv);

// Starts the background check: 60 s after set-up, then 4 hours after each check.
void start_update_check_loop(framework::App& app);

// Whether an installed update asked for a restart; run() then starts the program again once the
// application is torn down.
bool restart_requested();
// Replaces this process with a fresh start of the (updated) program; returns only on failure.
void restart_program();

}  // namespace quellion::app
