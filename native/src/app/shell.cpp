/*
 * Desktop behaviour around the main window: the tray icon and its menu, closing to the tray, the
 * quit sequence, opening links and folders, and passing commands from the program's arguments or a
 * second start to the page. Quit sets the shared quitting flag, tells the page, and ends the event
 * loop 1.5 s later. While that flag is set, closing the main window is no longer turned into
 * hiding. One-time steps, such as the tray hint and enabling start at log-on, are remembered by
 * marker files in the data folder.
 */
#include "app/shell.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QUrl>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include "app/app_state.h"
#include "app/setup.h"
#include "app/update_commands.h"
#include "build_config.h"
#include "framework/application.h"
#include "framework/autostart.h"
#include "framework/deep_link.h"
#include "framework/notification.h"
#include "framework/tray.h"
#include "framework/webview_window.h"
#include "lib/atomic_file.h"
#include "lib/log.h"
#include "lib/runtime.h"
#include "os/process.h"

namespace quellion::app {
namespace {

constexpr const char* kExternalCommandEvent = "external-command";
constexpr const char* kTarget = "quellion_lib::shell";

boost::asio::awaitable<void> exit_after_quit() {
  // One second plus 500,000,000 ns gives the 1.5 s between telling the page and ending the loop.
  co_await rt::sleep_for(std::chrono::seconds(1) + std::chrono::nanoseconds(500'000'000));
  // Static: reaches the event loop without touching an application that may be ending already.
  rt::post_to_main([] { QCoreApplication::exit(0); });
}

// What the tray's Quit does: tell the page, then end the program 1.5 s later.
void quit_program(framework::App& app) {
  // Set first, so that a close request coming after this is let through by handle_window_event
  // instead of being hidden.
  quitting.exchange(true);
  emit_unit_event(app, "app-quitting");
  rt::spawn(exit_after_quit(), "exit after quit");
}

bool marker_exists(const std::filesystem::path& p) {
  std::error_code ec;
  // An error while checking counts as no marker, so the one-time step runs again.
  return std::filesystem::exists(p, ec) && !ec;
}

}  // namespace

std::expected<void, std::string> build_tray_icon(framework::App& app) {
  framework::TrayOptions options;
  options.id = "main";
  options.tooltip = build::kProductName;
  // The menu ids are what handle_tray_menu_event matches, "open" and "quit"; any other id does
  // nothing.
  options.menu = {{"open", fmt::format("Open {}", build::kProductName)},
                  {"", ""},
                  {"quit", fmt::format("Quit {}", build::kProductName)}};
  options.on_menu_event = &handle_tray_menu_event;
  options.on_icon_event = &handle_tray_icon_event;
  auto icon = framework::create_tray_icon(app, std::move(options));
  if (!icon) return std::unexpected(icon.error());
  return {};
}

void handle_tray_menu_event(framework::App& app, const std::string& item_id) {
  if (item_id == "open") {
    show_main_window(app);
  } else if (item_id == "quit") {
    quit_program(app);
  }
}

void handle_tray_icon_event(framework::App& app, const framework::TrayEvent& event) {
  // Only the release of a left click shows the window.
  if (event.kind == framework::TrayEvent::Kind::click &&
      event.button == framework::MouseButton::left && event.released) {
    show_main_window(app);
  }
}

void handle_window_event(framework::App& app, framework::WebviewWindow& window,
                         framework::WindowEvent event, bool& prevent) {
  if (event != framework::WindowEvent::close_requested || window.label() != "main" ||
      quitting.load()) {
    return;
  }
  // Without a tray host there is neither an icon to come back from nor a Quit: closing quits,
  // and the window closes at once as it does after Quit.
  if (!framework::tray_host_available()) {
    quit_program(app);
    return;
  }
  // Cancelling the close keeps the program and page running with the window hidden.
  prevent = true;
  window.hide();

  auto data_dir = app_data_dir();
  if (!data_dir) return;
  auto marker = *data_dir / kTrayHintMarker;
  // The hint is shown once per data folder. A failed marker write is ignored, so the hint can
  // appear again at the next close.
  if (marker_exists(marker)) return;
  (void)files::write_in_place(marker, "1");
  framework::show_notification(
      app, fmt::format("{} is still running", build::kProductName),
      "You can still receive calls. Open it from the tray icon, or right-click the icon to quit.");
}

void show_main_window(framework::App& app) {
  if (auto* window = app.window("main")) window->bring_forward();
}

namespace {

// The desktop's opener (xdg-open) with the environment the program was given: Qt's own start of it
// would pass on this process's environment, which holds what the program set for Qt and the
// engine. Without xdg-open, Qt's other ways of opening.
bool open_with_desktop(const QUrl& url) {
  const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
  // With no xdg-open on the path, Qt's own opener is used instead.
  if (opener.isEmpty()) return QDesktopServices::openUrl(url);
  QProcessEnvironment environment;
  for (const std::string& entry : os::given_environment()) {
    const auto eq = entry.find('=');
    // Entries with no '=' or with an empty name are skipped. For "A=b=c", the name is A and the
    // value is b=c.
    if (eq == std::string::npos || eq == 0) continue;
    environment.insert(QString::fromLocal8Bit(entry.substr(0, eq)),
                       QString::fromLocal8Bit(entry.substr(eq + 1)));
  }
  QProcess process;
  process.setProgram(opener);
  process.setArguments({QString::fromLatin1(url.toEncoded())});
  process.setProcessEnvironment(environment);
  // The opener gets no input from this process, and startDetached's result says only whether it
  // started.
  process.setStandardInputFile(QProcess::nullDevice());
  return process.startDetached();
}

class DesktopShell final : public Shell {
 public:
  explicit DesktopShell(framework::App& app) : app_(app) {}

  void show_main_window() override { app::show_main_window(app_); }

  void set_tray_tooltip(std::string_view text) override {
    // Nothing happens if no tray icon with id "main" exists.
    if (auto* tray = framework::find_tray_icon(app_, "main")) tray->set_tooltip(std::string(text));
  }

  bool open_url(std::string_view url) override {
    return open_with_desktop(
        QUrl(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size()))));
  }

  bool open_folder(const std::filesystem::path& folder) override {
    return open_with_desktop(QUrl::fromLocalFile(QString::fromStdString(folder.string())));
  }

  // Passes the restart on to quit_for_restart; install_update calls this after a successful
  // install.
  void restart_for_update() override { quit_for_restart(); }

 private:
  framework::App& app_;
};

}  // namespace

std::shared_ptr<Shell> make_desktop_shell(framework::App& app) {
  return std::make_shared<DesktopShell>(app);
}

void emit_unit_event(framework::App& app, std::string_view name) {
  app.emit(name, nullptr);
}

void emit_external_command(framework::App& app, const links::ExternalCommand& command) {
  // Converted through text into the Json value that app.emit receives here.
  Json payload = Json::parse(to_json(command).dump());
  // An event nobody listens for is lost: a command that arrives while the page loads waits.
  if (app.page_listens(kExternalCommandEvent)) {
    log::debug(kTarget, "external command sent: {}", command.kind);
    app.emit(kExternalCommandEvent, payload);
  } else {
    log::debug(kTarget, "external command held until the page listens: {}", command.kind);
    // The payload and kind are copied into the callback, so it can run later, when the page first
    // listens.
    app.on_first_listen(kExternalCommandEvent, [&app, payload, kind = command.kind] {
      log::debug(kTarget, "external command sent: {}", kind);
      app.emit(kExternalCommandEvent, payload);
    });
  }
}

void handle_second_instance(framework::App& app, const std::vector<std::string>& args,
                            const std::string&) {
  // Links in the second start's arguments go through the deep-link plug-in when it is registered,
  // and an external command in them goes to the page.
  if (auto* links = dynamic_cast<framework::DeepLinkPlugin*>(app.plugin("deep-link")))
    links->forward_deep_links(app, args);
  show_main_window(app);
  if (auto command = links::parse_external_command(args)) emit_external_command(app, *command);
}

boost::asio::awaitable<void> deliver_launch_command(framework::App& app,
                                                    links::ExternalCommand command) {
  // After the 3 s wait, delivery moves to the main thread, where emit_external_command either
  // sends the command or holds it until the page listens.
  co_await rt::sleep_for(std::chrono::seconds(3));
  rt::post_to_main([&app, command = std::move(command)] { emit_external_command(app, command); });
}

void ensure_autostart_default(framework::App& app) {
  auto* autostart = dynamic_cast<framework::AutostartPlugin*>(app.plugin("autostart"));
  if (!autostart) return;
  auto data_dir = app_data_dir();
  if (!data_dir) return;
  auto marker = *data_dir / kAutostartMarker;
  // The marker is written only after enable succeeds. A failed attempt is therefore tried again at
  // the next start, and a user who later turns start at log-on off is not overridden.
  if (marker_exists(marker)) return;
  if (!autostart->enable()) return;
  (void)files::write_in_place(marker, "1");
}

void register_url_schemes(framework::App& app) {
  // The registration result is ignored; without the deep-link plug-in, nothing is registered.
  if (auto* links = dynamic_cast<framework::DeepLinkPlugin*>(app.plugin("deep-link")))
    (void)links->register_schemes();
}

}  // namespace quellion::app
