/*
 * Provides the process's credential store and the provisioning source that set-up loads.
 */
#include "app/provisioning_commands.h"

#include "framework/application.h"
#include "os/credentials.h"
#include "tunnel/network_config.h"

namespace quellion::app {

// One credential store for the process, made on the first call and shared by every caller.
std::shared_ptr<CredentialStore> platform_credentials() {
  static auto store = std::make_shared<os::SystemCredentialStore>();
  return store;
}

std::shared_ptr<service::ProvisioningSource> load_provisioning(framework::App& app,
                                                               const AppState& state) {
  auto source = std::make_shared<service::ProvisioningSource>(
      state.provisioning, platform_credentials(), app.event_sink(),
      state.data_dir / std::string(service::kProvisioningFileName),
      [provisioning = state.provisioning, tunnel = state.tunnel] {
        tunnel::retarget_running_tunnel(*provisioning, *tunnel);
      });
  source->load();
  return source;
}

}  // namespace quellion::app
