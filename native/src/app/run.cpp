#include "app/run.h"

#include <QtGlobal>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "app/plugins.h"
#include "app/setup.h"
#include "app/update_commands.h"
#include "context/app_context.h"
#include "framework/application.h"
#include "lib/log.h"
#include "lib/runtime.h"
#include "lib/utf8.h"
#include "os/process.h"

namespace quellion::app {
namespace {

// What Qt and its web engine say at every start because the window is drawn without OpenGL
// (`software_rendering` below): expected, so not warnings.
bool expected_without_opengl(const QString& text) {
  const QString message = text.trimmed();
  return message ==
             "QXcbIntegration: Cannot create platform OpenGL context, neither GLX nor EGL "
             "are enabled" ||
         message == "No suitable graphics backend found";
}

void qt_message(QtMsgType type, const QMessageLogContext& ctx, const QString& message) {
  log::Level level = log::Level::debug;
  switch (type) {
    case QtDebugMsg:
      level = log::Level::debug;
      break;
    case QtInfoMsg:
      level = log::Level::info;
      break;
    case QtWarningMsg:
      level = expected_without_opengl(message) ? log::Level::debug : log::Level::warn;
      break;
    case QtCriticalMsg:
    case QtFatalMsg:
      level = log::Level::error;
      break;
  }
  std::string target = "qt";
  if (ctx.category && std::strcmp(ctx.category, "default") != 0) target = ctx.category;
  if (log::enabled(target, level)) log::emit(target, level, message.toStdString());
  // Qt cannot go on (no display, no platform plug-in): end as every fatal error of the program
  // does, with the text on standard error even when logging is off, instead of aborting.
  if (type == QtFatalMsg) log::fatal(message.toStdString());
}

context::AppContext build_context_on_thread() {
  std::optional<context::AppContext> result;
  auto built = os::run_on_thread_with_stack(8u * 1024 * 1024, [&result] {
    try {
      result.emplace(context::build_app_context(context::make_page_assets()));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "the generated application context failed during creation: %s\n",
                   e.what());
      std::_Exit(101);
    }
  });
  if (!built) log::fatal("unable to create thread with 8MiB stack", built.error());
  return std::move(*result);
}

}  // namespace

int run(int argc, char** argv) {
  // A log line to a standard output whose reader has gone (a second start piped into a program
  // that quit) must not end the program: failed log writes are dropped.
  os::ignore_broken_pipes();
  const char* no_color = std::getenv("NO_COLOR");
  bool color = log::color_from_env(no_color && utf8::is_valid(no_color) ? no_color : nullptr);
  const char* filter_env = std::getenv("CORVANTA_LOG");
  auto filter =
      log::Filter::from_env(filter_env && utf8::is_valid(filter_env) ? filter_env : nullptr);
  if (!log::init_logging(color, std::move(filter)))
    log::fatal("Unable to install global subscriber");
  qInstallMessageHandler(&qt_message);

  framework::Builder builder;
  register_plugins(builder);
  builder.on_window_event(&handle_window_event)
      .setup(&setup_app)
      .invoke_handler(&dispatch_command)
      .browser_arguments(kBrowserArguments)
      // One small window of mostly still controls gains nothing from the graphics card, and
      // OpenGL costs at every start: the driver and its shaders are loaded and compiled on the
      // main thread while the page's first replies wait (without a graphics card, Mesa's
      // software OpenGL compiles each shader with LLVM), and tens of MiB stay mapped all day.
      .software_rendering();

  context::AppContext context = build_context_on_thread();
  auto app = builder.build(argc, argv, std::move(context));
  if (!app) log::fatal("error while running the dialer", app.error());
  auto code = (*app)->run();
  // No task may run while the application is torn down: it is their event sink and main thread.
  rt::shutdown();
  if (!code) log::fatal("error while running the dialer", code.error());
  if (restart_requested()) {
    const std::vector<std::string> args = (*app)->args();
    app->reset();  // windows, web engine and tray go first
    restart_program(args);
  }
  return *code;
}

}  // namespace quellion::app
