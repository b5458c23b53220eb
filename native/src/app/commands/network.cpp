/*
 * A task command that takes the provisioning and tunnel controller from the shared state, awaits
 * the tunnel's network_config with them, and replies with the result as JSON or with its error
 * text. The shared pointers are copied out first, so both objects stay alive across the await.
 */
#include "app/commands/network.h"

#include "app/commands/dispatcher.h"
#include "tunnel/network_config.h"

namespace quellion::app {

boost::asio::awaitable<Reply> network_config(const CommandContext& ctx, const Invocation& inv) {
  auto state = get_app_state(ctx, inv);
  if (!state) co_return std::unexpected(state.error());
  auto provisioning = (*state)->provisioning;
  auto controller = (*state)->tunnel;
  auto config = co_await tunnel::network_config(std::move(provisioning), std::move(controller));
  if (!config) co_return std::unexpected(config.error());
  co_return tunnel::to_json(*config);
}

}  // namespace quellion::app
