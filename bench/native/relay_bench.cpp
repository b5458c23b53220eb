// The tunnel's relays over loopback: the page's side -> relay -> an echoing gateway -> relay ->
// the page's side. Every round trip carries the payload through the relay twice, so messages and
// bytes count both directions. "Window" runs keep several messages in flight (throughput);
// the others send one and wait for it (latency).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "os/net.h"
#include "support/fake_gateway.h"
#include "support/temp_dir.h"
#include "support/tls_test_server.h"
#include "tunnel/tunnel.h"

namespace {

using quellion::testing::FakeGateway;
using quellion::testing::PageTcp;
using quellion::testing::PageWebSocket;
using Message = FakeGateway::Message;

constexpr std::size_t kSipBytes = 1500;
constexpr std::size_t kTurnBytes = 16384;

FakeGateway::Options echo_only() {
  FakeGateway::Options options;
  options.record = false;
  return options;
}

// An INVITE with an SDP offer, padded to `size` bytes with further attribute lines.
std::string sip_message(std::size_t size) {
  std::string m =
      "INVITE sip:202@pbx.example.com SIP/2.0\r\n"
      "Via: SIP/2.0/WSS df7jal23ls0d.invalid;branch=z9hG4bK7318302\r\n"
      "Max-Forwards: 70\r\n"
      "To: <sip:202@pbx.example.com>\r\n"
      "From: \"Zov Vod\" <sip:201@pbx.example.com>;tag=8ka2j3kcbs\r\n"
      "Call-ID: 4s8dh2kf9sl1ve7u3nmd\r\n"
      "CSeq: 2 INVITE\r\n"
      "Contact: <sip:k3j2l9d8@df7jal23ls0d.invalid;transport=ws;ob>\r\n"
      "Allow: ACK,CANCEL,INVITE,MESSAGE,BYE,OPTIONS,INFO,NOTIFY,REFER\r\n"
      "Supported: outbound\r\n"
      "User-Agent: Corvanta Phone\r\n"
      "Content-Type: application/sdp\r\n\r\n"
      "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111 0 8\r\nc=IN IP4 0.0.0.0\r\n"
      "a=rtpmap:111 opus/48000/2\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n";
  for (int i = 0; m.size() < size; ++i)
    m += "a=candidate:" + std::to_string(1000 + i) + " 1 udp 2122260223 192.0.2.1 5" +
         std::to_string(1000 + i) + " typ host generation 0\r\n";
  m.resize(size);
  return m;
}

std::string turn_chunk(std::size_t size) {
  std::string chunk(size, '\0');
  for (std::size_t i = 0; i < size; ++i) chunk[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return chunk;
}

std::shared_ptr<quellion::tunnel::Tunnel> start(const FakeGateway& gw) {
  auto tunnel = quellion::tunnel::start_tunnel(gw.url(), gw.token());
  if (!tunnel) throw std::runtime_error(tunnel.error());
  return *tunnel;
}

// `per_iteration` messages of `size` bytes went up and came back each iteration.
void report(benchmark::State& state, std::size_t per_iteration, std::size_t size) {
  const auto relayed = static_cast<double>(state.iterations() * per_iteration * 2);
  state.counters["msgs/s"] = benchmark::Counter(relayed, benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(relayed * static_cast<double>(size)));
}

void BM_SipRelay(benchmark::State& state) {
  const auto window = static_cast<int>(state.range(0));
  FakeGateway gw(echo_only());
  auto tunnel = start(gw);
  PageWebSocket page(tunnel->sip_port());
  // The page's engine (Chromium) sends without Nagle's delay.
  page.socket().set_option(boost::asio::ip::tcp::no_delay(true));
  const Message message{false, sip_message(kSipBytes)};
  for (auto _ : state) {
    for (int i = 0; i < window; ++i) page.send(message);
    for (int i = 0; i < window; ++i) {
      auto back = page.read();
      if (!back || back->payload.size() != kSipBytes) {
        state.SkipWithError("the echo did not come back whole");
        return;
      }
    }
  }
  report(state, static_cast<std::size_t>(window), kSipBytes);
}
BENCHMARK(BM_SipRelay)->ArgName("window")->Arg(1)->Arg(8)->UseRealTime();

void BM_TurnRelay(benchmark::State& state) {
  const auto window = static_cast<std::size_t>(state.range(0));
  FakeGateway gw(echo_only());
  auto tunnel = start(gw);
  PageTcp page(tunnel->turn_port());
  page.socket().set_option(boost::asio::ip::tcp::no_delay(true));
  // The relay connects onwards only for a client that begins like a TURN client: with STUN.
  const std::string stun =
      std::string("\x00\x01\x00\x00\x21\x12\xa4\x42", 8) + std::string(12, 'b');
  page.write(stun);
  if (page.read_exactly(stun.size()) != stun) {
    state.SkipWithError("the STUN header did not come back");
    return;
  }
  const std::string chunk = turn_chunk(kTurnBytes);
  for (auto _ : state) {
    for (std::size_t i = 0; i < window; ++i) page.write(chunk);
    if (page.read_exactly(kTurnBytes * window).size() != kTurnBytes * window) {
      state.SkipWithError("the echo did not come back whole");
      return;
    }
  }
  // The relay may cut a chunk into several messages; these figures count 16 KiB chunks.
  report(state, window, kTurnBytes);
}
BENCHMARK(BM_TurnRelay)->ArgName("window")->Arg(1)->Arg(8)->UseRealTime();

// The owner check every relay makes on its thread before anything else: one sock_diag query.
void BM_PeerOwnerQuery(benchmark::State& state) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  boost::asio::ip::tcp::socket client(io), server(io);
  client.connect(listener.local_endpoint());
  listener.accept(server);
  const auto local = server.local_endpoint(), peer = server.remote_endpoint();
  const quellion::os::TcpConnection connection{local.address().to_v4().to_bytes(), local.port(),
                                               peer.address().to_v4().to_bytes(), peer.port()};
  for (auto _ : state) {
    auto own = quellion::os::peer_is_own_user(connection);
    if (!own || !*own) {
      state.SkipWithError("the connection was not recognised as our own");
      return;
    }
  }
}
BENCHMARK(BM_PeerOwnerQuery)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Milliseconds of each 100-byte round trip through a running TURN relay, one every 2 ms, for as
// long as `busy` holds (at least `at_least` of them).
std::vector<double> round_trips(PageTcp& media, std::size_t at_least,
                                const std::function<bool()>& busy) {
  using Clock = std::chrono::steady_clock;
  const std::string payload(100, 'r');
  std::vector<double> out;
  auto next = Clock::now();
  while (out.size() < at_least || busy()) {
    const auto start = Clock::now();
    media.write(payload);
    if (media.read_exactly(payload.size()).size() != payload.size())
      throw std::runtime_error("the echo did not come back");
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    next += std::chrono::milliseconds(2);
    std::this_thread::sleep_until(next);
  }
  return out;
}

double percentile(std::vector<double> values, double p) {
  std::ranges::sort(values);
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// A call's TURN relay to a TLS gateway, while N new wss SIP relays open beside it (a SIP
// reconnect, a second call). Every relay thread gets new relays in turn, so the running one shares
// its thread with some. Round-trip figures in ms: quiet (nothing opening) and busy (relays
// opening), the busy maximum being the gap a call's audio would hear.
void BM_TurnRoundTripsWhileWssRelaysOpen(benchmark::State& state) {
  const auto opening = static_cast<int>(state.range(0));
  quellion::testing::TempDir dir;
  auto pki = quellion::testing::make_test_pki(dir / "pki", "Bench Gateway CA");
  auto options = echo_only();
  options.tls = pki;
  FakeGateway gw(options);
  quellion::tunnel::GatewayOptions trusted;
  trusted.extra_root_pem = pki.ca_pem;
  auto started = quellion::tunnel::start_tunnel(gw.url(), gw.token(), trusted);
  if (!started) throw std::runtime_error(started.error());
  auto tunnel = *started;
  PageTcp media(tunnel->turn_port());
  media.socket().set_option(boost::asio::ip::tcp::no_delay(true));
  const std::string stun =
      std::string("\x00\x01\x00\x00\x21\x12\xa4\x42", 8) + std::string(12, 'b');
  media.write(stun);
  if (media.read_exactly(stun.size()) != stun) {
    state.SkipWithError("the STUN header did not come back");
    return;
  }
  std::vector<double> quiet, busy;
  std::atomic<int> opened{0};
  for (auto _ : state) {
    auto q = round_trips(media, 250, [] { return false; });
    quiet.insert(quiet.end(), q.begin(), q.end());
    std::atomic<bool> done{false};
    std::thread opener([&] {
      try {
        for (int i = 0; i < opening; ++i) {
          PageWebSocket page(tunnel->sip_port());
          page.send({false, "REGISTER"});
          if (!page.read()) break;
          ++opened;
        }
      } catch (const std::exception&) {
        // Counted below: relays_opened then falls short of opening times iterations.
      }
      done = true;
    });
    auto b = round_trips(media, 50, [&] { return !done; });
    opener.join();
    busy.insert(busy.end(), b.begin(), b.end());
  }
  state.counters["quiet_p50_ms"] = percentile(quiet, 0.5);
  state.counters["quiet_max_ms"] = percentile(quiet, 1.0);
  state.counters["busy_p50_ms"] = percentile(busy, 0.5);
  state.counters["busy_p99_ms"] = percentile(busy, 0.99);
  state.counters["busy_max_ms"] = percentile(busy, 1.0);
  state.counters["relays_opened"] = opened.load();
}
BENCHMARK(BM_TurnRoundTripsWhileWssRelaysOpen)
    ->ArgName("opening")
    ->Arg(8)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
