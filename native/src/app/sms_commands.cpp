/*
 * Runs the texting command. It takes the app state for this invocation, reads the texting request
 * from the invocation, then awaits sending it with the state's provisioning and the service base
 * URL. The first failure becomes the reply.
 */
#include "app/sms_commands.h"

#include "app/dispatcher.h"
#include "framework/application.h"
#include "service/http_client.h"
#include "sms/sms_gateway.h"

namespace quellion::app {

boost::asio::awaitable<Reply> sms_request(framework::App& app, const Invocation& inv) {
  auto state = get_app_state(app, inv);
  if (!state) co_return std::unexpected(state.error());
  auto request = sms::read_texting_request(inv);
  if (!request) co_return std::unexpected(request.error());
  co_return co_await sms::send_texting_request((*state)->provisioning, service::service_base_url(),
                                               std::move(*request));
}

}  // namespace quellion::app
