// The WebSocket connection of one relayed connection to the service's gateway.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tunnel/relay_stream.h"

namespace quellion::tunnel {

// Where and with which bearer credential a relayed connection reaches the gateway.
struct TunnelTarget {
  std::string gateway_url;
  std::string token;
};

struct GatewayOptions {
  // PEM of an extra root trusted besides the built-in list; only tests set it.
  std::optional<std::string> extra_root_pem;
  // When set, the extra root is trusted only for names under this suffix (".tr"), as a
  // name-restricted root of the built-in list is; only tests set it.
  std::optional<std::string> extra_root_suffix;
  // Host names reached at these IP addresses instead of the resolver's; only tests set it.
  std::map<std::string, std::string> host_addresses;
  // How long the gateway connection may take, and on a relay the page's opening handshake (or
  // its first bytes); tests shorten it.
  std::chrono::steady_clock::duration time_limit = std::chrono::seconds(10);
  // How often an open gateway connection is pinged; one that leaves a Ping unanswered for as
  // long is given up, so a path that went silent is noticed within two of these. Tests shorten
  // it.
  std::chrono::steady_clock::duration ping_interval = std::chrono::seconds(20);
};

// A gateway address taken apart.
struct GatewayAddress {
  std::string scheme;     // "ws" or "wss" (or whatever was given; checked when connecting)
  std::string host;       // without the brackets of an IPv6 literal
  std::string authority;  // host and explicit port, for the Host header
  std::optional<std::uint16_t> port;
  std::string target;  // path and query; "/" when the address has no path
};

// The gateway's base address with every trailing "/" removed, then `path` appended.
std::string gateway_endpoint(std::string_view gateway_url, std::string_view path);
// Parses a ws:// or wss:// address. The error is a display text.
std::expected<GatewayAddress, std::string> parse_gateway_address(std::string_view url);
// Why no relayed connection may use this gateway, before any connection is tried: a scheme other
// than ws and wss, or plain ws to a host other than this machine (the token would travel in the
// clear). nullopt when it may.
enum class GatewayRefusal { scheme, in_the_clear };
std::optional<GatewayRefusal> gateway_refusal(const GatewayAddress& address);

// True when the value may go into an HTTP header (no control bytes other than tab).
bool valid_header_value(std::string_view value);
// The Sec-WebSocket-Accept value that belongs to a Sec-WebSocket-Key.
std::string websocket_accept(std::string_view key);

// The TLS configuration of every wss gateway connection with these options: the built-in roots
// (and the options' extra root), with the name-restricted ones held to their names during every
// handshake. The roots are parsed at the first call, some 30 ms, and the configuration is
// shared from then on. start_tunnel makes that first call, so no relay thread parses roots while
// other relays run on it. The error is the TLS layer's description.
std::expected<std::shared_ptr<asio::ssl::context>, std::string> gateway_tls_context(
    const GatewayOptions& options);

using GatewayResult = std::expected<std::shared_ptr<WsConnection>, std::string>;

// Opens the relay's own WebSocket to `path` under the target's gateway with the bearer token,
// within the options' time limit. A plain ws:// gateway is refused, before any connection, unless
// its host is a loopback address or "localhost". The gateway's name is looked up on one of the
// runtime's blocking worker threads: neither the time limit nor the program's shut-down waits for
// a lookup under way. The error is the failing layer's description; nothing is logged here. The
// open connection is kept alive with Pings (the options' interval) until it is closed; a gateway
// that stops answering ends it.
asio::awaitable<GatewayResult> connect_gateway(TunnelTarget target, std::string path,
                                               std::optional<std::string> protocol,
                                               GatewayOptions options = {});

}  // namespace quellion::tunnel
