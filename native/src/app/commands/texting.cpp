/*
 * Forwards one texting request from the page to the phone service. The method, path and optional
 * body come from the call, and they are sent with the shared provisioning and the service base
 * URL.
 */
#include "app/commands/texting.h"

#include "app/commands/dispatcher.h"
#include "sms/sms_gateway.h"

namespace quellion::app {

boost::asio::awaitable<Reply> sms_request(const CommandContext& ctx, const Invocation& inv) {
  auto state = get_app_state(ctx, inv);
  if (!state) co_return std::unexpected(state.error());
  auto method = command_arg<std::string>(inv, "method");
  if (!method) co_return std::unexpected(method.error());
  auto path = command_arg<std::string>(inv, "path");
  if (!path) co_return std::unexpected(path.error());
  auto body = command_arg<std::optional<OrderedJson>>(inv, "body");
  if (!body) co_return std::unexpected(body.error());
  // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  sms::TextingRequest request{std::move(*method), std::move(*path), std::move(*body)};
  // Copied out of the shared state, so the awaited call holds its own handle to the provisioning
  // for as long as it runs.
  auto provisioning = (*state)->provisioning;
  co_return co_await sms::send_texting_request(std::move(provisioning), ctx.service_base_url,
                                               std::move(request));
}

}  // namespace quellion::app
