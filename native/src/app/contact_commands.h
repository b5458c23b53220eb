// The contact commands as the dispatcher calls them, and the periodic contact synchronisation
// that set-up starts.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/app_state.h"
#include "contacts/contact_sync_triggers.h"
#include "lib/invocation.h"

namespace quellion::framework {
class App;
}

namespace quellion::app {

Reply contacts_list(framework::App& app, const Invocation& inv);
Reply contacts_save(framework::App& app, const Invocation& inv);
Reply contacts_delete(framework::App& app, const Invocation& inv);
boost::asio::awaitable<Reply> contacts_sync(framework::App& app, const Invocation& inv);

// What a synchronisation trigger needs of the shared state; events go to the app's pages.
contacts::SyncContext contact_sync_context(framework::App& app, const AppState& state);

// Starts the background synchronisation: 8 s after set-up, then every 60 s.
void start_contacts_sync_loop(framework::App& app, const AppState& state);

}  // namespace quellion::app
