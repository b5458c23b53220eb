// The page's texting requests, forwarded to the phone service.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/commands/command_context.h"
#include "lib/invocation.h"

namespace quellion::app {

boost::asio::awaitable<Reply> sms_request(const CommandContext& ctx, const Invocation& inv);

}  // namespace quellion::app
