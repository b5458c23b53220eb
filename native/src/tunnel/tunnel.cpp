#include "tunnel/tunnel.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "lib/log.h"
#include "lib/runtime.h"
#include "os/net.h"
#include "tunnel/relay_threads.h"

namespace quellion::tunnel {

using boost::system::error_code;

namespace {
constexpr std::string_view kTarget = "quellion_lib::tunnel";

// Relays of one kind that run at once. A relay holds its place until it ends.
struct RelayCount {
  int running = 0;
  bool warned = false;  // since the count last went below the cap
};

}  // namespace

struct Tunnel::State {
  explicit State(asio::strand<asio::io_context::executor_type> s)
      : strand(s), sip(strand), turn(strand) {}

  // The accept loops and the closing of the listeners all run here.
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor sip;
  tcp::acceptor turn;
  std::uint16_t sip_port = 0;
  std::uint16_t turn_port = 0;
  GatewayOptions options;
  std::atomic<bool> stopped{false};

  mutable std::shared_mutex target_mutex;
  TunnelTarget target;

  // Only touched on the strand.
  std::array<RelayCount, 2> counts;
};

namespace {

asio::awaitable<void> relay_accept_loop(std::shared_ptr<Tunnel::State> state, RelayKind kind) {
  auto& listener = kind == RelayKind::sip ? state->sip : state->turn;
  int failures_in_a_row = 0;
  for (;;) {
    // The relay runs wholly on one relay thread (tunnel/relay_threads.h).
    auto [accept_error, socket] =
        co_await listener.async_accept(next_relay_executor(), asio::as_tuple(asio::use_awaitable));
    if (state->stopped) co_return;
    if (accept_error) {
      // Retried at once; a pause only when failures repeat (for example out of handles).
      if (++failures_in_a_row > 1) co_await rt::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    failures_in_a_row = 0;
    error_code peer_error;
    auto peer = socket.remote_endpoint(peer_error);
    if (peer_error || !is_loopback_peer(peer.address())) {
      socket.close(peer_error);
      continue;
    }
    // Every relay costs a gateway connection: a client that opens many is stopped here.
    auto& count = state->counts[kind == RelayKind::sip ? 0 : 1];
    if (count.running >= kMaxRelaysPerKind) {
      socket.close(peer_error);
      if (!count.warned) {
        count.warned = true;
        log::warn(kTarget, "tunnel: {} {} relays already run; further connections are refused",
                  kMaxRelaysPerKind, kind == RelayKind::sip ? "SIP" : "TURN");
      }
      continue;
    }
    ++count.running;
    // Released by the relay when it ends, from whichever thread runs it.
    std::shared_ptr<void> hold(nullptr, [state, kind](std::nullptr_t) {
      asio::post(state->strand, [state, kind] {
        auto& c = state->counts[kind == RelayKind::sip ? 0 : 1];
        if (--c.running < kMaxRelaysPerKind) c.warned = false;
      });
    });
    TunnelTarget target;
    {
      std::shared_lock lock(state->target_mutex);
      target = state->target;
    }
    auto executor = socket.get_executor();
    asio::co_spawn(executor,
                   relay_connection(std::move(socket), kind, std::move(target), state->options,
                                    std::move(hold)),
                   asio::detached);
  }
}

error_code open_listener(tcp::acceptor& listener) {
  error_code ec;
  listener.open(tcp::v4(), ec);
  if (!ec) listener.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

}  // namespace

bool is_loopback_peer(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == asio::ip::address_v6::loopback();
}

Tunnel::Tunnel(std::shared_ptr<State> state) : state_(std::move(state)) {}

Tunnel::~Tunnel() {
  state_->stopped = true;
  // Refuses new connections at once; the pending accepts wake and see `stopped`. The
  // descriptors stay open until the strand closes them below, so they cannot be reused meanwhile.
  os::stop_accepting(static_cast<os::NativeSocket>(state_->sip.native_handle()));
  os::stop_accepting(static_cast<os::NativeSocket>(state_->turn.native_handle()));
  asio::post(state_->strand, [state = state_] {
    error_code ignored;
    state->sip.close(ignored);
    state->turn.close(ignored);
  });
}

std::uint16_t Tunnel::sip_port() const {
  return state_->sip_port;
}

std::uint16_t Tunnel::turn_port() const {
  return state_->turn_port;
}

TunnelTarget Tunnel::target() const {
  std::shared_lock lock(state_->target_mutex);
  return state_->target;
}

std::expected<std::shared_ptr<Tunnel>, std::string> start_tunnel(std::string gateway_url,
                                                                 std::string token,
                                                                 GatewayOptions options) {
  // The roots are parsed here, off the relay threads: a relay that opens must not stall the
  // relays beside it. Done whatever the address, since a retarget may point at a wss gateway; a
  // failure is left for each wss relay to report.
  (void)gateway_tls_context(options);
  auto state = std::make_shared<Tunnel::State>(asio::make_strand(rt::io()));
  state->target = TunnelTarget{std::move(gateway_url), std::move(token)};
  state->options = std::move(options);

  auto fail = [&](const error_code& ec) {
    error_code ignored;
    state->sip.close(ignored);
    state->turn.close(ignored);
    return std::unexpected(ec.message());
  };
  if (auto ec = open_listener(state->sip)) return fail(ec);
  if (auto ec = open_listener(state->turn)) return fail(ec);
  error_code ec;
  state->sip_port = state->sip.local_endpoint(ec).port();
  if (ec) return fail(ec);
  state->turn_port = state->turn.local_endpoint(ec).port();
  if (ec) return fail(ec);

  asio::co_spawn(state->strand, relay_accept_loop(state, RelayKind::sip), asio::detached);
  asio::co_spawn(state->strand, relay_accept_loop(state, RelayKind::turn), asio::detached);

  if (log::enabled(kTarget, log::Level::info)) {
    const log::Field fields[] = {{"sip_port", std::uint64_t{state->sip_port}},
                                 {"turn_port", std::uint64_t{state->turn_port}}};
    log::emit(kTarget, log::Level::info, "tunnel relays listening", fields);
  }
  return std::make_shared<Tunnel>(std::move(state));
}

void retarget_tunnel(Tunnel& tunnel, std::string gateway_url, std::string token) {
  std::unique_lock lock(tunnel.state_->target_mutex);
  tunnel.state_->target = TunnelTarget{std::move(gateway_url), std::move(token)};
}

}  // namespace quellion::tunnel
