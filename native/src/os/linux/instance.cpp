#include "os/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "lib/log.h"

namespace quellion::os {
namespace {

constexpr std::string_view kMagic = "CVI1";
constexpr const char* kTarget = "quellion::framework::single_instance";

std::string os_error(int err) {
  return std::strerror(err);
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

class Reader {
 public:
  explicit Reader(std::string_view buf) : buf_(buf) {}
  // nullopt when the buffer ends first.
  std::optional<std::uint32_t> u32() {
    if (buf_.size() - pos_ < 4) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
      v |= static_cast<std::uint32_t>(static_cast<unsigned char>(buf_[pos_ + i])) << (8 * i);
    pos_ += 4;
    return v;
  }
  std::optional<std::string> text() {
    auto n = u32();
    if (!n || buf_.size() - pos_ < *n) return std::nullopt;
    std::string s(buf_.substr(pos_, *n));
    pos_ += *n;
    return s;
  }

 private:
  std::string_view buf_;
  size_t pos_ = 0;
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path)
    return std::unexpected(std::string("the socket path is too long"));
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
  return addr;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::expected<int, std::string> listen_at(const std::filesystem::path& path) {
  auto addr = socket_address(path);
  if (!addr) return std::unexpected(addr.error());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return std::unexpected(os_error(errno));
  ::unlink(path.c_str());
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return std::unexpected(os_error(errno));
  ::chmod(path.c_str(), 0600);
  if (::listen(fd.get(), 16) != 0) return std::unexpected(os_error(errno));
  return fd.release();
}

}  // namespace

std::string encode_instance_message(const InstanceMessage& message) {
  std::string out(kMagic);
  put_u32(out, static_cast<std::uint32_t>(message.args.size()));
  for (const auto& a : message.args) {
    put_u32(out, static_cast<std::uint32_t>(a.size()));
    out += a;
  }
  put_u32(out, static_cast<std::uint32_t>(message.cwd.size()));
  out += message.cwd;
  return out;
}

std::expected<std::optional<InstanceMessage>, std::string> decode_instance_message(
    std::string_view buffer) {
  if (buffer.size() > kMaxInstanceMessageBytes)
    return std::unexpected(std::string("the message is too long"));
  size_t head = std::min(buffer.size(), kMagic.size());
  if (buffer.substr(0, head) != kMagic.substr(0, head))
    return std::unexpected(std::string("not an instance message"));
  Reader r(buffer.substr(head));
  if (head < kMagic.size()) return std::optional<InstanceMessage>();
  auto count = r.u32();
  if (!count) return std::optional<InstanceMessage>();
  if (*count > kMaxInstanceMessageBytes / 4)
    return std::unexpected(std::string("the message is too long"));
  InstanceMessage message;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto a = r.text();
    if (!a) return std::optional<InstanceMessage>();
    message.args.push_back(std::move(*a));
  }
  auto cwd = r.text();
  if (!cwd) return std::optional<InstanceMessage>();
  message.cwd = std::move(*cwd);
  return std::optional<InstanceMessage>(std::move(message));
}

std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), os_error(errno)));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return std::unexpected(fmt::format("cannot check {}: {}", dir.string(), os_error(errno)));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} is not a folder", dir.string()));
  if (st.st_uid != ::getuid())
    return std::unexpected(fmt::format("{} belongs to another user", dir.string()));
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(fmt::format("{} is open to other users", dir.string()));
  return {};
}

std::expected<std::filesystem::path, std::string> instance_dir(std::string_view identifier) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    std::filesystem::path dir = std::filesystem::path(runtime) / std::string(identifier);
    struct stat st {};
    bool parent_ok = ::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
    if (parent_ok && socket_address(dir / "instance.sock")) {
      if (auto ok = ensure_private_dir(dir))
        return dir;
      else
        log::warn(kTarget, "{}; using /tmp instead", ok.error());
    }
  }
  std::filesystem::path dir =
      std::filesystem::path("/tmp") / fmt::format("{}-{}", identifier, ::getuid());
  if (auto ok = ensure_private_dir(dir); !ok) return std::unexpected(ok.error());
  return dir;
}

std::expected<uid_t, std::string> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return std::unexpected(os_error(errno));
  return cred.uid;
}

std::expected<InstanceClaim, std::string> claim_instance(const std::filesystem::path& dir,
                                                         const InstanceMessage& message,
                                                         int ack_timeout_ms) {
  std::filesystem::path lock_path = dir / "instance.lock";
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return std::unexpected(os_error(errno));
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
  // The lock is released when `lock` closes, after this start has either handed over or listens.
  std::filesystem::path sock_path = dir / "instance.sock";
  auto addr = socket_address(sock_path);
  if (!addr) return std::unexpected(addr.error());

  Fd conn(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (conn.get() < 0) return std::unexpected(os_error(errno));
  if (::connect(conn.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    int err = errno;
    if (err != ECONNREFUSED && err != ENOENT) return std::unexpected(os_error(err));
    // Nobody listens: no instance runs, or the last one died and left its socket behind.
    auto fd = listen_at(sock_path);
    if (!fd) return std::unexpected(fd.error());
    return InstanceClaim{false, *fd};
  }
  auto uid = peer_uid(conn.get());
  if (!uid) return std::unexpected(uid.error());
  if (*uid != ::getuid())
    return std::unexpected(std::string("the instance socket belongs to another user"));
  if (!write_all(conn.get(), encode_instance_message(message))) {
    // The running instance went away while we spoke to it: take its place.
    auto fd = listen_at(sock_path);
    if (!fd) return std::unexpected(fd.error());
    return InstanceClaim{false, *fd};
  }
  ::shutdown(conn.get(), SHUT_WR);
  pollfd p{conn.get(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, ack_timeout_ms);
  } while (ready < 0 && errno == EINTR);
  char ack = 0;
  if (ready <= 0 || ::recv(conn.get(), &ack, 1, 0) != 1 || ack != kInstanceAck) {
    log::warn(kTarget, "the running instance did not confirm the hand-over");
  }
  return InstanceClaim{true, -1};
}

}  // namespace quellion::os
