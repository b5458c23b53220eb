#include "os/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <utility>

namespace quellion::os {
namespace {

using Clock = std::chrono::steady_clock;

// The byte the running instance answers once it has the whole message.
constexpr char kAck = 'K';
// A later start sends its whole message at once; one that stalls is dropped.
constexpr auto kReadTimeout = std::chrono::seconds(5);

std::string os_error(int err) {
  return std::strerror(err);
}

void warn(const InstanceEvents& events, std::string_view text) {
  if (events.warning) events.warning(text);
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
    return *this;
  }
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

int ms_until(Clock::time_point deadline) {
  return static_cast<int>(std::min<std::int64_t>(time_left(deadline).count(), 60'000));
}

// Whether the socket has something to read (or was closed) before the deadline.
bool wait_readable(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, ms_until(deadline));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

enum class SendResult { sent, peer_gone, timed_out };

SendResult send_before(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    pollfd p{fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, ms_until(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return SendResult::timed_out;
    if (ready < 0) return SendResult::peer_gone;
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return SendResult::peer_gone;
      if (ms_until(deadline) == 0) return SendResult::timed_out;
      continue;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return SendResult::sent;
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

// The user id of the process at the other end of a connected Unix socket.
std::expected<uid_t, std::string> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return std::unexpected(os_error(errno));
  return cred.uid;
}

// Checks (and creates) one owner-only folder: refused when it is not a real folder of this user,
// closed to others when it was open.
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

// The owner-only folder for the socket: $XDG_RUNTIME_DIR/<identifier>, or /tmp/<identifier>-<uid>
// when the runtime folder is missing or unusable.
std::expected<std::filesystem::path, std::string> instance_dir(std::string_view identifier,
                                                               const InstanceEvents& events) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    std::filesystem::path dir = std::filesystem::path(runtime) / std::string(identifier);
    struct stat st {};
    bool parent_ok = ::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
    if (parent_ok && socket_address(dir / "instance.sock")) {
      if (auto ok = ensure_private_dir(dir))
        return dir;
      else
        warn(events, fmt::format("{}; using /tmp instead", ok.error()));
    }
  }
  std::filesystem::path dir =
      std::filesystem::path("/tmp") / fmt::format("{}-{}", identifier, ::getuid());
  if (auto ok = ensure_private_dir(dir); !ok) return std::unexpected(ok.error());
  return dir;
}

constexpr int kHandedOver = -1;
constexpr int kUnconfirmed = -2;

// The listening socket of this, now the running, instance; kHandedOver when the running instance
// confirmed the message, kUnconfirmed when it holds the socket but did not take the whole message
// and confirm it in time.
// Serialised by a lock file in the folder, so two simultaneous starts never both listen. A socket
// nobody answers on is stale and replaced.
std::expected<int, std::string> claim_in(const std::filesystem::path& dir,
                                         const InstanceMessage& message) {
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
    return listen_at(sock_path);
  }
  auto uid = peer_uid(conn.get());
  if (!uid) return std::unexpected(uid.error());
  if (*uid != ::getuid())
    return std::unexpected(std::string("the instance socket belongs to another user"));
  // One time limit covers the whole hand-over: an instance that hangs may stop reading half-way
  // through a long message as well as never answer.
  auto deadline = Clock::now() + kHandOverTimeout;
  switch (send_before(conn.get(), encode_instance_message(message), deadline)) {
    case SendResult::sent:
      break;
    case SendResult::peer_gone:
      // The running instance went away while we spoke to it: take its place.
      return listen_at(sock_path);
    case SendResult::timed_out:
      return kUnconfirmed;
  }
  ::shutdown(conn.get(), SHUT_WR);
  char ack = 0;
  if (!wait_readable(conn.get(), deadline) || ::recv(conn.get(), &ack, 1, 0) != 1 || ack != kAck)
    return kUnconfirmed;
  return kHandedOver;
}

}  // namespace

// One epoll set holds the listening socket, every later start's connection and a timer for the
// earliest read deadline, so the caller's event loop watches a single descriptor.
struct InstanceListener::Impl {
  struct Connection {
    std::string buffer;
    Clock::time_point deadline;
  };

  Fd listen;
  Fd poller;
  Fd timer;
  InstanceEvents events;
  std::map<int, Connection> connections;

  ~Impl() {
    for (auto& [fd, c] : connections) ::close(fd);
  }

  void close_connection(int fd) {
    ::epoll_ctl(poller.get(), EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    connections.erase(fd);
  }

  void accept_all() {
    for (;;) {
      int fd = ::accept4(listen.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      auto uid = peer_uid(fd);
      if (!uid || *uid != ::getuid()) {
        warn(events, "refused a connection from another user");
        ::close(fd);
        continue;
      }
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.fd = fd;
      if (::epoll_ctl(poller.get(), EPOLL_CTL_ADD, fd, &e) != 0) {
        warn(events, fmt::format("dropped a later start: {}", os_error(errno)));
        ::close(fd);
        continue;
      }
      connections[fd] = Connection{{}, Clock::now() + kReadTimeout};
    }
  }

  void read(int fd, std::vector<InstanceMessage>& complete) {
    auto it = connections.find(fd);
    if (it == connections.end()) return;
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        close_connection(fd);
        return;
      }
      it->second.buffer.append(buf, static_cast<size_t>(n));
      auto decoded = decode_instance_message(it->second.buffer);
      if (!decoded) {
        warn(events, fmt::format("dropped a message from a later start: {}", decoded.error()));
        close_connection(fd);
        return;
      }
      if (*decoded) {
        ::send(fd, &kAck, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        complete.push_back(std::move(**decoded));
        close_connection(fd);
        return;
      }
    }
  }

  void drop_stalled() {
    const auto now = Clock::now();
    std::vector<int> stalled;
    for (const auto& [fd, c] : connections)
      if (c.deadline <= now) stalled.push_back(fd);
    for (int fd : stalled) {
      warn(events, "a later start did not send its arguments in time");
      close_connection(fd);
    }
  }

  // Wakes the caller's loop at the earliest deadline; disarmed while nobody is connected.
  void arm_timer() {
    itimerspec when{};
    if (!connections.empty()) {
      auto earliest = Clock::time_point::max();
      for (const auto& [fd, c] : connections) earliest = std::min(earliest, c.deadline);
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(earliest - Clock::now());
      if (left.count() <= 0) left = std::chrono::nanoseconds(1);
      when.it_value.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
      when.it_value.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
    }
    ::timerfd_settime(timer.get(), 0, &when, nullptr);
  }
};

InstanceListener::InstanceListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

InstanceListener::~InstanceListener() = default;

std::optional<int> InstanceListener::descriptor() const {
  return impl_->poller.get();
}

void InstanceListener::process() {
  auto& d = *impl_;
  std::vector<InstanceMessage> complete;
  epoll_event ready[16];
  for (;;) {
    int n = ::epoll_wait(d.poller.get(), ready, 16, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) {
      int fd = ready[i].data.fd;
      if (fd == d.listen.get()) {
        d.accept_all();
      } else if (fd == d.timer.get()) {
        std::uint64_t expirations = 0;
        (void)!::read(fd, &expirations, sizeof expirations);
      } else {
        d.read(fd, complete);
      }
    }
  }
  d.drop_stalled();
  d.arm_timer();
  // Last, so a handler that runs a nested event loop finds the listener in order.
  for (auto& m : complete)
    if (d.events.message) d.events.message(std::move(m));
}

std::expected<InstanceClaim, std::string> claim_instance(std::string_view identifier,
                                                         const InstanceMessage& message,
                                                         InstanceEvents events) {
  auto dir = instance_dir(identifier, events);
  if (!dir) return std::unexpected(dir.error());
  auto listening = claim_in(*dir, message);
  if (!listening) return std::unexpected(listening.error());
  if (*listening == kHandedOver) return InstanceClaim{true, nullptr};
  if (*listening == kUnconfirmed) return InstanceClaim{false, nullptr, true};

  auto impl = std::make_unique<InstanceListener::Impl>();
  impl->listen = Fd(*listening);
  impl->events = std::move(events);
  impl->poller = Fd(::epoll_create1(EPOLL_CLOEXEC));
  impl->timer = Fd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (impl->poller.get() < 0 || impl->timer.get() < 0) return std::unexpected(os_error(errno));
  for (int fd : {impl->listen.get(), impl->timer.get()}) {
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.fd = fd;
    if (::epoll_ctl(impl->poller.get(), EPOLL_CTL_ADD, fd, &e) != 0)
      return std::unexpected(os_error(errno));
  }
  return InstanceClaim{false, std::make_unique<InstanceListener>(std::move(impl))};
}

}  // namespace quellion::os
