/*
 * Finds the command by name and then runs it on one of two paths. A main-thread body runs inline
 * and is answered before dispatch returns. A task body gets a copied context and the moved
 * invocation inside a coroutine spawned on the runtime, which answers when the body finishes. Both
 * paths turn an escaping exception into error text, so each matched invocation receives one reply.
 */
#include "app/commands/dispatcher.h"

#include <cstring>

#include "lib/runtime.h"

namespace quellion::app {

const Command* match_command(std::string_view name, std::span<const Command> table) {
  // This is a quick rejection by length. The table's names run from 8 ("app_info") to 17
  // ("recordings_folder") bytes, so a new command name outside that range needs these bounds
  // widened.
  if (name.size() < 8 || name.size() > 17) return nullptr;
  for (const auto& c : table) {
    // Sizes are compared first, so memcmp never reads past the shorter name.
    if (c.name.size() == name.size() && std::memcmp(c.name.data(), name.data(), name.size()) == 0) {
      return &c;
    }
  }
  return nullptr;
}

namespace {

constexpr const char* kFailed = "the command failed";

Reply run_main_body(MainBody body, const CommandContext& ctx, const Invocation& inv) {
  try {
    return body(ctx, inv);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string(kFailed));
  }
}

// Owns the context and the invocation for as long as the body runs.
boost::asio::awaitable<void> run_task_body(TaskBody body, CommandContext ctx, Invocation inv) {
  Reply reply = std::unexpected(std::string(kFailed));
  try {
    reply = co_await body(ctx, inv);
  } catch (const std::exception& e) {
    reply = std::unexpected(std::string(e.what()));
  } catch (...) {
    reply = std::unexpected(std::string(kFailed));
  }
  // The reply is sent after the try block, so a throwing body still produces exactly one reply.
  inv.reply(std::move(reply));
}

}  // namespace

bool dispatch_command(const CommandContext& ctx, Invocation&& inv, std::span<const Command> table) {
  const Command* command = match_command(inv.name(), table);
  if (!command) return false;
  if (command->runs_on == RunsOn::main_thread) {
    inv.reply(run_main_body(command->main_body, ctx, inv));
  } else {
    // The context is copied and the invocation moved into the coroutine, because the caller's
    // objects may be gone before the task runs. The caller must not use inv afterwards.
    rt::spawn(run_task_body(command->task_body, ctx, std::move(inv)), "command");
  }
  return true;
}

std::expected<std::shared_ptr<AppState>, std::string> get_app_state(const CommandContext& ctx,
                                                                    const Invocation& inv) {
  if (ctx.app_state) {
    // An empty getter and a getter that returns null both yield the not-managed error naming the
    // command.
    if (auto state = ctx.app_state()) return state;
  }
  return std::unexpected(state_not_managed_error(inv.name()));
}

Reply null_reply(const std::expected<void, std::string>& done) {
  if (!done) return std::unexpected(done.error());
  return Json(nullptr);
}

}  // namespace quellion::app
