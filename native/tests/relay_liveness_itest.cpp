// The relays' gateway connections kept alive with Pings, against a fake gateway on loopback: one
// whose gateway answers stays open however long it idles; one whose gateway went silent (it reads
// nothing, so no Pong comes and nothing is closed either) is given up, and the page's side of its
// relay ends with it. And many relays pinged all the time while traffic flows both ways, for
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/fake_gateway.h"
#include "support/log_capture.h"
#include "tunnel/tunnel.h"

using namespace quellion::tunnel;
using quellion::testing::eventually;
using quellion::testing::FakeGateway;
using quellion::testing::LogCapture;
using quellion::testing::PageTcp;
using quellion::testing::PageWebSocket;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kSilence = "no answer to a Ping within";

std::vector<std::string> ended_lines(const LogCapture& logs) {
  return logs.matching({"WARN", "quellion_lib::tunnel", "tunnel connection ended: "});
}

std::shared_ptr<Tunnel> start(const FakeGateway& gw, GatewayOptions options) {
  auto tunnel = start_tunnel(gw.url(), gw.token(), std::move(options));
  if (!tunnel) throw std::runtime_error(tunnel.error());
  return *tunnel;
}

// What a TURN client sends first: a STUN Binding request header.
std::string stun_header() {
  std::string h = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, static_cast<char>(0xa4), 0x42};
  for (int i = 0; i < 12; ++i) h += static_cast<char>('a' + i);
  return h;
}

}  // namespace

TEST(RelayLiveness, AnAnsweringGatewayIsKeptAndASilentOneGivenUp) {
  struct Case {
    const char* what;
    RelayKind kind;
    bool silent;
  };
  const Case cases[] = {
      {"SIP, the gateway answers", RelayKind::sip, false},
      {"SIP, the gateway went silent", RelayKind::sip, true},
      {"TURN, the gateway answers", RelayKind::turn, false},
      {"TURN, the gateway went silent", RelayKind::turn, true},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    FakeGateway::Options gateway;
    gateway.stall_reads = c.silent;
    FakeGateway gw(gateway);
    GatewayOptions options;
    // Short where only the given-up relay is waited for; where the gateway answers, long enough
    // that a loaded machine's delay in answering is never taken for silence.
    options.ping_interval = c.silent ? 200ms : 2s;
    auto tunnel = start(gw, options);
    const auto opened = [](auto& all) { return all.size() == 1 && all[0].status == 101; };
    const auto pinged = [](auto& all) { return all[0].pings >= 2; };

    if (c.kind == RelayKind::sip) {
      PageWebSocket page(tunnel->sip_port());
      ASSERT_TRUE(gw.wait_until(opened)) << c.what;
      if (c.silent) {
        EXPECT_FALSE(page.read().has_value()) << c.what << ": the page's link ends";
      } else {
        ASSERT_TRUE(gw.wait_until(pinged)) << c.what;
        page.send({false, "OPTIONS sip:pbx.example SIP/2.0\r\n\r\n"});
        auto back = page.read();
        ASSERT_TRUE(back.has_value()) << c.what << ": " << page.error();
        EXPECT_EQ(back->payload, "OPTIONS sip:pbx.example SIP/2.0\r\n\r\n") << c.what;
      }
    } else {
      PageTcp page(tunnel->turn_port());
      page.write(stun_header());
      ASSERT_TRUE(gw.wait_until(opened)) << c.what;
      if (c.silent) {
        EXPECT_TRUE(page.reads_end_of_stream()) << c.what << ": the page's link ends";
      } else {
        EXPECT_EQ(page.read_exactly(20), stun_header()) << c.what;
        ASSERT_TRUE(gw.wait_until(pinged)) << c.what;
        page.write(stun_header());
        EXPECT_EQ(page.read_exactly(20), stun_header()) << c.what;
      }
    }

    if (c.silent) {
      ASSERT_TRUE(eventually([&] { return ended_lines(logs).size() == 1; })) << c.what;
      EXPECT_NE(ended_lines(logs)[0].find(kSilence), std::string::npos) << logs.all();
    } else {
      EXPECT_EQ(ended_lines(logs).size(), 0u) << c.what << ": " << logs.all();
    }
  }
}

// Pings go out every 2 ms on 24 relays while each page sends and reads back its own traffic:
// the Ping and Pong frames written between a relay's messages never corrupt or reorder them.
// A relay may be given up when a loaded machine keeps its gateway from answering for one of
// those short intervals; its page then sees its link end, and nothing else may happen to it.
TEST(RelayLiveness, PingsBetweenMessagesOnManyRelaysUnderLoad) {
  LogCapture logs;
  FakeGateway::Options gateway;
  gateway.record = false;
  FakeGateway gw(gateway);
  GatewayOptions options;
  options.ping_interval = 2ms;
  auto tunnel = start(gw, options);

  constexpr int kRelaysPerKind = 12;
  constexpr int kMessages = 60;
  std::atomic<int> wrong{0};
  std::atomic<int> echoed{0};
  std::vector<std::thread> pages;
  for (int r = 0; r < kRelaysPerKind; ++r) {
    pages.emplace_back([&, r] {
      PageWebSocket page(tunnel->sip_port());
      for (int i = 0; i < kMessages; ++i) {
        const FakeGateway::Message sent{i % 3 == 0,
                                        std::string(1 + (i * 977 + r) % 9000, 'a' + i % 26)};
        page.send(sent);
        auto back = page.read();
        if (!back) return;  // given up; checked through the log below
        if (*back != sent) ++wrong;
        ++echoed;
      }
      page.close(boost::beast::websocket::close_reason(1000));
    });
    pages.emplace_back([&, r] {
      PageTcp page(tunnel->turn_port());
      for (int i = 0; i < kMessages; ++i) {
        std::string bytes = i == 0 ? stun_header() : "";
        bytes += std::string(1 + (i * 613 + r) % 20000, static_cast<char>(i));
        page.write(bytes);
        const auto back = page.read_exactly(bytes.size());
        if (back.size() != bytes.size()) return;  // given up; checked through the log below
        if (back != bytes) ++wrong;
        ++echoed;
      }
      page.shutdown_send();
      (void)page.reads_end_of_stream();
    });
  }
  for (auto& page : pages) page.join();

  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(echoed.load(), 0);
  int pings = 0;
  for (const auto& connection : gw.connections()) pings += connection.pings;
  EXPECT_GT(pings, 0);
  // Every relay that ended with an error was one given up for silence.
  for (const auto& line : ended_lines(logs))
    EXPECT_NE(line.find(kSilence), std::string::npos) << line;
}
