/*
 * Page commands for the shell. Each takes the app and an invocation and answers a Reply: JSON null
 * on success, or the error string of the first step that fails. The window and tray commands act
 * on the running app. The recordings commands resolve folders below the documents directory
 * through the recordings library, and the recordings folder and the support address are handed to
 * the desktop's URL opener.
 */
#include "app/shell_commands.h"

#include <QDesktopServices>
#include <QUrl>

#include <fmt/format.h>

#include <filesystem>

#include "app/shell.h"
#include "build_config.h"
#include "framework/application.h"
#include "framework/tray.h"
#include "lib/recordings.h"
#include "os/paths.h"

namespace quellion::app {
namespace {

// The result is Qt's answer on whether the URL could be handed on; false becomes the calling
// command's error.
bool open_with_desktop(const QUrl& url) {
  return QDesktopServices::openUrl(url);
}

}  // namespace

Reply show_window(framework::App& app, const Invocation&) {
  show_main_window(app);
  return Json(nullptr);
}

Reply set_tray_status(framework::App& app, const Invocation& inv) {
  auto status = command_arg<std::string>(inv, "status");
  if (!status) return std::unexpected(status.error());
  // Without a tray icon named "main" the text is dropped, and the command still succeeds.
  if (auto* tray = framework::find_tray_icon(app, "main"))
    tray->set_tooltip(fmt::format("{}: {}", build::kProductName, *status));
  return Json(nullptr);
}

Reply open_support(framework::App&, const Invocation&) {
  if (!open_with_desktop(QUrl(QString::fromUtf8(build::kSupportUrl))))
    return std::unexpected(std::string("Cannot start xdg-open"));
  return Json(nullptr);
}

Reply recordings_folder(framework::App&, const Invocation&) {
  auto docs = os::documents_dir();
  if (!docs) return std::unexpected(docs.error());
  return Json(recordings::display_path(recordings::default_recordings_dir(*docs)));
}

Reply open_recordings(framework::App&, const Invocation& inv) {
  auto dir_text = command_arg<std::optional<std::string>>(inv, "dir");
  if (!dir_text) return std::unexpected(dir_text.error());
  auto dir = recordings::recordings_dir(*dir_text, &os::documents_dir);
  if (!dir) return std::unexpected(dir.error());
  if (auto made = recordings::create_folder(*dir); !made) return std::unexpected(made.error());
  std::error_code ec;
  // Made absolute so that the file URL names a full path rather than one relative to the working
  // directory.
  auto absolute = std::filesystem::absolute(*dir, ec);
  if (ec) return std::unexpected(ec.message());
  if (!open_with_desktop(QUrl::fromLocalFile(QString::fromStdString(absolute.string()))))
    return std::unexpected(std::string("Cannot start xdg-open"));
  return Json(nullptr);
}

Reply save_recording(framework::App&, const Invocation& inv) {
  // Only a binary body is accepted; the file name and folder come from the x-file-name and x-dir
  // headers, passed on as given.
  const auto* raw = std::get_if<RawBody>(&inv.body());
  if (!raw) return std::unexpected(std::string("recording must be sent as binary"));
  auto saved = recordings::save_recording(raw->bytes, inv.header("x-file-name"),
                                          inv.header("x-dir"), &os::documents_dir);
  if (!saved) return std::unexpected(saved.error());
  return Json(recordings::display_path(*saved));
}

}  // namespace quellion::app
