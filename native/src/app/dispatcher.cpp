#include "app/dispatcher.h"

#include <mutex>

#include "app/commands/dispatcher.h"
#include "app/provisioning_commands.h"
#include "app/shell.h"
#include "app/update_commands.h"
#include "framework/application.h"
#include "os/linux/desktop_entries.h"
#include "tunnel/service_client.h"

namespace quellion::app {

std::atomic<bool> quitting{false};

namespace {

// Registered with the application like the shared state, so that it lives as long as the app.
struct AppCommandContext {
  CommandContext ctx;
};

}  // namespace

const CommandContext& command_context(framework::App& app) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (auto made = app.state<AppCommandContext>()) return made->ctx;
  auto made = std::make_shared<AppCommandContext>();
  made->ctx.app_state = [&app] { return app.state<AppState>(); };
  // The app lives until the process ends; the pointer does not own it.
  made->ctx.events = std::shared_ptr<EventSink>(std::shared_ptr<void>(), &app);
  made->ctx.shell = make_desktop_shell(app);
  made->ctx.credentials = platform_credentials();
  made->ctx.documents_dir = &os::documents_dir;
  made->ctx.service_base_url = tunnel::service_base_url();
  made->ctx.updates = update_context(app);
  app.manage(made);
  return app.state<AppCommandContext>()->ctx;
}

bool dispatch_command(framework::App& app, Invocation&& inv) {
  return dispatch_command(command_context(app), std::move(inv));
}

}  // namespace quellion::app
