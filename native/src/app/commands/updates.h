// Checking for and installing an update of the program.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/commands/command_context.h"
#include "lib/invocation.h"

namespace quellion::app {

boost::asio::awaitable<Reply> check_update(const CommandContext& ctx, const Invocation& inv);
// Answers only a failure: on success the program ends and starts again.
boost::asio::awaitable<Reply> install_update(const CommandContext& ctx, const Invocation& inv);

}  // namespace quellion::app
