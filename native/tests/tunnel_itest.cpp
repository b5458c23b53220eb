// The tunnel against a fake gateway on loopback: relays for the page's SIP WebSocket and its
// TURN byte stream, the gateway connection's request and checks, retargeting, stopping, and
// network_config in tunnel mode.
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

#include "lib/runtime.h"
#include "os/net.h"
#include "service/http_client.h"
#include "support/child_case.h"
#include "support/eventually.h"
#include "support/fake_gateway.h"
#include "support/fake_service.h"
#include "support/log_capture.h"
#include "support/network_config_reply.h"
#include "support/other_user.h"
#include "support/temp_dir.h"
#include "support/tls_test_server.h"
#include "tunnel/gateway_connection.h"
#include "tunnel/network_config.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_controller.h"

using namespace quellion;
using namespace quellion::service;
using namespace quellion::tunnel;
using Json = nlohmann::json;
using quellion::testing::connection_refused;
using quellion::testing::eventually;
using quellion::testing::fail_child;
using quellion::testing::FakeGateway;
using quellion::testing::LogCapture;
using quellion::testing::network_config_reply;
using quellion::testing::PageTcp;
using quellion::testing::PageWebSocket;
using quellion::testing::send_unawaited;
using quellion::testing::stun_header;
using quellion::testing::TlsTestServer;
namespace ws = boost::beast::websocket;

namespace {

// Counts captured WARN lines from the tunnel's log target that report a relay's end. A relay that
// fails logs one such line, and a normal close from either side logs none, which several tests
// check by expecting 0 here.
std::size_t ended_lines(const LogCapture& logs) {
  return logs.matching({"WARN", "quellion_lib::tunnel", "tunnel connection ended: "}).size();
}

// Turns start_tunnel's error into an exception, so a test whose tunnel cannot start fails at that
// line instead of going on with an empty result.
std::shared_ptr<Tunnel> start(const std::string& url, const std::string& token) {
  auto tunnel = start_tunnel(url, token);
  if (!tunnel) throw std::runtime_error(tunnel.error());
  return *tunnel;
}

// Runs connect_gateway as a coroutine on a strand of the runtime's io_context and blocks the
// calling thread on its future, so each case gets the finished GatewayResult.
GatewayResult connect(TunnelTarget target, std::string path, std::optional<std::string> protocol,
                      GatewayOptions options = {}) {
  return boost::asio::co_spawn(boost::asio::make_strand(rt::io()),
                               connect_gateway(std::move(target), std::move(path),
                                               std::move(protocol), std::move(options)),
                               boost::asio::use_future)
      .get();
}

// The connections the fake gateway has recorded; 0 shows that a refused case never reached the
// gateway.
std::size_t count(const FakeGateway& gw) {
  return gw.connections().size();
}

}  // namespace

TEST(SipRelay, MessagesGoOneForOneBothWays) {
  LogCapture logs;
  FakeGateway gw;
  auto tunnel = start(gw.url(), gw.token());
  PageWebSocket page(tunnel->sip_port());
  EXPECT_EQ(page.answered_protocol(), "sip");

  // A text, a binary message holding a NUL and a 0xff byte, and another text, so the echo checks
  // that message types and raw bytes survive both ways and in order.
  const std::vector<FakeGateway::Message> sent = {
      {false, "REGISTER sip:pbx.example SIP/2.0\r\n\r\n"},
      {true, std::string("\x00\x01\xff", 3)},
      {false, "OPTIONS sip:pbx.example SIP/2.0\r\n\r\n"}};
  for (const auto& m : sent) page.send(m);
  for (const auto& m : sent) {
    auto back = page.read();
    ASSERT_TRUE(back.has_value()) << page.error();
    EXPECT_EQ(*back, m);
  }
  // Waits for exactly one gateway connection with all three messages; comparing its list with sent
  // then shows that none was split or merged.
  ASSERT_TRUE(gw.wait_until([](auto& c) { return c.size() == 1 && c[0].messages.size() == 3; }));
  auto conn = gw.connections()[0];
  EXPECT_EQ(conn.messages, sent) << "each message arrives whole and on its own";
  EXPECT_EQ(conn.target, "/t/sip");
  EXPECT_EQ(conn.header("Authorization"), "Bearer " + gw.token());
  EXPECT_EQ(conn.header("Sec-WebSocket-Protocol"), "sip");
  // Header names are lowercased before the comparison, so the check fixes which seven headers go
  // out whatever their case.
  std::set<std::string> names;
  for (const auto& [name, value] : conn.headers) {
    std::string lower(name);
    std::ranges::transform(lower, lower.begin(), ::tolower);
    names.insert(lower);
  }
  EXPECT_EQ(names, (std::set<std::string>{"host", "upgrade", "connection", "sec-websocket-key",
                                          "sec-websocket-version", "authorization",
                                          "sec-websocket-protocol"}));

  // The page's Close reaches the gateway with its code and reason; a normal end logs nothing.
  page.close(ws::close_reason(ws::close_code::normal, "bye"));
  // close_answered() being false means the relay passed the page's Close to the gateway instead of
  // replying to it itself.
  EXPECT_FALSE(page.close_answered()) << "the relay passes a Close on and answers none";
  ASSERT_TRUE(gw.wait_until([](auto& c) { return c[0].ended; }));
  conn = gw.connections()[0];
  EXPECT_TRUE(conn.close_received);
  EXPECT_EQ(conn.close.code, 1000);
  EXPECT_EQ(conn.close.reason, "bye");
  // Leaves time for a late warning to appear before checking that none was logged.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ended_lines(logs), 0u) << logs.all();
  EXPECT_EQ(logs.all().find(gw.token()), std::string::npos) << "the token is never logged";
}

TEST(SipRelay, SubProtocolAnswerAndAnyPath) {
  FakeGateway gw;
  auto tunnel = start(gw.url(), gw.token());
  struct Case {
    std::optional<std::string> offer;
    std::optional<std::string> answer;
    std::string path;
  };
  // Offers where "sip" sits in a list or is padded by spaces are answered "sip"; "SIP" and "sips"
  // get no protocol back, yet the relay still works, and any request path is accepted.
  const Case cases[] = {{"sip", "sip", "/"},         {"other, sip", "sip", "/"},
                        {" sip ", "sip", "/ws"},     {"SIP", std::nullopt, "/"},
                        {"sips", std::nullopt, "/"}, {std::nullopt, std::nullopt, "/any/path?x=1"}};
  for (const auto& c : cases) {
    PageWebSocket page(tunnel->sip_port(), c.offer, c.path);
    EXPECT_EQ(page.answered_protocol(), c.answer) << c.offer.value_or("(none)");
    page.send({false, "ping"});
    auto back = page.read();
    ASSERT_TRUE(back.has_value()) << c.offer.value_or("(none)") << ": " << page.error();
    EXPECT_EQ(back->payload, "ping");
  }
}

TEST(SipRelay, GatewayCloseReachesThePage) {
  LogCapture logs;
  FakeGateway::Options options;
  // With echo off, the gateway sends only what the test tells it to, so the page's first message
  // must be the NOTIFY.
  options.echo = false;
  FakeGateway gw(options);
  auto tunnel = start(gw.url(), gw.token());
  PageWebSocket page(tunnel->sip_port());
  // Status 101 means the gateway finished the upgrade; gw.send and gw.close address its connection
  // by index, here 0.
  ASSERT_TRUE(gw.wait_until([](auto& c) { return c.size() == 1 && c[0].status == 101; }));
  gw.send(0, {false, "NOTIFY"});
  auto notify = page.read();
  ASSERT_TRUE(notify.has_value()) << page.error();
  EXPECT_EQ(notify->payload, "NOTIFY");

  // 4000 lies in the range that applications may use, so it reaches the page with its reason
  // unchanged.
  gw.close(0, ws::close_reason(static_cast<ws::close_code>(4000), "gone"));
  EXPECT_FALSE(page.read().has_value());
  EXPECT_TRUE(page.close_received());
  EXPECT_EQ(page.close_reason().code, 4000);
  EXPECT_EQ(page.close_reason().reason, "gone");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ended_lines(logs), 0u) << logs.all();
}

TEST(SipRelay, FailuresEndTheRelayWithOneWarning) {
  LogCapture logs;
  FakeGateway::Options options;
  options.token = "the-right-token";
  // logs is shared by the four blocks below, each one failure, so the expected count of ended
  // lines grows by one per block, from 1 to 4.
  FakeGateway gw(options);

  {
    // A refused token: the page's WebSocket, already open, is closed without a Close frame.
    auto tunnel = start(gw.url(), "a-wrong-token");
    PageWebSocket page(tunnel->sip_port());
    // The page gets no message and no Close: the relay drops the TCP connection.
    EXPECT_FALSE(page.read().has_value());
    EXPECT_FALSE(page.close_received());
    ASSERT_TRUE(eventually([&] { return ended_lines(logs) == 1; })) << logs.all();
    EXPECT_EQ(logs.matching({"tunnel connection ended: ", "401"}).size(), 1u) << logs.all();
    // The refused attempt is still recorded by the gateway, with the 401 it answered.
    EXPECT_EQ(gw.connections().at(0).status, 401);
  }
  {
    // The gateway is down.
    auto tunnel = start(
        "ws://127.0.0.1:" + std::to_string(quellion::testing::unused_loopback_port()), gw.token());
    // unused_loopback_port gives a port that nothing listens on, so the relay's connect is
    // refused.
    PageWebSocket page(tunnel->sip_port());
    EXPECT_FALSE(page.read().has_value());
    ASSERT_TRUE(eventually([&] { return ended_lines(logs) == 2; })) << logs.all();
    EXPECT_EQ(logs.matching({"tunnel connection ended: ", "refused"}).size(), 1u) << logs.all();
  }
  {
    // An opening request without Sec-WebSocket-Key gets no answer at all.
    auto tunnel = start(gw.url(), gw.token());
    PageTcp raw(tunnel->sip_port());
    raw.write(
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\n\r\n");
    // An empty string from read_exactly(1) means the relay closed without sending a single byte,
    // not even an HTTP error.
    EXPECT_EQ(raw.read_exactly(1), "");
    ASSERT_TRUE(eventually([&] { return ended_lines(logs) == 3; })) << logs.all();
  }
  {
    // A frame over 16 MiB from the page ends the relay before anything reaches the gateway.
    auto tunnel = start(gw.url(), gw.token());
    // Counted first, because the gateway already holds the connections of the blocks above.
    auto before = count(gw);
    PageWebSocket page(tunnel->sip_port());
    // (16u << 20) + 1 is 16,777,217 bytes, one byte over 16 MiB, sent as a single binary frame.
    page.send({true, std::string((16u << 20) + 1, 'x')});
    EXPECT_FALSE(page.read().has_value());
    ASSERT_TRUE(eventually([&] { return ended_lines(logs) == 4; })) << logs.all();
    ASSERT_TRUE(gw.wait_until([&](auto& c) { return c.size() == before + 1 && c.back().ended; }));
    // The gateway connection was opened, but nothing of the oversized frame reached it.
    EXPECT_TRUE(gw.connections().back().messages.empty());
  }
  for (const char* secret : {"a-wrong-token", "the-right-token"})
    EXPECT_EQ(logs.all().find(secret), std::string::npos) << "the token is never logged";
}

TEST(SipRelay, MessagesOverOneFrameButUnderTheMessageLimitPass) {
  FakeGateway::Options options;
  options.echo = false;
  FakeGateway gw(options);
  auto tunnel = start(gw.url(), gw.token());
  // fragment_bytes of 1 MiB makes the page split its message into 1 MiB frames, each far below the
  // 16 MiB frame limit tested above.
  PageWebSocket page(tunnel->sip_port(), "sip", "/", "127.0.0.1", /*fragment_bytes=*/1u << 20);
  // 17 MiB in total, more than one frame may carry, so this passes only because the limit on a
  // whole message is higher than the limit on a frame.
  std::string big((17u << 20), 'm');
  // 17 MiB through the relay can take long on a starved machine: only a hang fails.
  page.send({true, big}, std::chrono::minutes(2));
  // The gateway must receive a single message carrying all 17 MiB: the relay puts the frames back
  // together into one message.
  ASSERT_TRUE(gw.wait_until([](auto& c) { return c.size() == 1 && !c[0].messages.empty(); }));
  EXPECT_EQ(gw.connections()[0].messages[0].payload.size(), big.size());
}

TEST(TurnRelay, BytesTravelAsBinaryMessages) {
  LogCapture logs;
  FakeGateway gw;
  auto tunnel = start(gw.url(), gw.token());
  PageTcp page(tunnel->turn_port());
  std::string data(40000, '\0');
  // A byte pattern that changes along the 40000 bytes, so a chunk that went missing, was repeated
  // or was reordered changes the echo.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 256);
  // The TURN relay expects a STUN message first, so the first 20 bytes are replaced by a STUN
  // header.
  data.replace(0, 20, stun_header());
  page.write(data);
  EXPECT_EQ(page.read_exactly(data.size()), data);

  auto conn = gw.connections().at(0);
  EXPECT_EQ(conn.target, "/t/turn");
  EXPECT_EQ(conn.header("Authorization"), "Bearer " + gw.token());
  EXPECT_FALSE(conn.header("Sec-WebSocket-Protocol").has_value());
  std::string joined;
  for (const auto& m : conn.messages) {
    EXPECT_TRUE(m.binary);
    // Each binary message holds at most 16384 bytes, so 40000 bytes take at least three messages,
    // and their concatenation must equal the data.
    EXPECT_LE(m.payload.size(), 16384u);
    joined += m.payload;
  }
  EXPECT_EQ(joined, data);

  // The client's end of stream becomes a Close without code; the client then reads its end.
  page.shutdown_send();
  // The page's half-close reaches the gateway as a Close without a status code, and the page then
  // reads the end of its own stream.
  ASSERT_TRUE(gw.wait_until([](auto& c) { return c[0].close_received; }));
  EXPECT_EQ(gw.connections()[0].close.code, ws::close_code::none);
  EXPECT_TRUE(page.reads_end_of_stream());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ended_lines(logs), 0u) << logs.all();
}

TEST(TurnRelay, TextFromTheGatewayIsDroppedAndItsCloseEndsTheRelay) {
  FakeGateway::Options options;
  options.echo = false;
  FakeGateway gw(options);
  auto tunnel = start(gw.url(), gw.token());
  PageTcp page(tunnel->turn_port());
  page.write(stun_header());
  ASSERT_TRUE(gw.wait_until([](auto& c) { return c.size() == 1 && c[0].status == 101; }));
  // The text message is dropped, so the first four bytes the page reads come from the binary one.
  gw.send(0, {false, "text is not relayed"});
  gw.send(0, {true, "data"});
  EXPECT_EQ(page.read_exactly(4), "data");
  // A Close from the gateway ends the page's TCP stream.
  gw.close(0, ws::close_reason(ws::close_code::normal));
  EXPECT_TRUE(page.reads_end_of_stream());
}

TEST(Tunnel, RetargetAffectsOnlyLaterConnections) {
  FakeGateway::Options a_options, b_options;
  a_options.token = "token-a";
  b_options.token = "token-b";
  FakeGateway a(a_options), b(b_options);
  auto tunnel = start(a.url(), "token-a");
  PageWebSocket before(tunnel->sip_port());
  before.send({false, "1"});
  ASSERT_TRUE(before.read().has_value());

  // The running relay keeps its connection to gateway A; only pages accepted later go to B.
  retarget_tunnel(*tunnel, b.url(), "token-b");
  EXPECT_EQ(tunnel->target().gateway_url, b.url());
  before.send({false, "2"});
  auto echo = before.read();
  ASSERT_TRUE(echo.has_value()) << before.error();
  EXPECT_EQ(echo->payload, "2");

  PageWebSocket after(tunnel->sip_port());
  after.send({false, "3"});
  ASSERT_TRUE(after.read().has_value()) << after.error();
  EXPECT_EQ(a.connections().size(), 1u);
  // The page from before the retarget sent "1" and "2", both to A; B's only connection comes from
  // the later page and carries token B.
  EXPECT_EQ(a.connections()[0].messages.size(), 2u) << "the old connection stays on gateway A";
  ASSERT_EQ(b.connections().size(), 1u);
  EXPECT_EQ(b.connections()[0].header("Authorization"), "Bearer token-b");
}

TEST(Tunnel, ListenersOnLoopbackAcceptTheWholeBlock) {
  FakeGateway gw;
  auto tunnel = start(gw.url(), gw.token());
  EXPECT_NE(tunnel->sip_port(), tunnel->turn_port());
  PageWebSocket page(tunnel->sip_port(), "sip", "/", "127.0.0.2");
  page.send({false, "from 127.0.0.2"});
  auto back = page.read();
  ASSERT_TRUE(back.has_value()) << page.error();
  EXPECT_EQ(back->payload, "from 127.0.0.2");
}

TEST(Tunnel, StopClosesListenersButRunningRelaysGoOn) {
  FakeGateway gw;
  auto tunnel = start(gw.url(), gw.token());
  auto sip_port = tunnel->sip_port(), turn_port = tunnel->turn_port();
  PageWebSocket page(sip_port);
  PageTcp media(turn_port);
  media.write(stun_header());
  ASSERT_EQ(media.read_exactly(20), stun_header());

  // Dropping the only handle stops the tunnel: both ports refuse new connections soon after.
  tunnel.reset();
  EXPECT_TRUE(eventually([&] { return connection_refused(sip_port); }));
  EXPECT_TRUE(eventually([&] { return connection_refused(turn_port); }));

  // The relays opened before the stop still carry WebSocket messages and TURN bytes.
  page.send({false, "still here"});
  auto back = page.read();
  ASSERT_TRUE(back.has_value()) << page.error();
  EXPECT_EQ(back->payload, "still here");
  media.write("def");
  EXPECT_EQ(media.read_exactly(3), "def");
}

TEST(GatewayConnection, RefusedBeforeAnyNetworkActivity) {
  FakeGateway gw;
  const std::string port = std::to_string(gw.port());
  struct Case {
    const char* what;
    TunnelTarget target;
    const char* error_part;
  };
  // Each case must fail with an error containing error_part, and the gateway must count no
  // connection at the end.
  const Case cases[] = {
      {"empty address", {"", "t"}, "URL"},
      {"line break in the token", {gw.url(), "abc\r\nX-Injected: 1"}, "header value"},
      {"https scheme", {"https://127.0.0.1:" + port, gw.token()}, "scheme"},
      // The token would travel in the clear; each of these would reach the gateway if tried.
      {"plain ws to 0.0.0.0", {"ws://0.0.0.0:" + port, gw.token()}, "must use wss"},
      {"plain ws to a mapped address",
       {"ws://[::ffff:127.0.0.1]:" + port, gw.token()},
       "must use wss"},
      {"plain ws to localhost.", {"ws://localhost.:" + port, gw.token()}, "must use wss"},
  };
  for (const auto& c : cases) {
    auto result = connect(c.target, "/t/sip", "sip");
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_NE(result.error().find(c.error_part), std::string::npos)
        << c.what << ": " << result.error();
    // The rejection never repeats the injected header text.
    EXPECT_EQ(result.error().find("X-Injected"), std::string::npos);
  }
  // None of the six cases opened a connection to the gateway.
  EXPECT_EQ(count(gw), 0u);
}

TEST(GatewayConnection, RequestTargetTokenAndAnswerChecks) {
  {
    // A path prefix stays in front of the relay's path; a token with non-ASCII bytes goes as is.
    FakeGateway::Options options;
    // The UTF-8 bytes of a non-ASCII letter, passed unaltered as the token.
    options.token = "t\xc3\xb6k";
    FakeGateway gw(options);
    // The URL's path /edge, with extra trailing slashes, goes in front of the relay's path and the
    // slashes collapse: the target becomes /edge/t/turn.
    auto result = connect({gw.url() + "/edge//", options.token}, "/t/turn", std::nullopt);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(gw.connections().at(0).target, "/edge/t/turn");
  }
  struct Case {
    const char* what;
    std::optional<std::string> sip_answer;
    std::optional<std::string> turn_answer;
    const char* path;
    std::optional<std::string> protocol;
    bool ok;
  };
  // The SIP path needs an answer of exactly "sip", case included; the TURN path needs no protocol
  // answered at all.
  const Case cases[] = {
      {"sip answered sip", "sip", std::nullopt, "/t/sip", "sip", true},
      {"sip answered SIP", "SIP", std::nullopt, "/t/sip", "sip", false},
      {"sip answered nothing", std::nullopt, std::nullopt, "/t/sip", "sip", false},
      {"turn answered a protocol", "sip", "sip", "/t/turn", std::nullopt, false},
      {"turn answered nothing", "sip", std::nullopt, "/t/turn", std::nullopt, true},
  };
  for (const auto& c : cases) {
    FakeGateway::Options options;
    options.sip_protocol = c.sip_answer;
    options.turn_protocol = c.turn_answer;
    FakeGateway gw(options);
    auto result = connect({gw.url(), gw.token()}, c.path, c.protocol);
    EXPECT_EQ(result.has_value(), c.ok) << c.what << (result ? "" : ": " + result.error());
  }
  // Plain ws to a loopback host is fine: the test gateway, or a local one.
  for (const std::string host : {"127.0.0.1", "localhost", "LOCALHOST"}) {
    // A fresh gateway for each host; the loopback names are matched without regard to case.
    FakeGateway gw;
    auto result =
        connect({"ws://" + host + ":" + std::to_string(gw.port()), gw.token()}, "/t/sip", "sip");
    EXPECT_TRUE(result.has_value()) << host << ": " << (result ? "" : result.error());
  }
  {
    FakeGateway gw;
    auto result = connect({gw.url(), "not-it"}, "/t/sip", "sip");
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("401"), std::string::npos) << result.error();
    // A single connection: a refused token is not tried again.
    EXPECT_EQ(count(gw), 1u) << "nothing else is tried";
  }
}

TEST(GatewayConnection, TlsTrustsBuiltInRootsAndTheGivenOne) {
  quellion::testing::TempDir dir;
  auto pki = quellion::testing::make_test_pki(dir.path(), "Relay Test CA");
  FakeGateway::Options options;
  options.tls = pki;
  FakeGateway gw(options);
  ASSERT_TRUE(gw.url().starts_with("wss://"));

  // Without the test CA, the gateway's certificate fails verification, since only the built-in
  // roots are trusted.
  auto untrusted = connect({gw.url(), gw.token()}, "/t/sip", "sip");
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_NE(untrusted.error().find("certificate verify failed"), std::string::npos)
      << untrusted.error();

  GatewayOptions trusted;
  // The CA's PEM text is added to the roots this connection trusts.
  trusted.extra_root_pem = pki.ca_pem;
  auto ok = connect({gw.url(), gw.token()}, "/t/sip", "sip", trusted);
  ASSERT_TRUE(ok.has_value()) << ok.error();

  // The whole relay over TLS.
  auto tunnel = start_tunnel(gw.url(), gw.token(), trusted);
  ASSERT_TRUE(tunnel.has_value());
  PageWebSocket page((*tunnel)->sip_port());
  page.send({false, "over tls"});
  auto back = page.read();
  ASSERT_TRUE(back.has_value()) << page.error();
  EXPECT_EQ(back->payload, "over tls");
}

// One root of the built-in list is trusted only for names under ".tr"; a fixture root marked the
// same way serves a gateway named under ".tr" and refuses one named elsewhere, with every
// configuration the gateway connection makes. The gateway is reached at 127.0.0.1 under the name.
TEST(GatewayConnection, ARestrictedRootServesOnlyNamesUnderItsSuffix) {
  quellion::testing::TempDir dir;
  struct Case {
    std::string host;
    bool restricted;
    bool accepted;
  };
  // The two .tr names pass even in mixed case; a name elsewhere fails, and so does one that holds
  // "tr" but does not end in ".tr"; without the restriction the same CA serves any name.
  const Case cases[] = {
      {"gateway.example.tr", true, true},   {"GATEWAY.example.Tr", true, true},
      {"gateway.example.com", true, false}, {"tr.example.com", true, false},
      {"gateway.example.com", false, true},
  };
  // Each case gets its own numbered folder, so the certificates of different cases do not
  // overwrite each other.
  int n = 0;
  for (const auto& c : cases) {
    const std::string what = c.host + (c.restricted ? ", restricted" : "");
    auto pki = quellion::testing::make_test_pki(dir.path() / std::to_string(n++),
                                                "Restricted Gateway Root", "DNS:" + c.host);
    FakeGateway::Options gateway_options;
    gateway_options.tls = pki;
    FakeGateway gw(gateway_options);
    GatewayOptions options;
    options.extra_root_pem = pki.ca_pem;
    if (c.restricted) options.extra_root_suffix = ".tr";
    options.host_addresses[c.host] = "127.0.0.1";
    // rfind finds the port's colon, so port is ":" followed by the number, ready to append to the
    // host.
    const std::string port = gw.url().substr(gw.url().rfind(':'));
    auto result = connect({"wss://" + c.host + port, gw.token()}, "/t/sip", "sip", options);
    if (c.accepted) {
      ASSERT_TRUE(result.has_value()) << what << ": " << result.error();
    } else {
      ASSERT_FALSE(result.has_value()) << what;
      EXPECT_NE(result.error().find("certificate verify failed"), std::string::npos)
          << what << ": " << result.error();
      // Verification fails during the TLS handshake, before any HTTP request, so the gateway
      // records no request target.
      for (const auto& connection : gw.connections())
        EXPECT_TRUE(connection.target.empty()) << what << ": no opening request is sent";
    }
  }
}

// Parsing the built-in roots takes some 30 ms: done once, before any relay opens, and never
// again on the relay threads, where it would stall the calls already relayed there.
TEST(GatewayConnection, WssConnectionsShareOneTlsConfigurationMadeBeforeAnyRelay) {
  quellion::testing::TempDir dir;
  auto pki = quellion::testing::make_test_pki(dir.path(), "Shared Context CA");
  FakeGateway::Options options;
  options.tls = pki;
  FakeGateway gw(options);
  GatewayOptions trusted;
  trusted.extra_root_pem = pki.ca_pem;
  // The OpenSSL context behind a connection's TLS stream, compared by address.
  const auto ssl_ctx = [](const GatewayResult& c) {
    return SSL_get_SSL_CTX((*c)->stream().tls()->native_handle());
  };

  auto tunnel = start_tunnel(gw.url(), gw.token(), trusted);
  ASSERT_TRUE(tunnel.has_value()) << tunnel.error();
  // Asked for a context with the same options, it returns the one the tunnel already prepared, as
  // the address check below shows.
  auto prepared = gateway_tls_context(trusted);
  ASSERT_TRUE(prepared.has_value()) << prepared.error();

  auto a = connect({gw.url(), gw.token()}, "/t/sip", "sip", trusted);
  auto b = connect({gw.url(), gw.token()}, "/t/turn", std::nullopt, trusted);
  ASSERT_TRUE(a.has_value()) << a.error();
  ASSERT_TRUE(b.has_value()) << b.error();
  // Both connections made with the same options use a single SSL_CTX.
  EXPECT_EQ(ssl_ctx(a), ssl_ctx(b)) << "one configuration for both connections";
  EXPECT_EQ(ssl_ctx(a), (*prepared)->native_handle()) << "the one the tunnel prepared";

  // Each relay's gateway connection holds that same configuration, none of its own.
  const auto holders = prepared->use_count();
  // Each page is kept in the vector, so its relay stays alive while the reference count is
  // checked.
  std::vector<std::unique_ptr<PageWebSocket>> pages;
  for (int i = 0; i < 3; ++i) {
    pages.push_back(std::make_unique<PageWebSocket>((*tunnel)->sip_port()));
    pages.back()->send({false, "over tls"});
    auto back = pages.back()->read();
    ASSERT_TRUE(back.has_value()) << pages.back()->error();
  }
  // Each of the three relays adds exactly one reference to the prepared context, so none built a
  // context of its own.
  EXPECT_EQ(prepared->use_count(), holders + 3);
}

namespace {

// A tunnel-mode profile for pbx.example with a STUN server, a TURNS server with credentials and a
// TURN server without; gateway is the tunnel's URL or none.
NetworkProfile tunnel_profile(std::optional<std::string> gateway) {
  return NetworkProfile{NetworkMode::tunnel,
                        "pbx.example",
                        "wss://pbx.example/ws",
                        {IceServer{{"stun:s.example:3478"}, std::nullopt, std::nullopt},
                         IceServer{{"turns:t.example:5349"}, "u", "c"},
                         IceServer{{"turn:t2.example:3478"}, std::nullopt, std::nullopt}},
                        std::move(gateway),
                        false};
}

std::uint16_t port_of(const std::string& wss_url) {
  return static_cast<std::uint16_t>(std::stoi(wss_url.substr(wss_url.rfind(':') + 1)));
}

}  // namespace

TEST(TunnelController, StartsOnceRetargetsOnlyWhatRunsAndStops) {
  TunnelController tunnel;
  // With nothing running, retarget returns false and starts no relays.
  EXPECT_FALSE(tunnel.retarget({"ws://127.0.0.1:9/", "t0"})) << "nothing runs to retarget";
  EXPECT_FALSE(tunnel.ports()) << "a retarget starts nothing";

  auto first = tunnel.run({"ws://127.0.0.1:9/a", "t1"});
  ASSERT_TRUE(first.has_value()) << first.error();
  auto second = tunnel.run({"ws://127.0.0.1:9/b", "t2"});
  ASSERT_TRUE(second.has_value()) << second.error();
  // A second run keeps the running relays and their ports and only updates the target.
  EXPECT_EQ(*second, *first) << "the running relays keep their ports";
  EXPECT_EQ(tunnel.target()->gateway_url, "ws://127.0.0.1:9/b");
  EXPECT_TRUE(tunnel.retarget({"ws://127.0.0.1:9/c", "t3"}));
  EXPECT_EQ(tunnel.target()->token, "t3");

  tunnel.stop();
  EXPECT_FALSE(tunnel.ports());
  EXPECT_TRUE(eventually([&] { return connection_refused(first->sip); }));
  EXPECT_TRUE(eventually([&] { return connection_refused(first->turn); }));
  // A second stop is harmless, and after it retarget again has nothing to change.
  tunnel.stop();
  EXPECT_FALSE(tunnel.retarget({"ws://127.0.0.1:9/d", "t4"}));
}

TEST(NetworkConfigTunnel, StartsReusesRetargetsAndStopsTheRelays) {
  LogCapture logs;
  FakeGateway::Options a_options, b_options;
  a_options.token = "token-a";
  b_options.token = "token-b";
  FakeGateway a(a_options), b(b_options);
  auto provisioning = std::make_shared<Provisioning>("/nonexistent/account.json", nullptr);
  auto tunnel = std::make_shared<TunnelController>();

  provisioning->set_provisioned(tunnel_profile(a.url()), "token-a");
  auto first = network_config_reply(provisioning, tunnel);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(tunnel->ports());
  const auto sip_port = tunnel->ports()->sip, turn_port = tunnel->ports()->turn;
  // The reply points the page at the local relays: wss_url is plain ws to the SIP relay's port,
  // the ICE list holds one TURN-over-TCP entry at the TURN relay's port with the credentials of
  // the profile's TURNS server, and relay_only is true.
  EXPECT_EQ(*first,
            (Json{{"mode", "tunnel"},
                  {"sip_domain", "pbx.example"},
                  {"wss_url", "ws://127.0.0.1:" + std::to_string(sip_port)},
                  {"ice_servers",
                   Json::array({Json{
                       {"urls", {"turn:127.0.0.1:" + std::to_string(turn_port) + "?transport=tcp"}},
                       {"username", "u"},
                       {"credential", "c"}}})},
                  {"relay_only", true}}));
  // Exactly one INFO line announces the listeners, and it carries both ports.
  auto listening = logs.matching({" INFO", "quellion_lib::tunnel", "tunnel relays listening"});
  ASSERT_EQ(listening.size(), 1u) << logs.all();
  EXPECT_NE(listening[0].find(" sip_port=" + std::to_string(sip_port)), std::string::npos);
  EXPECT_NE(listening[0].find(" turn_port=" + std::to_string(turn_port)), std::string::npos);

  // The page uses the reply's address: it reaches gateway A with token A.
  PageWebSocket on_a(port_of((*first)["wss_url"]));
  on_a.send({false, "REGISTER"});
  ASSERT_TRUE(on_a.read().has_value()) << on_a.error();

  // Same profile again: same ports, nothing logged. A new gateway and token: same ports, and
  // only connections accepted afterwards use them.
  ASSERT_TRUE(network_config_reply(provisioning, tunnel).has_value());
  // Only the gateway and token change; the reply stays the same and no second listening line is
  // logged.
  provisioning->set_provisioned(tunnel_profile(b.url()), "token-b");
  auto third = network_config_reply(provisioning, tunnel);
  ASSERT_TRUE(third.has_value()) << third.error();
  EXPECT_EQ((*third)["wss_url"], (*first)["wss_url"]);
  EXPECT_EQ((*third)["ice_servers"], (*first)["ice_servers"]);
  EXPECT_EQ(logs.matching({"tunnel relays listening"}).size(), 1u);
  PageWebSocket on_b(sip_port);
  on_b.send({false, "REGISTER"});
  ASSERT_TRUE(on_b.read().has_value()) << on_b.error();
  on_a.send({false, "OPTIONS"});
  ASSERT_TRUE(on_a.read().has_value()) << on_a.error();
  // A and B each hold one connection: on_a kept its connection to A after the retarget, and on_b
  // went to B.
  EXPECT_EQ(a.connections().size(), 1u);
  EXPECT_EQ(b.connections().size(), 1u);

  // The gateway removed from the profile: refused, and the relays run on with their target.
  provisioning->set_provisioned(tunnel_profile(std::nullopt), "token-b");
  // Without a gateway the reply is an error, and the relays keep running with their last target.
  auto no_gateway = network_config_reply(provisioning, tunnel);
  ASSERT_FALSE(no_gateway.has_value());
  EXPECT_EQ(no_gateway.error(), kNoGatewayError);
  ASSERT_TRUE(tunnel->ports());
  EXPECT_EQ(tunnel->ports()->sip, sip_port);
  EXPECT_EQ(tunnel->target()->gateway_url, b.url());

  // Direct mode stops the relays; tunnel mode again starts new ones.
  auto direct = tunnel_profile(b.url());
  direct.mode = NetworkMode::direct;
  provisioning->set_provisioned(direct, "token-b");
  // In direct mode the reply carries the profile's own wss_url, and the relays' listeners close.
  auto direct_reply = network_config_reply(provisioning, tunnel);
  ASSERT_TRUE(direct_reply.has_value());
  EXPECT_EQ((*direct_reply)["wss_url"], "wss://pbx.example/ws");
  EXPECT_FALSE(tunnel->ports());
  EXPECT_TRUE(eventually([&] { return connection_refused(sip_port); }));
  EXPECT_TRUE(eventually([&] { return connection_refused(turn_port); }));
  on_b.send({false, "still relayed"});
  // on_b's relay keeps running after its listener is gone.
  ASSERT_TRUE(on_b.read().has_value()) << "a relayed connection outlives the tunnel";

  provisioning->set_provisioned(tunnel_profile(b.url()), "token-b");
  auto again = network_config_reply(provisioning, tunnel);
  ASSERT_TRUE(again.has_value()) << again.error();
  // Tunnel mode again starts new listeners, so a second listening line appears, and the page must
  // use the new reply's port.
  EXPECT_EQ(logs.matching({"tunnel relays listening"}).size(), 2u);
  PageWebSocket on_new(port_of((*again)["wss_url"]));
  on_new.send({false, "REGISTER"});
  ASSERT_TRUE(on_new.read().has_value()) << on_new.error();
  // "token-" begins both tokens, so neither appears anywhere in the log.
  EXPECT_EQ(logs.all().find("token-"), std::string::npos) << "the token is never logged";
}

// ---- closing, ownership and limits ----

namespace {

// A Close frame as the page (masked) or the gateway (unmasked) would put it on the wire.
std::string close_frame(std::string body, bool masked) {
  // 0x88 is a final frame with the Close opcode; the second byte holds the mask bit and a 7-bit
  // length, so a body here must stay under 126 bytes.
  std::string f = {static_cast<char>(0x88),
                   static_cast<char>((masked ? 0x80 : 0) | static_cast<int>(body.size()))};
  if (masked) {
    // A fixed key is enough; the body is XORed with it byte by byte, as a frame from a client must
    // be masked.
    const char key[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(key, 4);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(body[i] ^ key[i % 4]);
  }
  return f + body;
}

// The status code comes first in two bytes, high byte first, then the reason: close_body(1000,
// "done") gives 0x03 0xE8 followed by "done".
std::string close_body(std::uint16_t code, std::string_view reason = "") {
  std::string b = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  return b.append(reason);
}

// Copies a Beast reason string so it compares with std::string.
std::string text(const ws::reason_string& reason) {
  return std::string(reason.data(), reason.size());
}

// Short enough for the cases that wait for it; long enough that a page that speaks at once is
// heard within it even when a loaded machine holds the relay thread back for a while.
GatewayOptions short_limits() {
  // Two seconds bound the page's opening step and the gateway's answer in the timeout cases.
  GatewayOptions options;
  options.time_limit = std::chrono::seconds(2);
  return options;
}

// Like start above, with gateway options such as a shorter time limit.
std::shared_ptr<Tunnel> start(const std::string& url, const std::string& token,
                              GatewayOptions options) {
  auto tunnel = start_tunnel(url, token, std::move(options));
  if (!tunnel) throw std::runtime_error(tunnel.error());
  return *tunnel;
}

}  // namespace

TEST(SipRelay, APageCloseEndsTheRelayAtOnceWithoutAnAnswer) {
  struct Case {
    const char* what;
    bool gateway_reads;
  };
  for (const auto& c : {Case{"gateway answers Closes", true},
                        Case{"gateway never reads, so never answers", false}}) {
    LogCapture logs;
    FakeGateway::Options options;
    // stall_reads makes the gateway never read, so it cannot answer a Close.
    options.stall_reads = !c.gateway_reads;
    FakeGateway gw(options);
    auto tunnel = start(gw.url(), gw.token());
    PageWebSocket page(tunnel->sip_port());
    // Waits for the upgrade, so the page's Close reaches an open gateway connection.
    ASSERT_TRUE(gw.wait_until([](auto& all) { return all.size() == 1 && all[0].status == 101; }));

    page.close(ws::close_reason(ws::close_code::going_away, "bye"));
    // In both cases the relay closes the page's connection right after passing the Close on.
    EXPECT_FALSE(page.close_answered()) << c.what;
    // The page's wait for an answer ends because the relay closed the connection, not because
    // the page gave up waiting (its own bound): the relay did not wait for the gateway's answer.
    EXPECT_NE(page.error(),
              boost::system::error_code(boost::asio::error::operation_aborted).message())
        << c.what;
    if (c.gateway_reads) {
      ASSERT_TRUE(gw.wait_until([](auto& all) { return all[0].close_received; })) << c.what;
      EXPECT_EQ(gw.connections()[0].close.code, ws::close_code::going_away);
      EXPECT_EQ(text(gw.connections()[0].close.reason), "bye");
    }
    EXPECT_EQ(ended_lines(logs), 0u) << c.what << ": " << logs.all();
  }
}

TEST(SipRelay, CloseCodesThatMayNotTravelArriveAs1002) {
  struct Case {
    bool from_page;
    std::string body;
    std::uint16_t code;
    std::string reason;
  };
  const std::string violation = "Protocol violation";
  // The first nine gateway cases carry codes WebSocket reserves or leaves undefined, a one-byte
  // body and a reason that is not valid UTF-8; each arrives as 1002 with "Protocol violation".
  // Valid codes pass with their reason, and a Close from the page is checked the same way.
  const Case cases[] = {
      {false, close_body(1005), 1002, violation},
      {false, close_body(1006, "x"), 1002, violation},
      {false, close_body(1015), 1002, violation},
      {false, close_body(1004), 1002, violation},
      {false, close_body(999), 1002, violation},
      {false, close_body(2999), 1002, violation},
      {false, close_body(5000), 1002, violation},
      {false, std::string(1, '\x03'), 1002, violation},
      {false, close_body(1000, "\xff"), 1002, violation},
      {false, close_body(1000, "done"), 1000, "done"},
      {false, close_body(3000), 3000, ""},
      {false, close_body(4999, "app"), 4999, "app"},
      {true, close_body(1005), 1002, violation},
      {true, close_body(2000, "r"), 1002, violation},
      {true, close_body(1001, "away"), 1001, "away"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    FakeGateway::Options options;
    options.echo = false;
    FakeGateway gw(options);
    auto tunnel = start(gw.url(), gw.token());
    PageWebSocket page(tunnel->sip_port());
    ASSERT_TRUE(gw.wait_until([](auto& all) { return all.size() == 1 && all[0].status == 101; }));
    const std::string what = (c.from_page ? "from the page, code " : "from the gateway, code ") +
                             std::to_string(c.code) + " " + c.reason;
    if (c.from_page) {
      // Written raw on the page's socket, so the page client's own checks cannot stop the invalid
      // frame.
      boost::asio::write(page.socket(), boost::asio::buffer(close_frame(c.body, true)));
      ASSERT_TRUE(gw.wait_until([](auto& all) { return all[0].close_received; })) << what;
      EXPECT_EQ(gw.connections()[0].close.code, c.code) << what;
      EXPECT_EQ(text(gw.connections()[0].close.reason), c.reason) << what;
    } else {
      // send_raw puts the unmasked frame on the wire as it is, without the gateway's own WebSocket
      // writer.
      gw.send_raw(0, close_frame(c.body, false));
      EXPECT_FALSE(page.read().has_value());
      ASSERT_TRUE(page.close_received()) << what << ": " << page.error();
      EXPECT_EQ(page.close_reason().code, c.code) << what;
      EXPECT_EQ(text(page.close_reason().reason), c.reason) << what;
    }
    // Even a rewritten Close counts as a normal end, not a failure.
    EXPECT_EQ(ended_lines(logs), 0u) << what << ": " << logs.all();
  }
}

TEST(SipRelay, AStalledGatewayReadDoesNotStopTrafficToThePage) {
  FakeGateway::Options options;
  options.echo = false;
  options.stall_reads = true;
  FakeGateway gw(options);
  auto tunnel = start(gw.url(), gw.token());
  PageWebSocket page(tunnel->sip_port());
  ASSERT_TRUE(gw.wait_until([](auto& all) { return all.size() == 1 && all[0].status == 101; }));
  // More than the sockets between the relay and the gateway hold: the relay's write to the
  // gateway stays blocked.
  page.send({true, std::string(12u << 20, 'u')});
  // 12 MiB is more than the sockets hold, so the relay's write stays blocked; the test waits until
  // at least 32 KiB sit unread at the gateway.
  ASSERT_TRUE(eventually([&] { return gw.unread_bytes(0) >= 32 * 1024; }));

  // The relay owes the gateway a Pong, which cannot go out yet; messages still reach the page.
  gw.ping(0, "are you there");
  // The Ping owes a Pong that cannot go out behind the blocked write; both NOTIFY messages must
  // still reach the page, so traffic toward the page does not wait on that write.
  for (const char* text : {"NOTIFY 1", "NOTIFY 2"}) gw.send(0, {false, text});
  for (const char* text : {"NOTIFY 1", "NOTIFY 2"}) {
    auto got = page.read();
    ASSERT_TRUE(got.has_value()) << page.error();
    EXPECT_EQ(got->payload, text);
  }
  // Ends the blocked write, so the page's own Close at the end is not held up behind it.
  gw.drop(0);
}

TEST(Relays, RefusedBeforeAnyGatewayConnection) {
  struct Case {
    const char* what;
    RelayKind kind;
    std::string first_bytes;
  };
  // Builds an opening request with the given Origin line and Sec-WebSocket-Key; the default key is
  // accepted, so each SIP case fails only for the part it changes.
  auto opening = [](std::string origin_line, std::string key = "dGhlIHNhbXBsZSBub25jZQ==") {
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
           key + "\r\nSec-WebSocket-Protocol: sip\r\n" + origin_line + "\r\n";
  };
  std::string bad_length = stun_header();
  // Byte 3 is the low byte of the STUN length field; 2 is not a multiple of 4.
  bad_length[3] = 2;
  std::string top_bits = stun_header();
  // Sets one of the first byte's top bits, which a STUN message type keeps at zero.
  top_bits[0] = static_cast<char>(0x40);
  const Case cases[] = {
      {"no Origin", RelayKind::sip, opening("")},
      {"a web page's Origin", RelayKind::sip, opening("Origin: https://evil.example\r\n")},
      {"an Origin that only begins like ours", RelayKind::sip,
       opening("Origin: app://localhost.evil\r\n")},
      {"a key of 15 bytes", RelayKind::sip,
       opening("Origin: app://localhost\r\n", "dGhlIHNhbXBsZSBub25jZQ=")},
      {"a key that is not base64", RelayKind::sip,
       opening("Origin: app://localhost\r\n", "not a key at all")},
      {"an HTTP request on the TURN relay", RelayKind::turn,
       "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n\r\nabcd"},
      {"a STUN-like length that is not a multiple of 4", RelayKind::turn, bad_length},
      {"a message type with its top bits set", RelayKind::turn, top_bits},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    FakeGateway gw;
    auto tunnel = start(gw.url(), gw.token());
    PageTcp raw(c.kind == RelayKind::sip ? tunnel->sip_port() : tunnel->turn_port());
    raw.write(c.first_bytes);
    // Each case is closed without a byte in answer, with one warning and no gateway connection.
    EXPECT_EQ(raw.read_exactly(1), "") << c.what << ": closed without any answer";
    ASSERT_TRUE(eventually([&] { return ended_lines(logs) == 1; })) << c.what << logs.all();
    EXPECT_EQ(count(gw), 0u) << c.what;
  }
}

TEST(Relays, AtMost64OfEachKind) {
  for (RelayKind kind : {RelayKind::sip, RelayKind::turn}) {
    const char* what = kind == RelayKind::sip ? "SIP" : "TURN";
    LogCapture logs;
    FakeGateway gw;
    auto tunnel = start(gw.url(), gw.token());
    const auto port = kind == RelayKind::sip ? tunnel->sip_port() : tunnel->turn_port();
    // Connections that are still in their opening handshake hold a place too.
    std::vector<std::unique_ptr<PageTcp>> held;
    // kMaxRelaysPerKind plain TCP connections that never send anything fill every place, since a
    // connection in its opening step already counts.
    for (int i = 0; i < kMaxRelaysPerKind; ++i) held.push_back(std::make_unique<PageTcp>(port));
    for (int i = 0; i < 2; ++i) {
      PageTcp refused(port);
      EXPECT_TRUE(refused.reads_end_of_stream()) << what << ": over the cap, closed at once";
    }
    // The two refusals together give a single warning line.
    EXPECT_EQ(logs.matching({"WARN", "relays already run"}).size(), 1u) << what << logs.all();

    // A place that frees up is taken again.
    held.pop_back();
    // A freed place may not be free at once, so eventually retries until a new relay works.
    ASSERT_TRUE(eventually([&] {
      if (kind == RelayKind::sip) {
        // The WebSocket page can throw when its handshake is cut off while the relays are still
        // full; that counts as not yet.
        try {
          PageWebSocket page(port);
          page.send({false, "again"});
          return page.read().has_value();
        } catch (const std::exception&) {
          return false;
        }
      }
      PageTcp media(port);
      media.write(stun_header());
      return media.read_exactly(20) == stun_header();
    })) << what;
    held.clear();
  }
}

TEST(Relays, HandshakeAndGatewayConnectHaveATimeLimit) {
  // A gateway that takes the TCP connection and never answers the opening request.
  boost::asio::io_context io;
  // The acceptor listens, but its io_context never runs: the system completes the TCP connection
  // and nothing ever answers.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string silent_url = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  FakeGateway gw;
  struct Case {
    const char* what;
    RelayKind kind;
    bool page_speaks;
    bool silent_gateway;
    const char* error_part;
  };
  // In the first two cases the page stays silent and the relay times out before dialing any
  // gateway; in the last two the silent acceptor never answers the opening request.
  const Case cases[] = {
      {"SIP, no opening request", RelayKind::sip, false, false, "opening handshake took longer"},
      {"TURN, no first bytes", RelayKind::turn, false, false, "no STUN message within"},
      {"SIP, the gateway never answers", RelayKind::sip, true, true, "did not answer within"},
      {"TURN, the gateway never answers", RelayKind::turn, true, true, "did not answer within"},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    auto tunnel = start(c.silent_gateway ? silent_url : gw.url(), gw.token(), short_limits());
    if (c.kind == RelayKind::sip && c.page_speaks) {
      PageWebSocket page(tunnel->sip_port());
      EXPECT_FALSE(page.read().has_value()) << c.what;
    } else {
      PageTcp raw(c.kind == RelayKind::sip ? tunnel->sip_port() : tunnel->turn_port());
      if (c.page_speaks) raw.write(stun_header());
      EXPECT_TRUE(raw.reads_end_of_stream()) << c.what;
    }
    ASSERT_TRUE(eventually([&] { return ended_lines(logs) == 1; })) << c.what << logs.all();
    EXPECT_EQ(logs.matching({"tunnel connection ended: ", c.error_part}).size(), 1u)
        << c.what << logs.all();
  }
  // The page-silent cases never reached gw, and the others went to the silent acceptor.
  EXPECT_EQ(count(gw), 0u);
}

TEST(Relays, OnlyConnectionsOfOurOwnUserAreRelayed) {
  // Our own connection is recognised as ours.
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    boost::asio::ip::tcp::socket client(io), server(io);
    client.connect(listener.local_endpoint());
    listener.accept(server);
    auto local = server.local_endpoint(), peer = server.remote_endpoint();
    // peer_is_own_user takes the connection's local and peer IPv4 address and port; a connection
    // made inside this process belongs to our own user.
    auto own = os::peer_is_own_user({local.address().to_v4().to_bytes(), local.port(),
                                     peer.address().to_v4().to_bytes(), peer.port()});
    ASSERT_TRUE(own.has_value()) << own.error();
    EXPECT_TRUE(*own);
  }
  // Connecting as another user needs root to switch the child's uid.
  if (!quellion::testing::running_as_root())
    GTEST_SKIP() << "needs root to connect as another user";
  for (RelayKind kind : {RelayKind::sip, RelayKind::turn}) {
    LogCapture logs;
    FakeGateway gw;
    auto tunnel = start(gw.url(), gw.token());
    const auto port = kind == RelayKind::sip ? tunnel->sip_port() : tunnel->turn_port();
    const std::string first =
        kind == RelayKind::turn
            ? stun_header()
            : "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
              "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
              "Origin: app://localhost\r\n\r\n";
    // The relay closes the other user's connection without sending a byte.
    EXPECT_EQ(quellion::testing::exchange_as_user(65534, port, first), "")
        << "another user's connection gets no byte back";
    ASSERT_TRUE(eventually([&] { return ended_lines(logs) == 1; })) << logs.all();
    EXPECT_EQ(logs.matching({"tunnel connection ended: ", "another user"}).size(), 1u)
        << logs.all();
    // And it opens no gateway connection for it.
    EXPECT_EQ(count(gw), 0u);
  }
}

namespace {

// Opens relays with live connections and starts an HTTP request, shuts the program down as its
// run ends, and checks that every relay has ended. The test's own servers are gone by the end.
void shut_down_with_relays_open() {
  quellion::testing::TempDir dir;
  auto pki = quellion::testing::make_test_pki(dir.path(), "Shut-down CA");
  FakeGateway::Options options;
  options.tls = pki;
  options.record = false;
  FakeGateway gw(options);
  GatewayOptions trusted;
  trusted.extra_root_pem = pki.ca_pem;
  auto tunnel = start_tunnel(gw.url(), gw.token(), trusted);
  if (!tunnel) fail_child(2, tunnel.error());

  // Relays of both kinds with live connections: each has just carried a message both ways.
  std::vector<std::unique_ptr<PageWebSocket>> sip;
  std::vector<std::unique_ptr<PageTcp>> turn;
  // Six relays of each kind, each shown live by one full round trip before the shut-down.
  for (int i = 0; i < 6; ++i) {
    sip.push_back(std::make_unique<PageWebSocket>((*tunnel)->sip_port()));
    sip.back()->send({false, "OPTIONS sip:pbx.example SIP/2.0\r\n\r\n"});
    // fail_child's codes: 2 for setup, 3 for traffic that did not flow, 4 for a relay that
    // outlived the shut-down.
    if (!sip.back()->read()) fail_child(3, "no echo on a SIP relay: " + sip.back()->error());
    turn.push_back(std::make_unique<PageTcp>((*tunnel)->turn_port()));
    turn.back()->write(stun_header());
    if (turn.back()->read_exactly(20).size() != 20) fail_child(3, "no echo on a TURN relay");
  }
  // And a request of the shared HTTP client under way on the runtime, over TLS.
  TlsTestServer silent(pki, TlsTestServer::Mode::never_answer);
  // The server reads the request and never answers, and the 10-minute total timeout keeps the
  // request open, so only the shut-down can end it.
  HttpClientOptions client_options;
  client_options.total_timeout = std::chrono::minutes(10);
  client_options.extra_root_pem = pki.ca_pem;
  auto client = build_http_client(client_options);
  if (!client) fail_child(2, client.error());
  rt::spawn(send_unawaited(service_request(
                *client, "GET", "https://127.0.0.1:" + std::to_string(silent.port()) + "/v1/x")),
            "request under way");
  // Waits until the server holds the request head, so the request is truly under way when the
  // shut-down starts.
  if (!eventually([&] { return silent.heads().size() == 1; }, std::chrono::minutes(1)))
    fail_child(3, "the request did not reach the server");

  // The program's shut-down, as at the end of its run.
  rt::shutdown();

  // Every relay has ended: each page reads the end of its connection at once (a relay still
  // running would keep it open until the page's read gave up).
  const std::string gave_up =
      boost::system::error_code(boost::asio::error::operation_aborted).message();
  for (auto& page : sip) {
    // A SIP page's read must fail, and not with operation_aborted, which would be the page's own
    // timeout.
    if (page->read() || page->error() == gave_up) fail_child(4, "a SIP relay still runs");
  }
  for (auto& page : turn) {
    // Each TURN page must read the end of its stream.
    if (!page->reads_end_of_stream()) fail_child(4, "a TURN relay still runs");
  }
}

}  // namespace

// The program's shut-down (rt::shutdown(), as at the end of its run) with relays open and an
// HTTP request under way: every thread that runs them has ended before the process tears down
// its statics, the relays' connections are closed, and nothing hangs. In a child process, as
// the runtime stops for good; under ThreadSanitizer a race at exit ends the child with a report
// and another exit code.
TEST(ShutdownDeathTest, EndsEveryRelayBeforeTheProcessTearsDown) {
  // The threadsafe style starts the test program again for the child, so the child begins without
  // the parent's threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Passes only if the child exits with code 0; the empty pattern accepts any stderr.
  EXPECT_EXIT(
      {
        ::alarm(120);  // a shut-down that hangs ends here, and fails the test
        shut_down_with_relays_open();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
