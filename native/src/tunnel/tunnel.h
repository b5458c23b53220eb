// The running tunnel: the SIP and TURN relay listeners on 127.0.0.1, their accept loops and the
// gateway target they hand to every accepted connection.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "tunnel/gateway_connection.h"
#include "tunnel/relay_connection.h"

namespace quellion::tunnel {

// Relays of each kind that may run at once; a further connection is closed at once.
inline constexpr int kMaxRelaysPerKind = 64;

class Tunnel {
 public:
  struct State;
  explicit Tunnel(std::shared_ptr<State> state);
  // Stops both accept loops and closes the listeners; relays already handed over run on.
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  std::uint16_t sip_port() const;
  std::uint16_t turn_port() const;
  // A copy of the current target.
  TunnelTarget target() const;

 private:
  friend void retarget_tunnel(Tunnel& tunnel, std::string gateway_url, std::string token);
  std::shared_ptr<State> state_;
};

// Opens both listeners on ports the system picks, starts their accept loops and logs
// "tunnel relays listening". The error is the operating system's text; nothing stays open then.
std::expected<std::shared_ptr<Tunnel>, std::string> start_tunnel(std::string gateway_url,
                                                                 std::string token,
                                                                 GatewayOptions options = {});

// Points connections accepted from now on at another gateway and token; running relays keep
// the target they were given.
void retarget_tunnel(Tunnel& tunnel, std::string gateway_url, std::string token);

// 127.0.0.0/8 or exactly ::1 (an IPv4 address in IPv6 form does not count).
bool is_loopback_peer(const boost::asio::ip::address& address);

}  // namespace quellion::tunnel
