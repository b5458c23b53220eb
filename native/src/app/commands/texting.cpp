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
  auto body = command_arg<std::optional<Json>>(inv, "body");
  if (!body) co_return std::unexpected(body.error());
  co_return co_await sms::send_texting_request(
      (*state)->provisioning, ctx.service_base_url,
      sms::TextingRequest{std::move(*method), std::move(*path), std::move(*body)});
}

}  // namespace quellion::app
