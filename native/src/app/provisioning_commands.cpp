#include "app/provisioning_commands.h"

#include "app/dispatcher.h"
#include "framework/application.h"
#include "lib/json_store.h"
#include "lib/sip_password.h"
#include "os/credentials.h"
#include "service/provisioning_source.h"
#include "tunnel/network_config.h"

namespace quellion::app {

std::shared_ptr<CredentialStore> platform_credentials() {
  static auto store = std::make_shared<os::SystemCredentialStore>();
  return store;
}

Reply store_get(framework::App& app, const Invocation& inv) {
  auto state = get_app_state(app, inv);
  if (!state) return std::unexpected(state.error());
  auto name = command_arg<std::string>(inv, "name");
  if (!name) return std::unexpected(name.error());
  return stores::store_get((*state)->data_dir, *name);
}

Reply store_set(framework::App& app, const Invocation& inv) {
  auto state = get_app_state(app, inv);
  if (!state) return std::unexpected(state.error());
  auto name = command_arg<std::string>(inv, "name");
  if (!name) return std::unexpected(name.error());
  auto value = command_arg<Json>(inv, "value");
  if (!value) return std::unexpected(value.error());
  return stores::store_set((*state)->data_dir, *name, *value);
}

Reply sip_password_get(framework::App&, const Invocation& inv) {
  auto account = command_arg<std::string>(inv, "account");
  if (!account) return std::unexpected(account.error());
  return quellion::sip_password_get(*platform_credentials(), *account);
}

Reply sip_password_set(framework::App&, const Invocation& inv) {
  auto account = command_arg<std::string>(inv, "account");
  if (!account) return std::unexpected(account.error());
  auto password = command_arg<std::optional<std::string>>(inv, "password");
  if (!password) return std::unexpected(password.error());
  return quellion::sip_password_set(*platform_credentials(), *account, *password);
}

boost::asio::awaitable<Reply> network_config(framework::App& app, const Invocation& inv) {
  auto state = get_app_state(app, inv);
  if (!state) co_return std::unexpected(state.error());
  auto provisioning = (*state)->provisioning;
  auto controller = (*state)->tunnel;
  co_return co_await tunnel::network_config(std::move(provisioning), std::move(controller));
}

void start_provisioning_source(framework::App& app, const AppState& state) {
  auto source = std::make_shared<service::ProvisioningSource>(
      state.provisioning, platform_credentials(), app.event_sink(),
      state.data_dir / std::string(service::kProvisioningFileName), state.tunnel);
  source->start();
}

}  // namespace quellion::app
