// The relay's pure rules: which peers count as loopback, which offers get "sip", and how the
// gateway address is formed and parsed.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "tunnel/gateway_connection.h"
#include "tunnel/relay_connection.h"
#include "tunnel/tunnel.h"

using namespace quellion::tunnel;

// Table-driven checks of the tunnel's pure helpers, with no socket or runtime involved. They cover
// which peer addresses count as loopback, whether an offer list holds the "sip" subprotocol, and
// which WebSocket opening keys are accepted. They also cover how a gateway base address joined
// with a path parses into scheme, host, authority, port and request target. Every failure message
// carries the input, so the failing row can be found.
TEST(Tunnel, LoopbackPeers) {
  struct Case {
    const char* address;
    bool loopback;
  };
  for (const auto& c :
       {Case{"127.0.0.1", true}, Case{"127.0.0.2", true}, Case{"127.255.255.254", true},
        Case{"::1", true}, Case{"::ffff:127.0.0.1", false}, Case{"128.0.0.1", false},
        Case{"10.0.0.1", false}, Case{"0.0.0.0", false}, Case{"::2", false}, Case{"::", false}})
    EXPECT_EQ(is_loopback_peer(boost::asio::ip::make_address(c.address)), c.loopback) << c.address;
}

TEST(RelayConnection, WhichOffersGetSip) {
  struct Case {
    const char* offer;
    bool sip;
  };
  // The offer is split on commas and each token is trimmed of spaces and tabs, then compared
  // exactly, so "SIP" and "sips" miss and an empty token is passed over. A control byte after
  // "sip", or a non-ASCII byte in another token, makes the whole offer fail.
  for (const auto& c :
       {Case{"sip", true}, Case{"other, sip", true}, Case{" sip ", true}, Case{"\tsip\t,x", true},
        Case{"SIP", false}, Case{"sips", false}, Case{"", false}, Case{"x,,sip", true},
        Case{"si p", false}, Case{"sip\x01", false}, Case{"sip, caf\xc3\xa9", false}})
    EXPECT_EQ(offers_sip(c.offer), c.sip) << "'" << c.offer << "'";
}

TEST(RelayConnection, OpeningKeysOf16BytesOnly) {
  struct Case {
    const char* key;
    bool valid;
  };
  // 24 characters ending in "==" stand for 16 bytes, while a single "=" gives 17. Short or extra
  // padding, an inner space, and the URL-safe "-" and "_" are refused, while "+" and "/" pass.
  for (const auto& c :
       {Case{"dGhlIHNhbXBsZSBub25jZQ==", true}, Case{"AAAAAAAAAAAAAAAAAAAAAA==", true},
        Case{"ab+/AAAAAAAAAAAAAAAAAA==", true}, Case{"", false},
        Case{"dGhlIHNhbXBsZSBub25jZQ=", false}, Case{"dGhlIHNhbXBsZSBub25jZQ", false},
        Case{"dGhlIHNhbXBsZSBub25jZSE=", false}, Case{"dGhlIHNhbXBsZSBub25jZQ===", false},
        Case{"dGhlIHNhbXBsZSBub25j ZQ==", false}, Case{"dGhlIHNhbXBsZSBub25jZQ-_", false}})
    EXPECT_EQ(valid_websocket_key(c.key), c.valid) << c.key;
}

TEST(GatewayConnection, EndpointAndRequestTarget) {
  struct Case {
    const char* gateway;
    const char* path;
    const char* scheme;
    const char* host;
    const char* authority;
    std::optional<std::uint16_t> port;
    const char* target;
  };
  // Trailing slashes of the base are dropped before the path is joined, so "//" adds nothing and
  // "/edge/" gives "/edge/t/turn". The scheme is lowercased while the host keeps its case,
  // userinfo is dropped, and port stays empty unless one is written.
  const Case cases[] = {
      {"ws://gw.example", "/t/sip", "ws", "gw.example", "gw.example", std::nullopt, "/t/sip"},
      {"ws://gw.example/", "/t/sip", "ws", "gw.example", "gw.example", std::nullopt, "/t/sip"},
      {"ws://gw.example//", "/t/sip", "ws", "gw.example", "gw.example", std::nullopt, "/t/sip"},
      {"wss://gw.example:8443/edge/", "/t/turn", "wss", "gw.example", "gw.example:8443", 8443,
       "/edge/t/turn"},
      {"wss://user:pw@gw.example/p", "/t/sip", "wss", "gw.example", "gw.example", std::nullopt,
       "/p/t/sip"},
      {"ws://[::1]:9000", "/t/sip", "ws", "::1", "[::1]:9000", 9000, "/t/sip"},
      {"WS://GW.example", "/t/sip", "ws", "GW.example", "GW.example", std::nullopt, "/t/sip"},
      // Bytes that cannot stand in the request line are escaped, never sent as they are.
      {"ws://gw.example/a b\r\nX-Injected: 1?q=\x07\xc3\xa9#f", "/t/sip", "ws", "gw.example",
       "gw.example", std::nullopt, "/a%20b%0D%0AX-Injected:%201?q=%07%C3%A9"},
  };
  for (const auto& c : cases) {
    auto endpoint = gateway_endpoint(c.gateway, c.path);
    // In the last row the query survives but the fragment "#f" does not, and escapes use
    // upper-case hex.
    auto address = parse_gateway_address(endpoint);
    ASSERT_TRUE(address.has_value()) << c.gateway << ": " << address.error();
    EXPECT_EQ(address->scheme, c.scheme) << c.gateway;
    EXPECT_EQ(address->host, c.host) << c.gateway;
    EXPECT_EQ(address->authority, c.authority) << c.gateway;
    EXPECT_EQ(address->port, c.port) << c.gateway;
    EXPECT_EQ(address->target, c.target) << c.gateway;
  }
  // Refused: empty, relative or schemeless input, an empty host, a port above 65535 or with
  // letters in it, and a space in the host.
  for (const char* bad :
       {"", "/t/sip", "ws:///t/sip", "gw.example/t/sip", "ws://:80/t/sip",
        "ws://gw.example:99999/t/sip", "ws://gw.example:8x/t/sip", "ws://gw example/t/sip"})
    EXPECT_FALSE(parse_gateway_address(bad).has_value()) << bad;
}

TEST(GatewayConnection, HeaderValues) {
  EXPECT_TRUE(valid_header_value("Bearer abc.def-ghi"));
  EXPECT_TRUE(valid_header_value("Bearer a\tb"));
  EXPECT_TRUE(valid_header_value("Bearer caf\xc3\xa9"));
  EXPECT_FALSE(valid_header_value("Bearer a\r\nX-Injected: 1"));
  EXPECT_FALSE(valid_header_value("Bearer a\nb"));
  // The explicit length 10 keeps the NUL inside the string; built from the literal alone, the
  // string would end before the NUL and pass.
  EXPECT_FALSE(valid_header_value(std::string("Bearer a\0b", 10)));
  EXPECT_FALSE(valid_header_value("Bearer \x7f"));
}
