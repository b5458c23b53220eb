/*
 * Wraps one command in an Invocation whose reply callback fulfils a shared promise, hands it to
 * app::dispatch_command, then blocks this thread on the future for up to 30 seconds.
 */
#include "support/command_call.h"

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

namespace quellion::testing {

Reply call_command(const app::CommandContext& ctx, std::string name,
                   std::variant<OrderedJson, RawBody> body,
                   std::map<std::string, std::string> headers) {
  // Shared, so the promise stays alive inside the callback for as long as any copy of it can still
  // be called.
  auto replies = std::make_shared<std::promise<Reply>>();
  auto answered = replies->get_future();
  Invocation inv(name, std::move(body), std::move(headers), "main",
                 [replies](Reply r) { replies->set_value(std::move(r)); });
  if (!app::dispatch_command(ctx, std::move(inv)))
    throw std::runtime_error("unknown command " + name);
  if (answered.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    throw std::runtime_error(name + " was not answered");
  return answered.get();
}

}  // namespace quellion::testing
