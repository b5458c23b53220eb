// The platform's credential store, and the provisioning source that set-up starts.
#pragma once

#include <memory>

#include "app/app_state.h"
#include "lib/credential_store.h"

namespace quellion::framework {
class App;
}

namespace quellion::app {

// The platform's credential store (the Secret Service here, the Credential Manager on Windows).
std::shared_ptr<CredentialStore> platform_credentials();

// Reads provisioning.json now and watches it for changes; "account-changed" goes to the page.
void start_provisioning_source(framework::App& app, const AppState& state);

}  // namespace quellion::app
