#include "support/never_answering_dns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace quellion::testing {

namespace {

// Reads errno at the moment it is called, so callers build the message before a later close or
// unlink can overwrite errno.
std::string failed(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// glibc's longest: 30 s per try, 5 tries.
constexpr std::string_view kResolvConf = "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n";

std::expected<void, std::string> point_resolver_at_loopback() {
  char path[] = "/tmp/never-answering-resolv.XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return std::unexpected(failed("mkstemp"));
  const bool written = ::write(fd, kResolvConf.data(), kResolvConf.size()) ==
                       static_cast<ssize_t>(kResolvConf.size());
  ::close(fd);
  const bool mounted = written && ::mount(path, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
  // Built right after the failing call and before unlink can change errno; when the write failed,
  // the message names the write instead of the mount.
  const std::string why = failed(written ? "bind-mount over /etc/resolv.conf" : "write");
  ::unlink(path);  // the mount keeps the file
  if (!mounted) return std::unexpected(why);
  return {};
}

std::expected<void, std::string> loopback_up() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::unexpected(failed("socket"));
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(s, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
  }
  const std::string why = failed("bring lo up");
  ::close(s);
  if (!up) return std::unexpected(why);
  return {};
}

// The name of a DNS query's first question, or "" when the datagram holds none.
std::string question_name(const std::uint8_t* data, std::size_t size) {
  std::string name;
  for (std::size_t at = 12; at < size;) {
    const std::size_t length = data[at++];
    if (length == 0) return name;
    // A length above 63 is a compression pointer or invalid, and a label running past the datagram
    // is cut off; both give "" instead of a partial name.
    if (length > 63 || at + length > size) return "";
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(data + at), length);
    at += length;
  }
  // Running out of bytes before the closing zero also counts as no question.
  return "";
}

}  // namespace

std::expected<std::unique_ptr<NeverAnsweringDns>, std::string> NeverAnsweringDns::install() {
  // A fresh network namespace holds only a loopback interface, and it starts down; the fresh mount
  // namespace lets /etc/resolv.conf be replaced for this process alone.
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return std::unexpected(failed("unshare"));
  // Marks every mount private, so the bind mount below does not propagate back into the parent's
  // mount namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::unexpected(failed("make / private"));
  if (auto ok = point_resolver_at_loopback(); !ok) return std::unexpected(ok.error());
  if (auto ok = loopback_up(); !ok) return std::unexpected(ok.error());
  // Non-blocking so that names() can read until the queue is empty without waiting for another
  // question.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(failed("socket"));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const std::string why = failed("bind 127.0.0.1:53");
    ::close(fd);
    return std::unexpected(why);
  }
  return std::unique_ptr<NeverAnsweringDns>(new NeverAnsweringDns(fd));
}

NeverAnsweringDns::~NeverAnsweringDns() {
  ::close(fd_);
}

std::vector<std::string> NeverAnsweringDns::names() {
  std::uint8_t datagram[1500];
  for (;;) {
    const ssize_t n = ::recv(fd_, datagram, sizeof datagram, 0);
    // With the socket non-blocking, an empty queue makes recv fail, so the loop stops once every
    // queued question has been taken.
    if (n < 0) break;  // nothing more for now
    // A datagram without a readable question name is dropped, and an empty name is never recorded.
    if (auto name = question_name(datagram, static_cast<std::size_t>(n)); !name.empty())
      names_.push_back(std::move(name));
  }
  return names_;
}

}  // namespace quellion::testing
