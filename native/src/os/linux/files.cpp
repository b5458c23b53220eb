#include "os/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace quellion::os {
namespace {

std::string os_error(int err) {
  return std::strerror(err);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, so that a failing close is seen.
  std::expected<void, std::string> close() {
    if (::close(std::exchange(fd_, -1)) != 0) return std::unexpected(os_error(errno));
    return {};
  }

 private:
  int fd_;
};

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

std::expected<std::string, std::string> read_fd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::int64_t ns(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The file a chain of links leads to (the path itself when it is no link, or when the chain
// ends at a name that does not exist yet). A relative link is read from the link's folder.
std::filesystem::path follow_links(std::filesystem::path path) {
  // The system's own limit on links followed in one lookup.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string to(static_cast<std::size_t>(st.st_size) + 1, '\0');
    ssize_t n = ::readlink(path.c_str(), to.data(), to.size());
    // Changed while read, or gone: writing to the name itself is all that is left.
    if (n <= 0 || static_cast<std::size_t>(n) >= to.size()) return path;
    to.resize(static_cast<std::size_t>(n));
    std::filesystem::path next(to);
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return path;
}

// Gives the new version of a file the owner, group and mode of the one it replaces; an
// owner-only file keeps no bits for others. Owner and group are kept only where the system
// allows it (as root, or a group the user belongs to); otherwise the new file is the user's.
std::expected<void, std::string> keep_access(int fd, const struct stat& old, FileAccess access) {
  if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
    if (::fchown(fd, old.st_uid, old.st_gid) != 0 && ::fchown(fd, -1, old.st_gid) != 0) {
      // Not allowed: the new version is the user's own.
    }
  }
  mode_t mode = old.st_mode & 07777;
  if (access == FileAccess::owner_only) mode &= 0700;
  if (::fchmod(fd, mode) != 0) return std::unexpected(os_error(errno));
  return {};
}

}  // namespace

std::expected<void, std::string> replace_file(const std::filesystem::path& target,
                                              std::string_view bytes, FileAccess access,
                                              std::string_view tmp_extension) {
  // Renaming over a link would replace the link: write where it leads instead.
  const std::filesystem::path real = follow_links(target);
  std::filesystem::path temporary = real;
  temporary.replace_extension(std::string(tmp_extension));

  struct stat old {};
  const bool replacing = ::stat(real.c_str(), &old) == 0 && S_ISREG(old.st_mode);
  // A temporary left behind by a crash is not reused: it may have any mode, or be a link.
  ::unlink(temporary.c_str());
  const mode_t create_mode = access == FileAccess::owner_only ? 0600 : 0666;
  Fd fd(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, create_mode));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  std::expected<void, std::string> written;
  if (replacing) written = keep_access(fd.get(), old, access);
  if (written) written = write_fd(fd.get(), bytes);
  if (written && ::fsync(fd.get()) != 0) written = std::unexpected(os_error(errno));
  if (auto closed = fd.close(); !closed && written) written = closed;
  if (!written) {
    ::unlink(temporary.c_str());
    return written;
  }
  if (::rename(temporary.c_str(), real.c_str()) != 0) {
    int err = errno;
    ::unlink(temporary.c_str());
    return std::unexpected(os_error(err));
  }
  // Flush the folder so the rename itself survives a crash.
  std::filesystem::path dir = real.parent_path();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  return read_fd(fd.get());
}

std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error(errno));
  auto written = write_fd(fd, bytes);
  if (::close(fd) != 0 && written) written = std::unexpected(os_error(errno));
  return written;
}

std::expected<std::string, std::string> read_private_file(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0)
    return std::unexpected(fmt::format("cannot read {}: {}", name, os_error(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(fmt::format("{} is not a regular file", name));
  // A file that others may change, or that another user owns, is no more private than one they
  // may read: its content could be theirs.
  if ((st.st_mode & (S_IRGRP | S_IROTH | S_IWGRP | S_IWOTH)) || st.st_uid != ::geteuid()) {
    return std::unexpected(fmt::format(
        "{} is readable by other users (mode {:o}); refused, make it private (chmod 600)", name,
        st.st_mode & 0777));
  }
  auto text = read_fd(fd.get());
  if (!text) return std::unexpected(fmt::format("cannot read {}: {}", name, text.error()));
  return text;
}

std::expected<void, std::string> write_private_program(const std::filesystem::path& path,
                                                       std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  if (auto written = write_fd(fd.get(), bytes); !written) return written;
  if (::fsync(fd.get()) != 0) return std::unexpected(os_error(errno));
  return fd.close();
}

std::expected<std::filesystem::path, std::string> create_temp_dir(std::string_view prefix) {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / fmt::format("{}XXXXXX", prefix)).string();
  if (!::mkdtemp(pattern.data())) return std::unexpected(os_error(errno));
  return std::filesystem::path(pattern);
}

std::expected<PrivateDir, std::string> create_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error(errno));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error(ENOTDIR));
  PrivateDir result;
  const unsigned mode = static_cast<unsigned>(st.st_mode) & 07777;
  if ((mode & 077) != 0) {
    result.opened_mode = mode;
    if (::chmod(dir.c_str(), mode & 07700) != 0) result.not_closed = os_error(errno);
  }
  return result;
}

std::error_code rename_new(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return std::error_code(errno, std::generic_category());
  // A file system that cannot refuse by itself. Looking first and then renaming would replace a
  // file made in between.
  return rename_new_by_link(from, to);
}

std::error_code rename_new_by_link(const std::filesystem::path& from,
                                   const std::filesystem::path& to) {
  // Not following a link at `from`: the link itself moves, as with rename.
  if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) {
    if (errno == EEXIST) return std::make_error_code(std::errc::file_exists);
    return std::error_code(errno, std::generic_category());
  }
  // Not one indivisible step like a rename: another writer may put a new file at `from` after
  // the link, and removing the name then would remove that file. The name is removed only while
  // it still leads to the file just linked; what remains is the moment between this look and the
  // unlink.
  struct stat linked {
  }, source{};
  if (::lstat(to.c_str(), &linked) == 0 && ::lstat(from.c_str(), &source) == 0 &&
      (source.st_dev != linked.st_dev || source.st_ino != linked.st_ino))
    return {};  // the file has its new name; the one made at `from` meanwhile stays
  if (::unlink(from.c_str()) != 0) {
    const int error = errno;
    // Removed meanwhile by another: `to` is the file's only name now, and it must stay.
    if (error == ENOENT) return {};
    ::unlink(to.c_str());  // the name made just now: the file stays where it was
    return std::error_code(error, std::generic_category());
  }
  return {};
}

FileStamp file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return FileStamp{};
  return FileStamp{true,
                   static_cast<std::uintmax_t>(st.st_size),
                   ns(st.st_mtim),
                   ns(st.st_ctim),
                   static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_dev),
                   static_cast<unsigned>(st.st_mode)};
}

}  // namespace quellion::os
