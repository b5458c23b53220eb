#include "app/setup.h"

#include <QWebEnginePage>

#include "app/app_state.h"
#include "app/commands/contacts.h"
#include "app/provisioning_commands.h"
#include "app/shell.h"
#include "app/update_commands.h"
#include "build_config.h"
#include "framework/application.h"
#include "framework/tray.h"
#include "framework/webview_window.h"
#include "lib/log.h"
#include "lib/runtime.h"
#include "os/files.h"
#include "os/paths.h"

namespace quellion::app {

std::expected<std::filesystem::path, std::string> app_data_dir() {
  return os::data_dir(build::kIdentifier);
}

namespace {

constexpr const char* kTarget = "quellion_lib::shell";

void grant_media_permissions(framework::App& app) {
  auto* window = app.window("main");
  if (!window) return;
  auto* page = window->page();
  QObject::connect(page, &QWebEnginePage::featurePermissionRequested, page,
                   [page](const QUrl& origin, QWebEnginePage::Feature feature) {
                     bool media = feature == QWebEnginePage::MediaAudioCapture ||
                                  feature == QWebEnginePage::MediaVideoCapture ||
                                  feature == QWebEnginePage::MediaAudioVideoCapture;
                     bool grant = media && framework::is_app_origin(origin);
                     page->setFeaturePermission(origin, feature,
                                                grant ? QWebEnginePage::PermissionGrantedByUser
                                                      : QWebEnginePage::PermissionDeniedByUser);
                   });
}

}  // namespace

std::expected<void, std::string> prepare_data_dir(const std::filesystem::path& dir) {
  auto made = os::create_private_dir(dir);
  if (!made) return std::unexpected(made.error());
  // The folder holds the account, the service token's provisioning and the page's storage.
  if (made->opened_mode) {
    if (made->not_closed)
      log::warn(kTarget,
                "the data folder {} is open to other users (mode {:04o}) and cannot be "
                "closed: {}",
                dir.string(), *made->opened_mode, *made->not_closed);
    else
      log::warn(kTarget, "the data folder {} was open to other users (mode {:04o}); closed it",
                dir.string(), *made->opened_mode);
  }
  return {};
}

bool start_minimized(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--minimized") return true;
  }
  return false;
}

std::expected<void, std::string> setup_app(framework::App& app) {
  // 1. The data folder.
  auto data_dir = app_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  if (auto made = prepare_data_dir(*data_dir); !made) return std::unexpected(made.error());

  // 2–3. Hidden start; Linux has no Mica backdrop, so the page is always opaque. Hidden only where
  // a tray icon can bring the window back: start at log-on always asks for it, and on a desktop
  // without a tray host the program would be there with no window and no icon.
  const bool minimized = start_minimized(app.args());
  const bool hidden = minimized && framework::tray_host_available();
  const bool mica = false;

  // 7–9 come first for the provisioned data: with a provisioning document on disk, the account
  // it carries is written before the page can read the store, or a first start would find no
  // account and open the settings dialog over a phone that signs in a moment later. The record,
  // the contact store and the shared state are registered here; tasks start only at 12–13.
  auto state = std::make_shared<AppState>();
  auto provisioning = service::new_provisioning(*data_dir);
  if (!provisioning) log::fatal("http client", provisioning.error());
  state->provisioning = std::move(*provisioning);
  state->contact_store = contacts::load_contact_store(*data_dir);
  state->data_dir = *data_dir;
  app.manage(state);
  auto provisioning_source = load_provisioning(app, *state);

  // 4. The main window on the embedded page.
  app.set_profile_storage((*data_dir / "webview").string());
  framework::WindowOptions options;
  options.label = "main";
  options.url_path = "/index.html";
  options.title = build::kProductName;
  options.width = 660;
  options.height = 580;
  options.min_width = 560;
  options.min_height = 480;
  options.visible = !hidden;
  options.minimized = minimized && !hidden;
  options.center = true;
  options.initialization_script = mica ? "window.__MICA = true;" : "window.__MICA = false;";
  auto window = app.create_window(options);
  if (!window) return std::unexpected(window.error());

  // 5. The tray icon; without a tray host it waits for one, and closing only minimises.
  if (auto tray = build_tray_icon(app); !tray) return std::unexpected(tray.error());

  // 6. Start at log-on, once.
  ensure_autostart_default(app);

  // Later changes of the provisioning document, every few seconds.
  provisioning_source->start();

  // 10. Microphone and camera for the page's own origin only.
  grant_media_permissions(app);

  // 11. The link schemes for the current user.
  register_url_schemes(app);

  // 12. The command the program's own arguments carry.
  if (auto command = links::parse_external_command(app.args()))
    rt::spawn(deliver_launch_command(app, std::move(*command)), "launch command");

  // 13. The background tasks.
  start_background_tasks(app, *state);
  return {};
}

void start_background_tasks(framework::App& app, const AppState& state,
                            contacts::SyncSchedule schedule) {
  // Tasks may outlive the application (at the end of the program, at an update's restart): its
  // detachable sink drops their events once it has gone.
  start_contacts_sync_loop(state, app.event_sink(), schedule);
  start_update_check_loop(app);
}

}  // namespace quellion::app
