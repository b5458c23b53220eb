// The tunnel's relays over loopback: the page's side -> relay -> an echoing gateway -> relay ->
// the page's side. Every round trip carries the payload through the relay twice, so messages and
// bytes count both directions. "Window" runs keep several messages in flight (throughput);
// the others send one and wait for it (latency).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "support/fake_gateway.h"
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

}  // namespace
