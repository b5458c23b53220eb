// Routes the page's commands: name matching, running at once on the main thread or as a task on
// the runtime, and exactly one reply, with an escaping exception turned into the error text.
// Bodies read their own arguments, the shared state first where they use it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "app/commands/command_context.h"
#include "lib/invocation.h"

namespace quellion::app {

enum class RunsOn { main_thread, task };

using MainBody = Reply (*)(const CommandContext&, const Invocation&);
// The context and the invocation outlive the body: the dispatcher's task owns both.
using TaskBody = boost::asio::awaitable<Reply> (*)(const CommandContext&, const Invocation&);

struct Command {
  std::string_view name;
  RunsOn runs_on;
  // Exactly one of these is set, matching runs_on.
  MainBody main_body;
  TaskBody task_body;
};

// The program's whole command surface.
std::span<const Command> command_table();

// Exact, case-sensitive match by bytes; nullptr for an unknown name.
const Command* match_command(std::string_view name, std::span<const Command> table);

// False only for an unknown name (then nothing is answered). A main-thread command is answered
// before this returns; a task command from its task.
bool dispatch_command(const CommandContext& ctx, Invocation&& inv,
                      std::span<const Command> table = command_table());

// The typed lookup of the shared state for a command.
std::expected<std::shared_ptr<AppState>, std::string> get_app_state(const CommandContext& ctx,
                                                                    const Invocation& inv);

// Null for a result that carries nothing, else the error text.
Reply null_reply(const std::expected<void, std::string>& done);

}  // namespace quellion::app
