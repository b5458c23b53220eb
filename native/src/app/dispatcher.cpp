#include "app/dispatcher.h"

#include <mutex>

#include "app/commands/dispatcher.h"
#include "app/provisioning_commands.h"
#include "app/shell.h"
#include "app/update_commands.h"
#include "framework/application.h"
#include "os/paths.h"
#include "service/http_client.h"

namespace quellion::app {

std::atomic<bool> quitting{false};

namespace {

// Registered with the application like the shared state, so that it lives as long as the app.
struct AppCommandContext {
  CommandContext ctx;
};

CommandContext make_command_context(framework::App& app) {
  CommandContext ctx;
  ctx.app_state = [&app] { return app.state<AppState>(); };
  ctx.events = app.event_sink();
  ctx.shell = make_desktop_shell(app);
  ctx.credentials = platform_credentials();
  ctx.documents_dir = &os::documents_dir;
  ctx.service_base_url = service::service_base_url();
  ctx.updates = update_context(app);
  return ctx;
}

}  // namespace

const CommandContext& command_context(framework::App& app) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (auto made = app.state<AppCommandContext>()) return made->ctx;
  // Kept once the shared state exists: before that the update check has no shared HTTP client
  // to take, so an early command gets a context of its own.
  thread_local CommandContext early;
  if (!app.state<AppState>()) return early = make_command_context(app);
  auto made = std::make_shared<AppCommandContext>();
  made->ctx = make_command_context(app);
  app.manage(made);
  return app.state<AppCommandContext>()->ctx;
}

bool dispatch_command(framework::App& app, Invocation&& inv) {
  return dispatch_command(command_context(app), std::move(inv));
}

}  // namespace quellion::app
