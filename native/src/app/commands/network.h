// The page's network configuration, which also starts, retargets or stops the tunnel.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/commands/command_context.h"
#include "lib/invocation.h"

namespace quellion::app {

boost::asio::awaitable<Reply> network_config(const CommandContext& ctx, const Invocation& inv);

}  // namespace quellion::app
