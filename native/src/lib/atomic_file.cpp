#include "lib/atomic_file.h"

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
  std::filesystem::path bad = path;
  bad += ".bad";
  std::error_code ec;
  std::filesystem::rename(path, bad, ec);
  if (ec) return std::unexpected(ec);
  return bad;
}

}  // namespace quellion::files
