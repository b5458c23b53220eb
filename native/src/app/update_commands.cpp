/*
 * Builds the update settings and handles the restart after an installed update. quit_for_restart
 * sets a module flag before posting the event loop's exit; restart_requested reads that flag
 * afterwards. restart_program then re-executes the program with only the option arguments of the
 * first start.
 */
#include "app/update_commands.h"

#include <QCoreApplication>

#include <atomic>
#include <string>

#include "app/app_state.h"
#include "framework/application.h"
#include "lib/log.h"
#include "lib/runtime.h"
#include "os/process.h"
#include "service/http_client.h"

namespace quellion::app {
namespace {

// Set by quit_for_restart and read by restart_requested; stored before the exit is posted, so it
// is already true when the event loop ends.
std::atomic<bool> restart{false};

}  // namespace

updates::UpdateContext update_context(framework::App& app) {
  const auto& config = app.context().config;
  updates::UpdateContext ctx;
  ctx.base_url = service::service_base_url();
  ctx.settings.pubkey = config.updater_pubkey;
  ctx.settings.install_mode = config.updater_install_mode;
  ctx.settings.current_version = config.version;
  ctx.events = app.event_sink();
  // The HTTP client is taken only when AppState exists; otherwise the context keeps its default.
  if (auto state = app.state<AppState>()) ctx.http_client = state->provisioning->http_client();
  return ctx;
}

void quit_for_restart() {
  // The main window may close now instead of hiding; then the program starts again.
  quitting.exchange(true);
  restart.store(true);
  // The exit is posted to the main thread rather than called here, so this function returns at
  // once.
  rt::post_to_main([] { QCoreApplication::exit(0); });
}

void start_update_check_loop(framework::App& app) {
  rt::spawn(updates::update_check_loop(update_context(app)), "update check loop");
}

bool restart_requested() {
  return restart.load();
}

std::vector<std::string> restart_arguments(const std::vector<std::string>& args) {
  std::vector<std::string> options;
  // An argument that begins with "-" is never read as a link or call command.
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i].starts_with('-')) options.push_back(args[i]);
  return options;
}

void restart_program(const std::vector<std::string>& args) {
  // exec_self returning at all is treated as failure, and its result is logged as the reason.
  auto failure = os::exec_self(restart_arguments(args));
  log::error("quellion_lib::updates", "cannot restart after the update: {}", failure);
  log::fatal("cannot restart after the update", failure);
}

}  // namespace quellion::app
