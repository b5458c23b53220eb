#include "app/update_commands.h"

#include <unistd.h>

#include <QCoreApplication>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "app/app_state.h"
#include "framework/application.h"
#include "lib/log.h"
#include "lib/runtime.h"
#include "os/linux/desktop_entries.h"
#include "tunnel/service_client.h"

namespace quellion::app {
namespace {

std::atomic<bool> restart{false};

}  // namespace

updates::UpdateContext update_context(framework::App& app) {
  const auto& config = app.context().config;
  updates::UpdateContext ctx;
  ctx.base_url = tunnel::service_base_url();
  ctx.settings.pubkey = config.updater_pubkey;
  ctx.settings.install_mode = config.updater_install_mode;
  ctx.settings.current_version = config.version;
  // The app lives until the process ends; the pointer does not own it.
  ctx.events = std::shared_ptr<EventSink>(std::shared_ptr<void>(), &app);
  return ctx;
}

void quit_for_restart() {
  // The main window may close now instead of hiding; then the program starts again.
  quitting.exchange(true);
  restart.store(true);
  rt::post_to_main([] { QCoreApplication::exit(0); });
}

void start_update_check_loop(framework::App& app) {
  rt::spawn(updates::update_check_loop(update_context(app)), "update check loop");
}

bool restart_requested() {
  return restart.load();
}

void restart_program() {
  auto exe = os::executable_path();
  if (!exe) {
    log::error("quellion_lib::updates", "cannot restart after the update: {}", exe.error());
    return;
  }
  // The installer replaced the file; the link then names the old image as "(deleted)".
  std::string path = exe->string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  // A fresh start without the old arguments: a link or call command from the first start
  // must not run again.
  char* argv[] = {path.data(), nullptr};
  ::execv(path.c_str(), argv);
  log::error("quellion_lib::updates", "cannot restart after the update: {}", std::strerror(errno));
}

}  // namespace quellion::app
