// Files and folders where the portable library is not enough: writes that survive a crash,
// owner-only files and folders, and what identifies one version of a file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quellion::os {

// Who may use a file that replace_file creates.
enum class FileAccess {
  // Secrets and the data folder's stores: the owner only (0600), whatever the umask. A file that
  // exists keeps its owner's bits and loses any others.
  owner_only,
  // The user's documents and desktop integration: what the umask allows (0666 less the umask).
  // A file that exists keeps its mode.
  user_default,
};

// Writes `bytes` to a temporary sibling (the target's extension replaced by `tmp_extension`),
// flushes it to the disk, moves it over `target` and flushes the folder, so a crash leaves the
// old or the new file whole, never a mix. When `target` is a link, the file it leads to is
// replaced and the link stays. The temporary is removed when anything fails. The error is the
// system's text.
std::expected<void, std::string> replace_file(const std::filesystem::path& target,
                                              std::string_view bytes,
                                              FileAccess access = FileAccess::owner_only,
                                              std::string_view tmp_extension = "tmp");

// The whole file.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Creates (owner-only) or truncates the file and writes `bytes`, without flushing: for markers.
std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::string_view bytes);

// The bytes of a regular file, not a link, that this user owns and no other user may read or
// write; read through the handle that was checked. Refused with a text naming the file otherwise.
std::expected<std::string, std::string> read_private_file(const std::filesystem::path& path);

// Writes a new program file (never an existing file or a link) that only the owner may read,
// write and run, flushed to the disk.
std::expected<void, std::string> write_private_program(const std::filesystem::path& path,
                                                       std::string_view bytes);

// A new, empty folder that only the owner may enter, in the system's temporary folder, its name
// starting with `prefix`.
std::expected<std::filesystem::path, std::string> create_temp_dir(std::string_view prefix);

// What create_private_dir did to a folder that existed already and let others in.
struct PrivateDir {
  std::optional<unsigned> opened_mode;  // its permission bits, when group or others had any
  std::optional<std::string>
      not_closed;  // why they could not be taken away; nullopt when they were
};

// Creates `dir` and its missing parents, the last one owner-only; fine when it exists as a
// folder. An existing folder that group or others may use is closed to them.
std::expected<PrivateDir, std::string> create_private_dir(const std::filesystem::path& dir);

// Moves `from` to `to` only when nothing is at `to`: an error equal to errc::file_exists then.
// Where the file system cannot refuse a replacing rename by itself, rename_new_by_link's way.
std::error_code rename_new(const std::filesystem::path& from, const std::filesystem::path& to);

// rename_new without the file system's refusal: `to` becomes a second name of the file (a hard
// link, which never replaces anything), then the name `from` is removed, unless it leads to
// another file by then. Two steps, not one: a file put at `from` between that last look and the
// removal is still removed. Where the file system has no hard links either, it fails with that
// error and moves nothing, rather than replace what may be a kept copy. On Windows the same as
// rename_new.
std::error_code rename_new_by_link(const std::filesystem::path& from,
                                   const std::filesystem::path& to);

// What identifies one version of a file; a link is described itself, not its target. Equal
// stamps mean the file did not change as far as the system can tell.
struct FileStamp {
  bool exists = false;
  std::uintmax_t size = 0;
  std::int64_t modified_ns = 0, changed_ns = 0;
  std::uint64_t inode = 0, device = 0;
  unsigned mode = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp file_stamp(const std::filesystem::path& path);

}  // namespace quellion::os
