/*
 * Thin wrappers over the os file functions: write_atomic maps Access onto os::FileAccess and
 * replaces the file through a temporary with the given extension, reading and in-place writing
 * pass straight through, and move_aside renames a file to the first free ".bad" name.
 */
#include "lib/atomic_file.h"

#include <string>

#include "os/files.h"

namespace quellion::files {

std::expected<void, std::string> write_atomic(const std::filesystem::path& target,
                                              std::string_view bytes,
                                              std::string_view tmp_extension, Access access) {
  return os::replace_file(
      target, bytes,
      access == Access::owner_only ? os::FileAccess::owner_only : os::FileAccess::user_default,
      tmp_extension);
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  return os::read_file(path);
}

std::expected<void, std::string> write_in_place(const std::filesystem::path& target,
                                                std::string_view bytes) {
  return os::write_file(target, bytes);
}

std::expected<std::filesystem::path, std::error_code> move_aside(
    const std::filesystem::path& path) {
  // An earlier copy may be all that is left of the user's data: it is never replaced.
  constexpr int kMostCopies = 1000;
  for (int n = 1; n <= kMostCopies; ++n) {
    std::filesystem::path bad = path;
    // For "data.json" the names tried are "data.json.bad", then "data.json.bad.2",
    // "data.json.bad.3" and so on.
    bad += n == 1 ? std::string(".bad") : ".bad." + std::to_string(n);
    const std::error_code ec = os::rename_new(path, bad);
    if (!ec) return bad;
    // Only a taken name moves on to the next number; any other error ends the search.
    if (ec != std::errc::file_exists) return std::unexpected(ec);
  }
  // All 1000 names are taken, so the file stays where it was.
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

}  // namespace quellion::files
