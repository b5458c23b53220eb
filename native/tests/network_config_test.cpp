// network_config in modes off and direct, its errors, and the pieces tunnel mode builds on.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "lib/runtime.h"
#include "support/log_capture.h"
#include "support/network_config_reply.h"
#include "tunnel/network_config.h"
#include "tunnel/tunnel_controller.h"

using namespace quellion;
using namespace quellion::service;
using namespace quellion::tunnel;
using Json = nlohmann::json;
using quellion::testing::network_config_reply;

namespace {

// The profile has a fixed domain and WebSocket address and no gateway. Tunnel tests set
// gateway_url afterwards.
NetworkProfile profile(NetworkMode mode, std::vector<IceServer> servers = {},
                       bool relay_only = false) {
  return NetworkProfile{
      mode,         "pbx.example", "wss://pbx.example:8089/ws", std::move(servers),
      std::nullopt, relay_only};
}

// Absent username and credential stay empty optionals. As the field-order test shows, the JSON
// output omits them instead of writing null.
IceServer server(std::vector<std::string> urls, std::optional<std::string> user = std::nullopt,
                 std::optional<std::string> cred = std::nullopt) {
  return IceServer{std::move(urls), std::move(user), std::move(cred)};
}

// The STUN entry appended in direct mode when none of the profile's URLs passes is_stun_url.
const Json kDefaultStun = Json{{"urls", {"stun:stun.l.google.com:19302"}}};

}  // namespace

// Each case checks the whole reply. In off mode the servers pass through unchanged, and relay_only
// is false even when the profile sets it. In direct mode the servers keep their order, a TURN
// entry keeps its urls, username and credential, and relay_only comes from the profile. Capital
// STUN:, a bare "stun" and an empty url list all count as not STUN.
TEST(NetworkConfig, OffAndDirectModes) {
  struct Case {
    const char* what;
    NetworkProfile profile;
    Json ice_servers;
    bool relay_only;
  };
  const Case cases[] = {
      {"direct, no servers: the default STUN server alone", profile(NetworkMode::direct),
       Json::array({kDefaultStun}), false},
      {"direct, a stuns: server: nothing added",
       profile(NetworkMode::direct, {server({"stuns:s.example:443"})}),
       Json::parse(R"([{"urls":["stuns:s.example:443"]}])"), false},
      {"direct, STUN: in capitals is not STUN",
       profile(NetworkMode::direct, {server({"STUN:s.example:3478"})}),
       Json::array({Json{{"urls", {"STUN:s.example:3478"}}}, kDefaultStun}), false},
      {"direct, a TURN server kept whole, relay_only passed on",
       profile(NetworkMode::direct, {server({"turn:t:3478", "turns:t:5349"}, "u", "c")}, true),
       Json::parse(R"([{"credential":"c","urls":["turn:t:3478","turns:t:5349"],"username":"u"},
                       {"urls":["stun:stun.l.google.com:19302"]}])"),
       true},
      {"off, relay_only never asked for",
       profile(NetworkMode::off, {server({"stun:s:3478"})}, true),
       Json::parse(R"([{"urls":["stun:s:3478"]}])"), false},
      {"direct, a server without addresses and a short url",
       profile(NetworkMode::direct, {server({}), server({"stun"})}),
       Json::array({Json{{"urls", Json::array()}}, Json{{"urls", {"stun"}}}, kDefaultStun}), false},
  };
  for (const auto& c : cases) {
    // The path cannot exist, so the outcome depends only on what set_provisioned stores.
    auto p = std::make_shared<Provisioning>("/nonexistent/account.json", nullptr);
    p->set_provisioned(c.profile, "token");
    auto reply = network_config_reply(p, std::make_shared<TunnelController>());
    ASSERT_TRUE(reply.has_value()) << c.what << ": " << reply.error();
    Json want{{"mode", c.profile.mode == NetworkMode::off ? "off" : "direct"},
              {"sip_domain", "pbx.example"},
              {"wss_url", "wss://pbx.example:8089/ws"},
              {"ice_servers", c.ice_servers},
              {"relay_only", c.relay_only}};
    // Json equality ignores key order. The next test pins the order by comparing dump() text.
    EXPECT_EQ(*reply, want) << c.what << "\n" << reply->dump();
  }
}

// Compares dumped text, so the key order is part of the expectation: mode, sip_domain, wss_url,
// ice_servers, relay_only, and urls before credential inside a server. A server without a username
// gets no username key at all.
TEST(NetworkConfig, FieldOrderOfTheReplyRecord) {
  auto config =
      direct_config(profile(NetworkMode::direct, {server({"turn:t"}, std::nullopt, "c")}));
  EXPECT_EQ(
      to_json(config).dump(),
      R"({"mode":"direct","sip_domain":"pbx.example","wss_url":"wss://pbx.example:8089/ws",)"
      R"("ice_servers":[{"urls":["turn:t"],"credential":"c"},{"urls":["stun:stun.l.google.com:19302"]}],)"
      R"("relay_only":false})");
}

TEST(NetworkConfig, WithoutProfileOrTokenOneFixedError) {
  struct Case {
    std::optional<NetworkProfile> profile;
    std::optional<std::string> token;
  };
  // A missing profile, a missing token, or both give the same kNotProvisionedError. ports()
  // staying empty shows that no relay was started.
  for (const auto& c : {Case{std::nullopt, "t"}, Case{profile(NetworkMode::direct), std::nullopt},
                        Case{std::nullopt, std::nullopt}}) {
    auto p = std::make_shared<Provisioning>("/nonexistent/account.json", nullptr);
    p->set_provisioned(c.profile, c.token);
    auto tunnel = std::make_shared<TunnelController>();
    auto reply = network_config_reply(p, tunnel);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), kNotProvisionedError);
    EXPECT_FALSE(tunnel->ports()) << "nothing started";
  }
  // An empty token is a token.
  auto p = std::make_shared<Provisioning>("/nonexistent/account.json", nullptr);
  // An empty string still counts as a token; only an absent token is refused.
  p->set_provisioned(profile(NetworkMode::direct), "");
  EXPECT_TRUE(network_config_reply(p, std::make_shared<TunnelController>()).has_value());
}

TEST(NetworkConfig, TunnelModeWithoutGatewayIsRefused) {
  auto p = std::make_shared<Provisioning>("/nonexistent/account.json", nullptr);
  // Tunnel mode without gateway_url fails with its own message before anything starts.
  p->set_provisioned(profile(NetworkMode::tunnel), "t");
  auto tunnel = std::make_shared<TunnelController>();
  auto reply = network_config_reply(p, tunnel);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "Tunnel mode is enabled but no gateway is configured.");
  EXPECT_FALSE(tunnel->ports()) << "nothing started";
}

// Every relayed connection would refuse such a gateway before contacting it: the page is told why
// instead of reconnecting for ever to relays that drop it.
TEST(NetworkConfig, TunnelModeWithAGatewayTheRelaysRefuseIsAnError) {
  struct Case {
    const char* gateway;
    // An empty error means the gateway is accepted, the relays start, and ports() then has a
    // value.
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"ws://gw.example:8080",
       "The tunnel gateway gw.example is refused: it must use a secure address (wss://), or the "
       "service credential would travel in the clear."},
      {"ws://10.0.0.7/edge",
       "The tunnel gateway 10.0.0.7 is refused: it must use a secure address (wss://), or the "
       "service credential would travel in the clear."},
      {"https://gw.example",
       "The tunnel gateway address cannot be used: it must begin with wss://"},
      {"gw.example",
       "The tunnel gateway address cannot be used: URL error: not an absolute ws:// "
       "or wss:// address"},
      {"wss://gw.example", ""},
      {"ws://127.0.0.1:9", ""},
      {"ws://localhost:9", ""},
  };
  for (const auto& c : cases) {
    auto p = std::make_shared<Provisioning>("/nonexistent/account.json", nullptr);
    auto prof = profile(NetworkMode::tunnel);
    prof.gateway_url = c.gateway;
    p->set_provisioned(prof, "t");
    auto tunnel = std::make_shared<TunnelController>();
    auto reply = network_config_reply(p, tunnel);
    // Checks for the empty string without building a std::string.
    if (*c.error == '\0') {
      EXPECT_TRUE(reply.has_value()) << c.gateway << ": " << reply.error();
      EXPECT_TRUE(tunnel->ports()) << c.gateway;
      continue;
    }
    ASSERT_FALSE(reply.has_value()) << c.gateway;
    EXPECT_EQ(reply.error(), c.error);
    EXPECT_FALSE(tunnel->ports()) << c.gateway << ": nothing started";
  }

  // Relays that run already are left as they were, as for a missing gateway.
  auto p = std::make_shared<Provisioning>("/nonexistent/account.json", nullptr);
  auto prof = profile(NetworkMode::tunnel);
  prof.gateway_url = "wss://gw.example";
  p->set_provisioned(prof, "t");
  auto tunnel = std::make_shared<TunnelController>();
  // Starts the relays with an accepted gateway, then provisions a refused one. The call must fail
  // and leave the same ports running.
  ASSERT_TRUE(network_config_reply(p, tunnel).has_value());
  const auto ports = tunnel->ports();
  prof.gateway_url = "ws://gw.example";
  p->set_provisioned(prof, "t");
  EXPECT_FALSE(network_config_reply(p, tunnel).has_value());
  EXPECT_EQ(tunnel->ports(), ports);
}

TEST(NetworkConfig, TunnelModeStartsRelaysWithoutContactingTheGateway) {
  auto p = std::make_shared<Provisioning>("/nonexistent/account.json", nullptr);
  auto prof = profile(NetworkMode::tunnel);
  prof.gateway_url = "wss://gw.example";
  p->set_provisioned(prof, "t");
  auto tunnel = std::make_shared<TunnelController>();
  auto reply = network_config_reply(p, tunnel);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  ASSERT_TRUE(tunnel->ports()) << "the running tunnel is kept";
  EXPECT_EQ((*reply)["wss_url"], "ws://127.0.0.1:" + std::to_string(tunnel->ports()->sip));

  // Re-provisioning in off mode on the same controller stops the relays.
  p->set_provisioned(profile(NetworkMode::off), "t");
  ASSERT_TRUE(network_config_reply(p, tunnel).has_value());
  EXPECT_FALSE(tunnel->ports()) << "leaving tunnel mode stops it";
}

TEST(NetworkConfig, StunAndTurnUrlTests) {
  struct Case {
    const char* url;
    bool stun;
  };
  // Matches only a lower-case stun: or stuns: prefix. A bare scheme word, a leading space, mixed
  // case and turn: all fail.
  for (const auto& c :
       {Case{"stun:a", true}, Case{"stuns:a", true}, Case{"stun", false}, Case{"Stun:a", false},
        Case{"turn:a", false}, Case{"", false}, Case{" stun:a", false}})
    EXPECT_EQ(is_stun_url(c.url), c.stun) << c.url;
}

TEST(NetworkConfig, FirstTurnServerPointsAtTheLocalRelay) {
  std::vector<IceServer> servers = {server({"stun:s:3478"}), server({"turns:t:5349"}, "u", "c"),
                                    server({"turn:t2:3478"})};
  auto turn = first_turn_server(servers, 40001);
  ASSERT_TRUE(turn.has_value());
  EXPECT_EQ(*turn, server({"turn:127.0.0.1:40001?transport=tcp"}, "u", "c"));

  // TURN: in capitals is skipped, but a later turn: URL in the same server still selects it. A
  // bare "turn" matches nothing.
  auto second = first_turn_server({server({"stun:s"}), server({"TURN:x", "turn:y"})}, 5);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, server({"turn:127.0.0.1:5?transport=tcp"}));
  EXPECT_FALSE(first_turn_server({server({"stun:s"}), server({"turn"})}, 5).has_value());
}

TEST(NetworkConfig, TunnelReplyWithoutTurnServerWarnsOnce) {
  quellion::testing::LogCapture logs;
  // Without a TURN server, tunnel mode lists no ICE servers at all, forces relay_only to true, and
  // logs exactly one warning that mentions TURN. The first port goes into wss_url.
  auto config = tunnel_config(profile(NetworkMode::tunnel, {server({"stun:s"})}), 41000, 41001);
  EXPECT_EQ(
      to_json(config).dump(),
      R"({"mode":"tunnel","sip_domain":"pbx.example","wss_url":"ws://127.0.0.1:41000","ice_servers":[],)"
      R"("relay_only":true})");
  EXPECT_EQ(logs.matching({"WARN", "TURN"}).size(), 1u) << logs.all();

  quellion::testing::LogCapture quiet;
  // With a TURN server present, only that server is kept, and the separate capture must show no
  // warning.
  auto with_turn =
      tunnel_config(profile(NetworkMode::tunnel, {server({"turn:t"}, "u", "c")}), 41000, 41001);
  EXPECT_EQ(with_turn.ice_servers.size(), 1u);
  EXPECT_TRUE(quiet.matching({"WARN"}).empty()) << quiet.all();
}
