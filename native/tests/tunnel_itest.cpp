// The tunnel against a fake gateway on loopback: relays for the page's SIP WebSocket and its
// TURN byte stream, the gateway connection's request and checks, retargeting, stopping, and
// network_config in tunnel mode.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "lib/runtime.h"
#include "support/eventually.h"
#include "support/fake_gateway.h"
#include "support/fake_service.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/tls_test_server.h"
#include "tunnel/gateway_connection.h"
#include "tunnel/network_config.h"
#include "tunnel/tunnel.h"

using namespace quellion;
using namespace quellion::tunnel;
using Json = nlohmann::json;
using quellion::testing::connection_refused;
using quellion::testing::eventually;
using quellion::testing::FakeGateway;
using quellion::testing::LogCapture;
using quellion::testing::PageTcp;
using quellion::testing::PageWebSocket;
using Message = FakeGateway::Message;
namespace ws = boost::beast::websocket;

namespace {

std::size_t ended_lines(const LogCapture& logs) {
  return logs.matching({"WARN", "quellion_lib::tunnel", "tunnel connection ended: "}).size();
}

std::shared_ptr<Tunnel> start(const std::string& url, const std::string& token) {
  auto tunnel = start_tunnel(url, token);
  if (!tunnel) throw std::runtime_error(tunnel.error());
  return *tunnel;
}

GatewayResult connect(TunnelTarget target, std::string path, std::optional<std::string> protocol,
                      GatewayOptions options = {}) {
  return boost::asio::co_spawn(rt::io(),
                               connect_gateway(std::move(target), std::move(path),
                                               std::move(protocol), std::move(options)),
                               boost::asio::use_future)
      .get();
}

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

  const std::vector<Message> sent = {{false, "REGISTER sip:pbx.example SIP/2.0\r\n\r\n"},
                                     {true, std::string("\x00\x01\xff", 3)},
                                     {false, "OPTIONS sip:pbx.example SIP/2.0\r\n\r\n"}};
  for (const auto& m : sent) page.send(m);
  for (const auto& m : sent) {
    auto back = page.read();
    ASSERT_TRUE(back.has_value()) << page.error();
    EXPECT_EQ(*back, m);
  }
  ASSERT_TRUE(gw.wait_until([](auto& c) { return c.size() == 1 && c[0].messages.size() == 3; }));
  auto conn = gw.connections()[0];
  EXPECT_EQ(conn.messages, sent) << "each message arrives whole and on its own";
  EXPECT_EQ(conn.target, "/t/sip");
  EXPECT_EQ(conn.header("Authorization"), "Bearer " + gw.token());
  EXPECT_EQ(conn.header("Sec-WebSocket-Protocol"), "sip");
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
  ASSERT_TRUE(gw.wait_until([](auto& c) { return c[0].ended; }));
  conn = gw.connections()[0];
  EXPECT_TRUE(conn.close_received);
  EXPECT_EQ(conn.close.code, 1000);
  EXPECT_EQ(conn.close.reason, "bye");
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
  options.echo = false;
  FakeGateway gw(options);
  auto tunnel = start(gw.url(), gw.token());
  PageWebSocket page(tunnel->sip_port());
  ASSERT_TRUE(gw.wait_until([](auto& c) { return c.size() == 1 && c[0].status == 101; }));
  gw.send(0, {false, "NOTIFY"});
  auto notify = page.read();
  ASSERT_TRUE(notify.has_value()) << page.error();
  EXPECT_EQ(notify->payload, "NOTIFY");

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
  FakeGateway gw(options);

  {
    // A refused token: the page's WebSocket, already open, is closed without a Close frame.
    auto tunnel = start(gw.url(), "a-wrong-token");
    PageWebSocket page(tunnel->sip_port());
    EXPECT_FALSE(page.read().has_value());
    EXPECT_FALSE(page.close_received());
    ASSERT_TRUE(eventually([&] { return ended_lines(logs) == 1; })) << logs.all();
    EXPECT_EQ(logs.matching({"tunnel connection ended: ", "401"}).size(), 1u) << logs.all();
    EXPECT_EQ(gw.connections().at(0).status, 401);
  }
  {
    // The gateway is down.
    auto tunnel = start(
        "ws://127.0.0.1:" + std::to_string(quellion::testing::unused_loopback_port()), gw.token());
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
    EXPECT_EQ(raw.read_exactly(1), "");
    ASSERT_TRUE(eventually([&] { return ended_lines(logs) == 3; })) << logs.all();
  }
  {
    // A frame over 16 MiB from the page ends the relay before anything reaches the gateway.
    auto tunnel = start(gw.url(), gw.token());
    auto before = count(gw);
    PageWebSocket page(tunnel->sip_port());
    page.send({true, std::string((16u << 20) + 1, 'x')});
    EXPECT_FALSE(page.read().has_value());
    ASSERT_TRUE(eventually([&] { return ended_lines(logs) == 4; })) << logs.all();
    ASSERT_TRUE(gw.wait_until([&](auto& c) { return c.size() == before + 1 && c.back().ended; }));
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
  PageWebSocket page(tunnel->sip_port(), "sip", "/", "127.0.0.1", /*fragment_bytes=*/1u << 20);
  std::string big((17u << 20), 'm');
  page.send({true, big});
  ASSERT_TRUE(gw.wait_until([](auto& c) { return c.size() == 1 && !c[0].messages.empty(); },
                            std::chrono::seconds(30)));
  EXPECT_EQ(gw.connections()[0].messages[0].payload.size(), big.size());
}

TEST(TurnRelay, BytesTravelAsBinaryMessages) {
  LogCapture logs;
  FakeGateway gw;
  auto tunnel = start(gw.url(), gw.token());
  PageTcp page(tunnel->turn_port());
  std::string data(40000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 256);
  page.write(data);
  EXPECT_EQ(page.read_exactly(data.size()), data);

  auto conn = gw.connections().at(0);
  EXPECT_EQ(conn.target, "/t/turn");
  EXPECT_EQ(conn.header("Authorization"), "Bearer " + gw.token());
  EXPECT_FALSE(conn.header("Sec-WebSocket-Protocol").has_value());
  std::string joined;
  for (const auto& m : conn.messages) {
    EXPECT_TRUE(m.binary);
    EXPECT_LE(m.payload.size(), 16384u);
    joined += m.payload;
  }
  EXPECT_EQ(joined, data);

  // The client's end of stream becomes a Close without code; the client then reads its end.
  page.shutdown_send();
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
  ASSERT_TRUE(gw.wait_until([](auto& c) { return c.size() == 1 && c[0].status == 101; }));
  gw.send(0, {false, "text is not relayed"});
  gw.send(0, {true, "data"});
  EXPECT_EQ(page.read_exactly(4), "data");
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
  media.write("abc");
  ASSERT_EQ(media.read_exactly(3), "abc");

  tunnel.reset();
  EXPECT_TRUE(eventually([&] { return connection_refused(sip_port); }));
  EXPECT_TRUE(eventually([&] { return connection_refused(turn_port); }));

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
  const Case cases[] = {
      {"empty address", {"", "t"}, "URL"},
      {"line break in the token", {gw.url(), "abc\r\nX-Injected: 1"}, "header value"},
      {"https scheme", {"https://127.0.0.1:" + port, gw.token()}, "scheme"},
  };
  for (const auto& c : cases) {
    auto result = connect(c.target, "/t/sip", "sip");
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_NE(result.error().find(c.error_part), std::string::npos)
        << c.what << ": " << result.error();
    EXPECT_EQ(result.error().find("X-Injected"), std::string::npos);
  }
  EXPECT_EQ(count(gw), 0u);
}

TEST(GatewayConnection, RequestTargetTokenAndAnswerChecks) {
  {
    // A path prefix stays in front of the relay's path; a token with non-ASCII bytes goes as is.
    FakeGateway::Options options;
    options.token = "t\xc3\xb6k";
    FakeGateway gw(options);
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
  {
    FakeGateway gw;
    auto result = connect({gw.url(), "not-it"}, "/t/sip", "sip");
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("401"), std::string::npos) << result.error();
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

  auto untrusted = connect({gw.url(), gw.token()}, "/t/sip", "sip");
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_NE(untrusted.error().find("certificate verify failed"), std::string::npos)
      << untrusted.error();

  GatewayOptions trusted;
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

namespace {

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

// The reply as the page receives it.
std::expected<Json, std::string> call(const std::shared_ptr<Provisioning>& p,
                                      const std::shared_ptr<TunnelSlot>& slot) {
  auto config =
      boost::asio::co_spawn(rt::io(), network_config(p, slot), boost::asio::use_future).get();
  if (!config) return std::unexpected(config.error());
  return Json(to_json(*config));
}

std::uint16_t port_of(const std::string& wss_url) {
  return static_cast<std::uint16_t>(std::stoi(wss_url.substr(wss_url.rfind(':') + 1)));
}

}  // namespace

TEST(NetworkConfigTunnel, StartsReusesRetargetsAndStopsTheRelays) {
  LogCapture logs;
  FakeGateway::Options a_options, b_options;
  a_options.token = "token-a";
  b_options.token = "token-b";
  FakeGateway a(a_options), b(b_options);
  auto provisioning = std::make_shared<Provisioning>("/nonexistent/account.json", nullptr);
  auto slot = std::make_shared<TunnelSlot>();

  provisioning->set_provisioned(tunnel_profile(a.url()), "token-a");
  auto first = call(provisioning, slot);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(slot->tunnel);
  const auto sip_port = slot->tunnel->sip_port(), turn_port = slot->tunnel->turn_port();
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
  ASSERT_TRUE(call(provisioning, slot).has_value());
  provisioning->set_provisioned(tunnel_profile(b.url()), "token-b");
  auto third = call(provisioning, slot);
  ASSERT_TRUE(third.has_value()) << third.error();
  EXPECT_EQ((*third)["wss_url"], (*first)["wss_url"]);
  EXPECT_EQ((*third)["ice_servers"], (*first)["ice_servers"]);
  EXPECT_EQ(logs.matching({"tunnel relays listening"}).size(), 1u);
  PageWebSocket on_b(sip_port);
  on_b.send({false, "REGISTER"});
  ASSERT_TRUE(on_b.read().has_value()) << on_b.error();
  on_a.send({false, "OPTIONS"});
  ASSERT_TRUE(on_a.read().has_value()) << on_a.error();
  EXPECT_EQ(a.connections().size(), 1u);
  EXPECT_EQ(b.connections().size(), 1u);

  // The gateway removed from the profile: refused, and the relays run on with their target.
  provisioning->set_provisioned(tunnel_profile(std::nullopt), "token-b");
  auto no_gateway = call(provisioning, slot);
  ASSERT_FALSE(no_gateway.has_value());
  EXPECT_EQ(no_gateway.error(), kNoGatewayError);
  ASSERT_TRUE(slot->tunnel);
  EXPECT_EQ(slot->tunnel->sip_port(), sip_port);
  EXPECT_EQ(slot->tunnel->target().gateway_url, b.url());

  // Direct mode stops the relays; tunnel mode again starts new ones.
  auto direct = tunnel_profile(b.url());
  direct.mode = NetworkMode::direct;
  provisioning->set_provisioned(direct, "token-b");
  auto direct_reply = call(provisioning, slot);
  ASSERT_TRUE(direct_reply.has_value());
  EXPECT_EQ((*direct_reply)["wss_url"], "wss://pbx.example/ws");
  EXPECT_FALSE(slot->tunnel);
  EXPECT_TRUE(eventually([&] { return connection_refused(sip_port); }));
  EXPECT_TRUE(eventually([&] { return connection_refused(turn_port); }));
  on_b.send({false, "still relayed"});
  ASSERT_TRUE(on_b.read().has_value()) << "a relayed connection outlives the tunnel";

  provisioning->set_provisioned(tunnel_profile(b.url()), "token-b");
  auto again = call(provisioning, slot);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(logs.matching({"tunnel relays listening"}).size(), 2u);
  PageWebSocket on_new(port_of((*again)["wss_url"]));
  on_new.send({false, "REGISTER"});
  ASSERT_TRUE(on_new.read().has_value()) << on_new.error();
  EXPECT_EQ(logs.all().find("token-"), std::string::npos) << "the token is never logged";
}
