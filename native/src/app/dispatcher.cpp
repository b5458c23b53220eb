#include "app/dispatcher.h"

#include <cstring>

#include "framework/application.h"
#include "lib/log.h"
#include "lib/runtime.h"

namespace quellion::app {

std::atomic<bool> quitting{false};

const Command* match_command(std::string_view name, std::span<const Command> table) {
  if (name.size() < 8 || name.size() > 17) return nullptr;
  for (const auto& c : table) {
    if (c.name.size() == name.size() && std::memcmp(c.name.data(), name.data(), name.size()) == 0) {
      return &c;
    }
  }
  return nullptr;
}

namespace {

void spawn_async_command(framework::App& app, Invocation&& inv, const Command& command) {
  auto owned = std::make_shared<Invocation>(std::move(inv));
  auto body = command.task_body;
  rt::spawn(
      [](framework::App& app, std::shared_ptr<Invocation> inv,
         decltype(body) body) -> boost::asio::awaitable<void> {
        Reply reply = std::unexpected(std::string("the command failed"));
        try {
          reply = co_await body(app, *inv);
        } catch (const std::exception& e) {
          reply = std::unexpected(std::string(e.what()));
        }
        inv->reply(std::move(reply));
      }(app, owned, body),
      "command");
}

}  // namespace

bool dispatch_command(framework::App& app, Invocation&& inv) {
  const Command* command = match_command(inv.name(), command_table());
  if (!command) return false;
  if (command->runs_on == RunsOn::main_thread) {
    Reply reply = std::unexpected(std::string("the command failed"));
    try {
      reply = command->main_body(app, inv);
    } catch (const std::exception& e) {
      reply = std::unexpected(std::string(e.what()));
    }
    inv.reply(std::move(reply));
  } else {
    spawn_async_command(app, std::move(inv), *command);
  }
  return true;
}

std::expected<std::shared_ptr<AppState>, std::string> get_app_state(framework::App& app,
                                                                    const Invocation& inv) {
  if (auto state = app.state<AppState>()) return state;
  return std::unexpected(state_not_managed_error(inv.name()));
}

}  // namespace quellion::app
