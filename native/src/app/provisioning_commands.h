// Page commands of the stores, the SIP password and the network configuration, and the
// provisioning source that set-up starts.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "app/app_state.h"
#include "lib/credential_store.h"
#include "lib/invocation.h"

namespace quellion::framework {
class App;
}

namespace quellion::app {

Reply store_get(framework::App& app, const Invocation& inv);
Reply store_set(framework::App& app, const Invocation& inv);
Reply sip_password_get(framework::App& app, const Invocation& inv);
Reply sip_password_set(framework::App& app, const Invocation& inv);
boost::asio::awaitable<Reply> network_config(framework::App& app, const Invocation& inv);

// The platform's credential store (the Secret Service here, the Credential Manager on Windows).
std::shared_ptr<CredentialStore> platform_credentials();

// Reads provisioning.json now and watches it for changes; "account-changed" goes to the page.
void start_provisioning_source(framework::App& app, const AppState& state);

}  // namespace quellion::app
