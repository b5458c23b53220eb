/*
 * Update commands: the check answers null when no update is found and the update's description
 * otherwise, and the install answers only when it fails.
 */
#include "app/commands/updates.h"

#include <chrono>

#include "lib/runtime.h"
#include "updates/update_install.h"

namespace quellion::app {

boost::asio::awaitable<Reply> check_update(const CommandContext& ctx, const Invocation&) {
  auto outcome = co_await updates::check_for_update(ctx.updates);
  if (!outcome) co_return std::unexpected(outcome.error());
  if (!*outcome) co_return Json(nullptr);
  co_return updates::update_info_json(**outcome);
}

boost::asio::awaitable<Reply> install_update(const CommandContext& ctx, const Invocation&) {
  auto installed = co_await updates::install_update(ctx.updates);
  if (!installed) co_return std::unexpected(installed.error());
  // Starts the quit that restarts the program; the loop below then holds the reply back.
  ctx.shell->restart_for_update();
  // The call is never answered: the process ends before this wait does.
  for (;;) co_await rt::sleep_for(std::chrono::hours(24));
}

}  // namespace quellion::app
