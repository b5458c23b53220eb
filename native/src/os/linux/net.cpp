// The owner of the peer's socket, as `ss -e` shows it: one NETLINK_SOCK_DIAG query for the TCP
// socket whose source is the peer and whose destination is our end.
#include "os/net.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quellion::os {

namespace {

// The longest a relay thread waits for the kernel's answer.
constexpr int kAnswerWaitMs = 1;

std::string system_error(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::expected<bool, std::string> peer_is_own_user(const TcpConnection& connection) {
  // Called on a relay thread that carries other relays: it must never wait long. The kernel
  // answers inside the send, so the answer is normally there before the first read; the short
  // wait below only keeps a slow system from failing the check, and never lasts much longer.
  Descriptor netlink{
      ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG)};
  if (netlink.fd < 0) return std::unexpected(system_error("sock_diag socket"));

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.header.nlmsg_seq = 1;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0u;
  // Seen from the peer's socket: it is the source, we are the destination.
  query.request.id.idiag_sport = htons(connection.peer_port);
  query.request.id.idiag_dport = htons(connection.local_port);
  std::memcpy(&query.request.id.idiag_src[0], connection.peer_address.data(), 4);
  std::memcpy(&query.request.id.idiag_dst[0], connection.local_address.data(), 4);
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink.fd, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0)
    return std::unexpected(system_error("sock_diag query"));

  alignas(nlmsghdr) char answer[8192];
  ssize_t n = ::recv(netlink.fd, answer, sizeof answer, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    pollfd ready{netlink.fd, POLLIN, 0};
    ::poll(&ready, 1, kAnswerWaitMs);
    n = ::recv(netlink.fd, answer, sizeof answer, 0);
  }
  if (n < 0) return std::unexpected(system_error("sock_diag answer"));
  auto* header = reinterpret_cast<nlmsghdr*>(answer);
  int left = static_cast<int>(n);
  for (; NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
    if (header->nlmsg_type == NLMSG_ERROR) {
      auto* error = static_cast<nlmsgerr*>(NLMSG_DATA(header));
      if (error->error == 0) continue;
      errno = -error->error;
      return std::unexpected(system_error("sock_diag"));
    }
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
    auto* socket = static_cast<inet_diag_msg*>(NLMSG_DATA(header));
    return socket->idiag_uid == ::geteuid();
  }
  return std::unexpected("sock_diag: the peer's socket was not found");
}

void stop_accepting(NativeSocket listener) {
  ::shutdown(static_cast<int>(listener), SHUT_RDWR);
}

}  // namespace quellion::os
