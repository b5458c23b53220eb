// Calls one page command through the command table, as the bridge does, and waits for its reply.
#pragma once

#include <map>
#include <string>
#include <variant>

#include "app/commands/dispatcher.h"

namespace quellion::testing {

// The one reply of the call; throws when the name is unknown or no reply comes within 30 s.
Reply call_command(const app::CommandContext& ctx, std::string name,
                   std::variant<OrderedJson, RawBody> body = OrderedJson::object(),
                   std::map<std::string, std::string> headers = {});

}  // namespace quellion::testing
