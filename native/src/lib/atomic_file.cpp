#include "lib/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quellion::files {
namespace {

std::string os_error(int err) {
  return std::strerror(err);
}

std::expected<void, std::string> write_fd(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

std::expected<void, std::string> write_atomic(const std::filesystem::path& target,
                                              std::string_view bytes,
                                              std::string_view tmp_extension) {
  std::filesystem::path tmp = target;
  tmp.replace_extension(std::string(tmp_extension));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error(errno));
  auto written = write_fd(fd, bytes);
  if (written && ::fsync(fd) != 0) written = std::unexpected(os_error(errno));
  if (::close(fd) != 0 && written) written = std::unexpected(os_error(errno));
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(os_error(err));
  }
  // Flush the folder so the rename itself survives a crash.
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<void, std::string> write_in_place(const std::filesystem::path& target,
                                                std::string_view bytes) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error(errno));
  auto written = write_fd(fd, bytes);
  if (::close(fd) != 0 && written) written = std::unexpected(os_error(errno));
  return written;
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
