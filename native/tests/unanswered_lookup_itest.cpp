// A captive or broken network: a DNS server that takes every question and answers none, so the
// system's resolver takes minutes for every name. The time limits of relays and requests still
// hold, and the program's shut-down (rt::shutdown(), as at the end of its run after Quit or
// before the restart after an update) waits for no lookup. Each case runs in a child process
// with a network and a mount namespace of its own (and the runtime stops for good in it); an
// alarm ends a child that hangs, which fails the case.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/runtime.h"
#include "service/http_client.h"
#include "support/child_case.h"
#include "support/eventually.h"
#include "support/fake_gateway.h"
#include "support/log_capture.h"
#include "support/never_answering_dns.h"
#include "support/other_user.h"
#include "tunnel/gateway_connection.h"
#include "tunnel/tunnel.h"

using namespace quellion;
using namespace quellion::service;
using namespace quellion::tunnel;
using quellion::testing::eventually;
using quellion::testing::fail_child;
using quellion::testing::FakeGateway;
using quellion::testing::LogCapture;
using quellion::testing::NeverAnsweringDns;
using quellion::testing::PageTcp;
using quellion::testing::PageWebSocket;
using quellion::testing::send_unawaited;
using quellion::testing::stun_header;

// The program ends with lookups under way on threads that it never joins (a blocking call is
// not waited for); ThreadSanitizer would report each idle one that ended
// unjoined as a leak. Races are still reported.
extern "C" const char* __tsan_default_options() {
  return "report_thread_leaks=0";
}

namespace {

// Runs `body` in a child process, which must end with exit code 0; an alarm ends a child that
// hangs (in the shut-down, most likely).
template <typename Body>
void expect_clean_exit(Body body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(120);
        body();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

constexpr const char* kGatewayName = "gateway.never-answers.test";
constexpr const char* kServiceName = "service.never-answers.test";

std::size_t asked(NeverAnsweringDns& dns, std::string_view name) {
  std::size_t n = 0;
  for (const auto& asked : dns.names()) n += asked == name;
  return n;
}

std::unique_ptr<NeverAnsweringDns> never_answering_dns() {
  // No proxy: a request must look up the service's own name.
  for (const char* proxy : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    ::unsetenv(proxy);
  auto dns = NeverAnsweringDns::install();
  if (!dns) fail_child(2, "no never-answering DNS: " + dns.error());
  return std::move(*dns);
}

std::shared_ptr<Tunnel> tunnel_to(const std::string& name,
                                  std::chrono::steady_clock::duration limit) {
  GatewayOptions options;
  options.time_limit = limit;
  auto tunnel = start_tunnel("wss://" + name, "token", options);
  if (!tunnel) fail_child(2, tunnel.error());
  return *tunnel;
}

std::shared_ptr<HttpClient> http_client() {
  auto client = build_http_client();
  if (!client) fail_child(2, client.error());
  return *client;
}

// On a network that never answers a name lookup, many relays at once, over every relay thread:
// those whose gateway's name is being looked up end at their time limit, while those to a
// gateway given by its address, or by a name the hosts file answers, carry traffic; and a
// request ends at its own limit.
void time_limits_hold_while_lookups_go_on() {
  auto dns = never_answering_dns();
  {
    constexpr int kEach = 16;
    LogCapture logs;
    FakeGateway gw;
    auto named = tunnel_to(kGatewayName, std::chrono::seconds(2));
    auto addressed = start_tunnel(gw.url(), gw.token());
    if (!addressed) fail_child(2, addressed.error());
    std::vector<std::unique_ptr<PageTcp>> waiting, carried;
    for (int i = 0; i < kEach; ++i) {
      waiting.push_back(std::make_unique<PageTcp>(named->turn_port()));
      waiting.back()->write(stun_header());
      carried.push_back(std::make_unique<PageTcp>((*addressed)->turn_port()));
      carried.back()->write(stun_header());
    }
    for (auto& page : carried) {
      if (page->read_exactly(20).size() != 20)
        fail_child(3, "a relay to an address waited for the lookups of a name");
    }
    // Looked up while the lookups of the other name are under way.
    auto by_local_name = start_tunnel("ws://localhost:" + std::to_string(gw.port()), gw.token());
    if (!by_local_name) fail_child(2, by_local_name.error());
    PageTcp local_page((*by_local_name)->turn_port());
    local_page.write(stun_header());
    if (local_page.read_exactly(20).size() != 20)
      fail_child(3, "a relay to a name in the hosts file waited for the lookups of another name");
    for (auto& page : waiting) {
      if (!page->reads_end_of_stream())
        fail_child(3, "a relay outlived its time limit while its gateway's name was looked up");
    }
    if (!eventually([&] { return logs.matching({"did not answer within"}).size() == kEach; }))
      fail_child(3, "not one line for each relay that ran out of time: " + logs.all());
    if (asked(*dns, kGatewayName) == 0) fail_child(3, "the gateway's name was not looked up");
  }
  // The request's limit ends it without holding the runtime's worker that ends it.
  auto request =
      service_request(http_client(), "GET", std::string("https://") + kServiceName + "/v1/x");
  request.time_limit(std::chrono::seconds(1));
  auto sent = boost::asio::co_spawn(rt::io(), request.send(), boost::asio::use_future);
  if (sent.wait_for(std::chrono::minutes(1)) != std::future_status::ready)
    fail_child(3, "a request outlived its time limit while its name was looked up");
  auto result = sent.get();
  if (result || result.error().kind != HttpError::Kind::timeout)
    fail_child(3, "the request did not end at its time limit");
  if (asked(*dns, kServiceName) == 0) fail_child(3, "the service's name was not looked up");
}

// The shut-down with lookups under way that the network never answers: relays of both kinds and
// a request, each with a limit far beyond the test. It waits for none of them.
void shut_down_during_lookups_that_never_end() {
  auto dns = never_answering_dns();
  const auto look_up = [&](const std::string& name, const auto& start) {
    start();
    if (!eventually([&] { return asked(*dns, name) > 0; })) fail_child(3, "no lookup of " + name);
  };
  auto sip_tunnel = tunnel_to("sip." + std::string(kGatewayName), std::chrono::minutes(10));
  auto turn_tunnel = tunnel_to("turn." + std::string(kGatewayName), std::chrono::minutes(10));
  std::optional<PageWebSocket> sip;
  look_up("sip." + std::string(kGatewayName), [&] { sip.emplace(sip_tunnel->sip_port()); });
  PageTcp turn(turn_tunnel->turn_port());
  look_up("turn." + std::string(kGatewayName), [&] { turn.write(stun_header()); });
  auto client = http_client();
  look_up(kServiceName, [&] {
    rt::spawn(send_unawaited(
                  service_request(client, "GET", std::string("https://") + kServiceName + "/v1/y")
                      .time_limit(std::chrono::minutes(10))),
              "request under way");
  });

  rt::shutdown();

  const std::string gave_up =
      boost::system::error_code(boost::asio::error::operation_aborted).message();
  if (sip->read() || sip->error() == gave_up) fail_child(4, "the SIP relay still runs");
  if (!turn.reads_end_of_stream()) fail_child(4, "the TURN relay still runs");
}

}  // namespace

// Quit must end the process at once whatever the network does: a start right after it is
// otherwise handed to no one.
TEST(UnansweredLookupDeathTest, NeitherTimeLimitsNorTheShutDownWaitForThem) {
  if (!quellion::testing::running_as_root())
    GTEST_SKIP() << "needs root for a network and mount namespace of its own";
  const std::pair<const char*, void (*)()> cases[] = {
      {"time limits", &time_limits_hold_while_lookups_go_on},
      {"shut-down", &shut_down_during_lookups_that_never_end},
  };
  for (const auto& [what, body] : cases) {
    SCOPED_TRACE(what);
    expect_clean_exit(body);
  }
}
