// The relay's pure rules: which peers count as loopback, which offers get "sip", how the gateway
// address is formed and parsed, and the frame limit on incoming bytes.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "tunnel/gateway_connection.h"
#include "tunnel/relay_connection.h"
#include "tunnel/tunnel.h"

using namespace quellion::tunnel;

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
  for (const auto& c :
       {Case{"sip", true}, Case{"other, sip", true}, Case{" sip ", true}, Case{"\tsip\t,x", true},
        Case{"SIP", false}, Case{"sips", false}, Case{"", false}, Case{"x,,sip", true},
        Case{"si p", false}, Case{"sip\x01", false}, Case{"sip, caf\xc3\xa9", false}})
    EXPECT_EQ(offers_sip(c.offer), c.sip) << "'" << c.offer << "'";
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
    auto address = parse_gateway_address(endpoint);
    ASSERT_TRUE(address.has_value()) << c.gateway << ": " << address.error();
    EXPECT_EQ(address->scheme, c.scheme) << c.gateway;
    EXPECT_EQ(address->host, c.host) << c.gateway;
    EXPECT_EQ(address->authority, c.authority) << c.gateway;
    EXPECT_EQ(address->port, c.port) << c.gateway;
    EXPECT_EQ(address->target, c.target) << c.gateway;
  }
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
  EXPECT_FALSE(valid_header_value(std::string("Bearer a\0b", 10)));
  EXPECT_FALSE(valid_header_value("Bearer \x7f"));
}

namespace {

std::vector<std::uint8_t> frame(std::uint64_t length, bool masked) {
  std::vector<std::uint8_t> out{0x82};
  std::uint8_t mask_bit = masked ? 0x80 : 0;
  if (length < 126) {
    out.push_back(mask_bit | static_cast<std::uint8_t>(length));
  } else if (length <= 0xffff) {
    out.push_back(mask_bit | 126);
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
  } else {
    out.push_back(mask_bit | 127);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  }
  if (masked) out.insert(out.end(), {1, 2, 3, 4});
  return out;
}

std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

}  // namespace

TEST(GatewayConnection, FrameLimitFollowsHeadThenFrames) {
  // Frames after the HTTP head are measured; the limit is inclusive.
  const std::uint64_t limit = 300;
  struct Case {
    const char* what;
    std::vector<std::vector<std::uint8_t>> chunks;
    bool ok;
  };
  auto head = bytes("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n");
  auto joined = [](std::vector<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  std::vector<std::uint8_t> payload300(300, 'x');
  std::vector<std::uint8_t> payload10(10, 'y');
  const Case cases[] = {
      {"small frames",
       {joined({head, frame(10, false), payload10, frame(10, true), payload10})},
       true},
      {"a frame at the limit", {joined({head, frame(300, true), payload300})}, true},
      {"a frame over the limit (16-bit length)", {joined({head, frame(301, false)})}, false},
      {"a frame over the limit (64-bit length)", {joined({head, frame(70000, true)})}, false},
      {"a head whose end spans reads, then an oversized frame",
       {bytes("GET / HTTP/1.1\r\nHost: x\r\n\r"), bytes("\n"), frame(301, true)},
       false},
      {"payload that looks like a header is skipped",
       {joined({head, frame(3, false)}), {0x82, 0x7f, 0xff}, frame(5, false), payload10},
       true},
      {"a header split over reads", {head, {0x82}, {0x7e}, {0x01}, {0x2d}}, false},
  };
  for (const auto& c : cases) {
    FrameScanner scanner(limit);
    bool ok = true;
    for (const auto& chunk : c.chunks) ok = ok && scanner.feed(chunk.data(), chunk.size());
    EXPECT_EQ(ok, c.ok) << c.what;
  }
}
