// The platform's credential store, and the provisioning source that set-up starts.
#pragma once

#include <memory>

#include "app/app_state.h"
#include "lib/credential_store.h"
#include "service/provisioning_source.h"

namespace quellion::framework {
class App;
}

namespace quellion::app {

// The platform's credential store (the Secret Service here, the Credential Manager on Windows).
std::shared_ptr<CredentialStore> platform_credentials();

// Reads provisioning.json now, so that a provisioned account is on disk before the page can read
// the account, and returns the source that then watches the file.
std::shared_ptr<service::ProvisioningSource> load_provisioning(framework::App& app,
                                                               const AppState& state);

}  // namespace quellion::app
