// The window, the tray text, the program's information and the support site.
#pragma once

#include "app/commands/command_context.h"
#include "lib/invocation.h"

namespace quellion::app {

Reply app_info(const CommandContext& ctx, const Invocation& inv);
Reply show_window(const CommandContext& ctx, const Invocation& inv);
Reply set_tray_status(const CommandContext& ctx, const Invocation& inv);
Reply open_support(const CommandContext& ctx, const Invocation& inv);

}  // namespace quellion::app
