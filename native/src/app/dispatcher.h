// The framework's invoke handler: the running application's commands context, built once, and the
// dispatch of every call from the page through the command table.
#pragma once

#include "app/commands/command_context.h"
#include "lib/invocation.h"

namespace quellion::framework {
class App;
}

namespace quellion::app {

// False only for an unknown name (then nothing is answered).
bool dispatch_command(framework::App& app, Invocation&& inv);

// The context every command of this application receives; the same one on every call.
const CommandContext& command_context(framework::App& app);

}  // namespace quellion::app
