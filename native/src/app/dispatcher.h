// Routes the page's commands: name matching, argument reading, running at once on the main
// thread or as a task on the runtime, and exactly one reply.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "app/app_state.h"
#include "lib/invocation.h"

namespace quellion::framework {
class App;
}

namespace quellion::app {

enum class RunsOn { main_thread, task };

struct Command {
  std::string_view name;
  RunsOn runs_on;
  // Exactly one of these is set, matching runs_on. Bodies read their own arguments.
  Reply (*main_body)(framework::App&, const Invocation&);
  boost::asio::awaitable<Reply> (*task_body)(framework::App&, const Invocation&);
};

// The program's whole command surface.
std::span<const Command> command_table();

// Exact, case-sensitive match by bytes; nullptr for an unknown name.
const Command* match_command(std::string_view name, std::span<const Command> table);

// The framework's invoke handler: false only for an unknown name (then nothing is answered).
bool dispatch_command(framework::App& app, Invocation&& inv);

// The typed lookup of the shared state for a command.
std::expected<std::shared_ptr<AppState>, std::string> get_app_state(framework::App& app,
                                                                    const Invocation& inv);

}  // namespace quellion::app
