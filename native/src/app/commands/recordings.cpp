/*
 * Folder and saving commands for recordings. Each one resolves paths through the recordings
 * helpers and the context's documents_dir, and answers with the first failing step's error text.
 * On success it answers with a display path or null.
 */
#include "app/commands/recordings.h"

#include <filesystem>
#include <system_error>

#include "recordings/recordings.h"

namespace quellion::app {

Reply recordings_folder(const CommandContext& ctx, const Invocation&) {
  auto docs = ctx.documents_dir();
  if (!docs) return std::unexpected(docs.error());
  return Json(recordings::display_path(recordings::default_recordings_dir(*docs)));
}

Reply open_recordings(const CommandContext& ctx, const Invocation& inv) {
  auto dir_text = command_arg<std::optional<std::string>>(inv, "dir");
  if (!dir_text) return std::unexpected(dir_text.error());
  // The folder is checked and created before the path is made absolute and handed to the shell, so
  // a bad or unwritable "dir" fails with that step's own error text.
  auto dir = recordings::recordings_dir(*dir_text, ctx.documents_dir);
  if (!dir) return std::unexpected(dir.error());
  if (auto made = recordings::create_folder(*dir); !made) return std::unexpected(made.error());
  std::error_code ec;
  auto absolute = std::filesystem::absolute(*dir, ec);
  if (ec) return std::unexpected(ec.message());
  if (!ctx.shell->open_folder(absolute))
    return std::unexpected(std::string("Cannot start xdg-open"));
  return Json(nullptr);
}

Reply save_recording(const CommandContext& ctx, const Invocation& inv) {
  // Only a raw binary body is accepted, and a JSON body is refused before any header is read. The
  // name and folder headers are passed on as received, even when absent.
  const auto* raw = std::get_if<RawBody>(&inv.body());
  if (!raw) return std::unexpected(std::string("recording must be sent as binary"));
  auto saved = recordings::save_recording(raw->bytes, inv.header("x-file-name"),
                                          inv.header("x-dir"), ctx.documents_dir);
  if (!saved) return std::unexpected(saved.error());
  return Json(recordings::display_path(*saved));
}

}  // namespace quellion::app
