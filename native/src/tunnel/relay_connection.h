// One relayed connection: the page's SIP WebSocket or TURN byte stream carried to the gateway
// over the relay's own authenticated WebSocket, both ways, until either side ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "tunnel/gateway_connection.h"

namespace quellion::tunnel {

enum class RelayKind { sip, turn };

// Success, or the first failure as the failing layer words it.
using RelayResult = std::expected<void, std::string>;

// The task body for one accepted connection; run it on a strand of its own (the socket's
// executor). A failure is logged as "tunnel connection ended: {}".
asio::awaitable<void> relay_connection(tcp::socket stream, RelayKind kind, TunnelTarget target,
                                       GatewayOptions options = {});

asio::awaitable<RelayResult> relay_sip(tcp::socket stream, TunnelTarget target,
                                       GatewayOptions options = {});
asio::awaitable<RelayResult> relay_turn(tcp::socket stream, TunnelTarget target,
                                        GatewayOptions options = {});

// The server side of the page's opening handshake; answers "sip" only when the page offers it.
asio::awaitable<RelayResult> accept_local_websocket(WsConnection& ws);

// True when a Sec-WebSocket-Protocol value offers "sip" (a comma list, items trimmed, exact case).
bool offers_sip(std::string_view header_value);

}  // namespace quellion::tunnel
