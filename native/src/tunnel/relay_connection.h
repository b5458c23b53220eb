// One relayed connection: the page's SIP WebSocket or TURN byte stream carried to the gateway
// over the relay's own authenticated WebSocket, both ways, until either side ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "tunnel/gateway_connection.h"

namespace quellion::tunnel {

enum class RelayKind { sip, turn };

// Success, or the first failure as the failing layer words it.
using RelayResult = std::expected<void, std::string>;

// The only Origin whose WebSocket the SIP relay accepts: the page's own.
inline constexpr std::string_view kPageOrigin = "app://localhost";

// The task body for one accepted connection; run it on a strand of its own (the socket's
// executor). Only a connection of this program's own user is relayed. A failure is logged as
// "tunnel connection ended: {}". `hold` is released when the relay ends (it counts the relay).
asio::awaitable<void> relay_connection(tcp::socket stream, RelayKind kind, TunnelTarget target,
                                       GatewayOptions options = {},
                                       std::shared_ptr<void> hold = nullptr);

asio::awaitable<RelayResult> relay_sip(tcp::socket stream, TunnelTarget target,
                                       GatewayOptions options = {});
asio::awaitable<RelayResult> relay_turn(tcp::socket stream, TunnelTarget target,
                                        GatewayOptions options = {});

// The server side of the page's opening handshake; answers "sip" only when the page offers it.
// A request that is not a WebSocket opening, or comes from another Origin, gets no answer.
asio::awaitable<RelayResult> accept_local_websocket(WsConnection& ws);

// True when a Sec-WebSocket-Protocol value offers "sip" (a comma list, items trimmed, exact case).
bool offers_sip(std::string_view header_value);

// Whether a Sec-WebSocket-Key is the base64 text of 16 bytes, as an opening request must send.
bool valid_websocket_key(std::string_view key);

// True when the bytes can begin a STUN message: the type's top two bits zero, the magic cookie
// 0x2112A442 at bytes 4-7, a length that is a multiple of 4. Needs at least 8 bytes.
bool starts_like_stun(std::span<const std::uint8_t> bytes);

}  // namespace quellion::tunnel
