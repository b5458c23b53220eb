// TCP connections on this machine: what the system knows about them, and the socket calls that
// the portable networking library does not offer.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>

namespace quellion::os {

// A socket's native handle: a descriptor on Linux, a SOCKET on Windows.
using NativeSocket = std::intptr_t;

// Wakes the accepts pending on a listening socket and, where the system can, refuses new
// connections at once, without closing the handle, so its number cannot be reused meanwhile.
void stop_accepting(NativeSocket listener);

// An accepted IPv4 TCP connection as this process sees it.
struct TcpConnection {
  std::array<std::uint8_t, 4> local_address{};
  std::uint16_t local_port = 0;
  std::array<std::uint8_t, 4> peer_address{};
  std::uint16_t peer_port = 0;
};

// Whether the socket at the other end of a connection between two local endpoints belongs to
// this process's own user. The error is a display text for when the system cannot tell (for
// instance the peer has already gone).
std::expected<bool, std::string> peer_is_own_user(const TcpConnection& connection);

}  // namespace quellion::os
