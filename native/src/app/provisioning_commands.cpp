#include "app/provisioning_commands.h"

#include "framework/application.h"
#include "tunnel/provisioning_source.h"

#ifdef _WIN32
#include "os/windows/credential_store_win.h"
#else
#include "os/linux/secret_store.h"
#endif

namespace quellion::app {

std::shared_ptr<CredentialStore> platform_credentials() {
#ifdef _WIN32
  static auto store = std::make_shared<os::WindowsCredentialStore>();
#else
  static auto store = std::make_shared<os::SecretServiceStore>();
#endif
  return store;
}

void start_provisioning_source(framework::App& app, const AppState& state) {
  // The application outlives every task, so the sink need not own it.
  std::shared_ptr<EventSink> events(std::shared_ptr<void>(), &app);
  auto source = std::make_shared<tunnel::ProvisioningSource>(
      state.provisioning, platform_credentials(), std::move(events),
      state.data_dir / std::string(tunnel::kProvisioningFileName), state.tunnel_slot);
  source->start();
}

}  // namespace quellion::app
