// The page's stores and the SIP password.
#pragma once

#include "app/commands/command_context.h"
#include "lib/invocation.h"

namespace quellion::app {

Reply store_get(const CommandContext& ctx, const Invocation& inv);
Reply store_set(const CommandContext& ctx, const Invocation& inv);
Reply sip_password_get(const CommandContext& ctx, const Invocation& inv);
Reply sip_password_set(const CommandContext& ctx, const Invocation& inv);

}  // namespace quellion::app
