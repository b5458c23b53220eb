#include "tunnel/relay_connection.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <array>
#include <functional>
#include <memory>

#include "lib/log.h"

namespace quellion::tunnel {

namespace http = beast::http;
using boost::system::error_code;

namespace {

constexpr std::string_view kTarget = "quellion_lib::tunnel";
constexpr std::size_t kTurnReadBytes = 16384;

// Shared by the two loops of one relay: once a Close is on its way, the end of the other
// direction is the normal end of the relay, not a failure.
struct RelayState {
  bool closing = false;
};

using Finished = asio::experimental::channel<void(error_code, RelayResult)>;

asio::awaitable<void> run_loop(asio::awaitable<RelayResult> loop,
                               std::shared_ptr<Finished> finished) {
  RelayResult result;
  try {
    result = co_await std::move(loop);
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  }
  finished->try_send(error_code{}, std::move(result));
}

// Runs both loops on the relay's strand. The first to finish decides the result; `stop` then
// closes the transports, which ends the other loop where it waits.
asio::awaitable<RelayResult> select_first(asio::awaitable<RelayResult> a,
                                          asio::awaitable<RelayResult> b,
                                          std::function<void()> stop) {
  auto executor = co_await asio::this_coro::executor;
  auto finished = std::make_shared<Finished>(executor, 2);
  asio::co_spawn(executor, run_loop(std::move(a), finished), asio::detached);
  asio::co_spawn(executor, run_loop(std::move(b), finished), asio::detached);
  auto first = co_await finished->async_receive(asio::use_awaitable);
  stop();
  co_await finished->async_receive(asio::use_awaitable);
  co_return first;
}

// Whole messages from one WebSocket to the other, same kind and payload; a Close is passed on
// with its code and reason. Pings and Pongs stay with the hop that received them.
asio::awaitable<RelayResult> forward_messages(std::shared_ptr<WsConnection> from,
                                              std::shared_ptr<WsConnection> to,
                                              std::shared_ptr<RelayState> state) {
  auto token = asio::as_tuple(asio::use_awaitable);
  beast::flat_buffer buffer;
  for (;;) {
    auto [read_error, n] = co_await from->async_read(buffer, token);
    if (read_error == websocket::error::closed) {
      if (state->closing) co_return RelayResult{};
      state->closing = true;
      auto [close_error] = co_await to->async_close(from->reason(), token);
      if (close_error) co_return std::unexpected(close_error.message());
      co_return RelayResult{};
    }
    if (read_error) {
      if (state->closing) co_return RelayResult{};
      co_return std::unexpected(read_error.message());
    }
    to->binary(from->got_binary());
    auto [write_error, written] = co_await to->async_write(buffer.data(), token);
    if (write_error) {
      if (state->closing) co_return RelayResult{};
      co_return std::unexpected(write_error.message());
    }
    buffer.consume(buffer.size());
  }
}

// Each read of the page's TURN socket becomes one Binary message; its end of stream becomes a
// Close without code.
asio::awaitable<RelayResult> socket_to_gateway(std::shared_ptr<tcp::socket> page,
                                               std::shared_ptr<WsConnection> gateway,
                                               std::shared_ptr<RelayState> state) {
  auto token = asio::as_tuple(asio::use_awaitable);
  std::vector<std::uint8_t> buffer(kTurnReadBytes);
  gateway->binary(true);
  for (;;) {
    auto [read_error, n] = co_await page->async_read_some(asio::buffer(buffer), token);
    if (read_error == asio::error::eof) {
      state->closing = true;
      // Whether the gateway takes the Close does not matter any more.
      co_await gateway->async_close(websocket::close_reason{}, token);
      co_return RelayResult{};
    }
    if (read_error) co_return std::unexpected(read_error.message());
    auto [write_error, written] =
        co_await gateway->async_write(asio::buffer(buffer.data(), n), token);
    if (write_error) {
      if (state->closing) co_return RelayResult{};
      co_return std::unexpected(write_error.message());
    }
  }
}

// Binary payloads from the gateway go to the page's socket; a Close ends the relay; Text is
// dropped.
asio::awaitable<RelayResult> gateway_to_socket(std::shared_ptr<WsConnection> gateway,
                                               std::shared_ptr<tcp::socket> page,
                                               std::shared_ptr<RelayState> state) {
  auto token = asio::as_tuple(asio::use_awaitable);
  beast::flat_buffer buffer;
  for (;;) {
    auto [read_error, n] = co_await gateway->async_read(buffer, token);
    if (read_error == websocket::error::closed) co_return RelayResult{};
    if (read_error) {
      if (state->closing) co_return RelayResult{};
      co_return std::unexpected(read_error.message());
    }
    if (gateway->got_binary()) {
      auto [write_error, written] = co_await asio::async_write(*page, buffer.data(), token);
      if (write_error) co_return std::unexpected(write_error.message());
    }
    buffer.consume(buffer.size());
  }
}

// Ends a SIP relay: both WebSockets closed at the transport, without further Close frames.
struct CloseSip {
  std::shared_ptr<WsConnection> page;
  std::shared_ptr<WsConnection> gateway;
  void operator()() const {
    page->next_layer().close();
    gateway->next_layer().close();
  }
};

// Ends a TURN relay: the page's client reads end of stream first, then everything closes.
struct CloseTurn {
  std::shared_ptr<tcp::socket> page;
  std::shared_ptr<WsConnection> gateway;
  void operator()() const {
    error_code ignored;
    page->shutdown(tcp::socket::shutdown_send, ignored);
    page->close(ignored);
    gateway->next_layer().close();
  }
};

std::optional<std::string> handshake_problem(const http::request<http::empty_body>& req) {
  if (req.method() != http::verb::get) return "WebSocket handshake: the method must be GET";
  if (req.version() < 11) return "WebSocket handshake: HTTP/1.1 or later is required";
  if (!http::token_list{req[http::field::connection]}.exists("upgrade"))
    return "WebSocket handshake: missing Connection: Upgrade";
  if (!beast::iequals(req[http::field::upgrade], "websocket"))
    return "WebSocket handshake: missing Upgrade: websocket";
  if (req[http::field::sec_websocket_version] != "13")
    return "WebSocket handshake: unsupported Sec-WebSocket-Version";
  if (req.find(http::field::sec_websocket_key) == req.end())
    return "WebSocket handshake: missing Sec-WebSocket-Key";
  return std::nullopt;
}

}  // namespace

bool offers_sip(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  while (!value.empty()) {
    auto comma = value.find(',');
    auto item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == "sip") return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

asio::awaitable<RelayResult> accept_local_websocket(WsConnection& ws) {
  auto token = asio::as_tuple(asio::use_awaitable);
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  auto [read_error, n] = co_await http::async_read(ws.next_layer(), buffer, parser, token);
  if (read_error) co_return std::unexpected(read_error.message());
  auto request = parser.release();
  // A refused request gets no answer at all; the caller closes the socket.
  if (auto problem = handshake_problem(request)) co_return std::unexpected(*problem);
  if (buffer.size() > 0) ws.next_layer().unread(beast::buffers_to_string(buffer.data()));

  const bool sip = offers_sip(request[http::field::sec_websocket_protocol]);
  apply_relay_settings(ws);
  ws.set_option(websocket::stream_base::decorator([sip](websocket::response_type& res) {
    if (sip) res.set(http::field::sec_websocket_protocol, "sip");
  }));
  auto [accept_error] = co_await ws.async_accept(request, token);
  if (accept_error) co_return std::unexpected(accept_error.message());
  co_return RelayResult{};
}

asio::awaitable<RelayResult> relay_sip(tcp::socket stream, TunnelTarget target,
                                       GatewayOptions options) {
  // SIP messages come in quick succession (a 200 and its ACK, a run of NOTIFYs): without this,
  // Nagle's algorithm and the peer's delayed ACK hold each one back by up to 40 ms.
  error_code ignored;
  stream.set_option(tcp::no_delay(true), ignored);
  auto page = std::make_shared<WsConnection>(std::move(stream));
  auto accepted = co_await accept_local_websocket(*page);
  if (!accepted) {
    page->next_layer().close();
    co_return accepted;
  }
  // Nothing is read from the page meanwhile: what it sends waits on its socket.
  std::string path = "/t/sip";
  std::optional<std::string> protocol = "sip";
  auto gateway = co_await connect_gateway(std::move(target), std::move(path), std::move(protocol),
                                          std::move(options));
  if (!gateway) {
    page->next_layer().close();
    co_return std::unexpected(gateway.error());
  }
  auto gw = *gateway;
  auto state = std::make_shared<RelayState>();
  // Named locals, not temporaries in the co_await expression: g++ 12 destroys such temporaries
  // twice.
  auto up = forward_messages(page, gw, state);
  auto down = forward_messages(gw, page, state);
  std::function<void()> stop = CloseSip{page, gw};
  RelayResult result = co_await select_first(std::move(up), std::move(down), std::move(stop));
  co_return result;
}

asio::awaitable<RelayResult> relay_turn(tcp::socket stream, TunnelTarget target,
                                        GatewayOptions options) {
  error_code ec;
  stream.set_option(tcp::no_delay(true), ec);
  if (ec) {
    stream.close(ec);
    co_return std::unexpected(ec.message());
  }
  auto page = std::make_shared<tcp::socket>(std::move(stream));
  std::string path = "/t/turn";
  auto gateway = co_await connect_gateway(std::move(target), std::move(path), std::nullopt,
                                          std::move(options));
  if (!gateway) {
    page->close(ec);
    co_return std::unexpected(gateway.error());
  }
  auto gw = *gateway;
  auto state = std::make_shared<RelayState>();
  auto up = socket_to_gateway(page, gw, state);
  auto down = gateway_to_socket(gw, page, state);
  std::function<void()> stop = CloseTurn{page, gw};
  RelayResult result = co_await select_first(std::move(up), std::move(down), std::move(stop));
  co_return result;
}

asio::awaitable<void> relay_connection(tcp::socket stream, RelayKind kind, TunnelTarget target,
                                       GatewayOptions options) {
  RelayResult result;
  try {
    if (kind == RelayKind::sip)
      result = co_await relay_sip(std::move(stream), std::move(target), std::move(options));
    else
      result = co_await relay_turn(std::move(stream), std::move(target), std::move(options));
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  }
  if (!result) log::warn(kTarget, "tunnel connection ended: {}", result.error());
}

}  // namespace quellion::tunnel
