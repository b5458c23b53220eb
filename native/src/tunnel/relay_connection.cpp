#include "tunnel/relay_connection.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "lib/log.h"
#include "os/net.h"

namespace quellion::tunnel {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

constexpr std::string_view kTarget = "quellion_lib::tunnel";
constexpr std::size_t kTurnReadBytes = 16384;
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
// Messages already received that are passed on in one write, at most.
constexpr std::size_t kMaxBurst = 64;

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

std::string seconds_text(std::chrono::steady_clock::duration d) {
  return fmt::format("{} s",
                     std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 1000.0);
}

// Whole messages from one WebSocket to the other, same kind and payload. A Close is passed on
// and ends the loop at once: the relay neither answers it nor waits for the answer.
// Messages that arrived together leave together, in one write.
asio::awaitable<RelayResult> forward_messages(std::shared_ptr<WsConnection> from,
                                              std::shared_ptr<WsConnection> to) {
  std::vector<Message> burst;
  for (;;) {
    auto message = co_await from->receive();
    if (!message) co_return std::unexpected(message.error());
    if (message->kind == MessageKind::close) {
      auto sent = co_await to->send_close(message->close);
      if (!sent) co_return std::unexpected(sent.error());
      co_return RelayResult{};
    }
    burst.clear();
    burst.push_back(std::move(*message));
    while (burst.size() < kMaxBurst) {
      auto more = from->next_buffered();
      if (!more) break;
      burst.push_back(std::move(*more));
    }
    auto sent = co_await to->send_all(burst);
    if (!sent) co_return std::unexpected(sent.error());
  }
}

// Each read of the page's TURN socket becomes one Binary message, starting with the bytes that
// were read to check for STUN; its end of stream becomes a Close without code.
asio::awaitable<RelayResult> socket_to_gateway(std::shared_ptr<tcp::socket> page,
                                               std::shared_ptr<WsConnection> gateway,
                                               std::vector<std::uint8_t> buffer,
                                               std::size_t first) {
  if (first > 0) {
    auto sent =
        co_await gateway->send(MessageKind::binary, std::span<std::uint8_t>(buffer.data(), first));
    if (!sent) co_return std::unexpected(sent.error());
  }
  for (;;) {
    auto [read_error, n] = co_await page->async_read_some(asio::buffer(buffer), kToken);
    if (read_error == asio::error::eof) {
      // Whether the gateway takes the Close does not matter any more. (A named local: g++ 12
      // destroys a temporary in a co_await expression twice.)
      const CloseFrame without_code;
      co_await gateway->send_close(without_code);
      co_return RelayResult{};
    }
    if (read_error) co_return std::unexpected(read_error.message());
    auto sent =
        co_await gateway->send(MessageKind::binary, std::span<std::uint8_t>(buffer.data(), n));
    if (!sent) co_return std::unexpected(sent.error());
  }
}

// Binary payloads from the gateway go to the page's socket; a Close ends the relay; Text is
// dropped. Payloads that arrived together leave together, in one write.
asio::awaitable<RelayResult> gateway_to_socket(std::shared_ptr<WsConnection> gateway,
                                               std::shared_ptr<tcp::socket> page) {
  std::vector<asio::const_buffer> burst;
  for (;;) {
    auto message = co_await gateway->receive();
    if (!message) co_return std::unexpected(message.error());
    if (message->kind == MessageKind::close) co_return RelayResult{};
    burst.clear();
    if (message->kind == MessageKind::binary)
      burst.push_back(asio::buffer(message->payload.data(), message->payload.size()));
    while (burst.size() < kMaxBurst) {
      auto more = gateway->next_buffered();
      if (!more) break;
      if (more->kind == MessageKind::binary)
        burst.push_back(asio::buffer(more->payload.data(), more->payload.size()));
    }
    if (burst.empty()) continue;
    auto [write_error, written] = co_await asio::async_write(*page, burst, kToken);
    if (write_error) co_return std::unexpected(write_error.message());
  }
}

// Ends a SIP relay: both WebSockets closed at the transport, without further Close frames.
struct CloseSip {
  std::shared_ptr<WsConnection> page;
  std::shared_ptr<WsConnection> gateway;
  void operator()() const {
    page->close();
    gateway->close();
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
    gateway->close();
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
  if (!valid_websocket_key(req[http::field::sec_websocket_key]))
    return "WebSocket handshake: Sec-WebSocket-Key is not 16 bytes in base64";
  // Browsers cannot forge Origin: this keeps every web page but ours out.
  auto origin = req.find(http::field::origin);
  if (origin == req.end() || origin->value() != kPageOrigin)
    return "WebSocket handshake: refused a request from another Origin";
  return std::nullopt;
}

// The owner check: a connection from another user's process is never relayed.
RelayResult check_owner(const tcp::socket& stream) {
  error_code ec;
  const auto local = stream.local_endpoint(ec);
  if (ec) return std::unexpected(ec.message());
  const auto peer = stream.remote_endpoint(ec);
  if (ec) return std::unexpected(ec.message());
  if (!local.address().is_v4() || !peer.address().is_v4())
    return std::unexpected("refused a connection that is not IPv4");
  os::TcpConnection connection{local.address().to_v4().to_bytes(), local.port(),
                               peer.address().to_v4().to_bytes(), peer.port()};
  auto own = os::peer_is_own_user(connection);
  if (!own)
    return std::unexpected(fmt::format("cannot tell whose connection it is: {}", own.error()));
  if (!*own) return std::unexpected("refused a connection of another user");
  return {};
}

}  // namespace

bool valid_websocket_key(std::string_view key) {
  // 16 bytes in base64: 22 characters of the alphabet and two "=" of padding.
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (key.size() != 24 || !key.ends_with("==")) return false;
  return std::ranges::all_of(key.substr(0, 22),
                             [&](char c) { return kAlphabet.find(c) != std::string_view::npos; });
}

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

bool starts_like_stun(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 8) return false;
  const unsigned length = (unsigned{bytes[2]} << 8) | bytes[3];
  return (bytes[0] & 0xc0) == 0 && length % 4 == 0 && bytes[4] == 0x21 && bytes[5] == 0x12 &&
         bytes[6] == 0xa4 && bytes[7] == 0x42;
}

asio::awaitable<RelayResult> accept_local_websocket(WsConnection& ws) {
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(16 * 1024);
  auto [read_error, n] = co_await http::async_read(ws.stream(), buffer, parser, kToken);
  if (read_error) co_return std::unexpected(read_error.message());
  auto request = parser.release();
  // A refused request gets no answer at all; the caller closes the socket.
  if (auto problem = handshake_problem(request)) co_return std::unexpected(*problem);

  // Only "sip" is ever echoed; no extension is taken up.
  std::string answer = fmt::format(
      "HTTP/{}.{} 101 Switching Protocols\r\nconnection: Upgrade\r\nupgrade: websocket\r\n"
      "sec-websocket-accept: {}\r\n",
      request.version() / 10, request.version() % 10,
      websocket_accept(request[http::field::sec_websocket_key]));
  if (offers_sip(request[http::field::sec_websocket_protocol]))
    answer += "sec-websocket-protocol: sip\r\n";
  answer += "\r\n";
  auto [write_error, written] =
      co_await asio::async_write(ws.stream(), asio::buffer(answer), kToken);
  if (write_error) co_return std::unexpected(write_error.message());
  const auto rest = buffer.data();
  ws.unread(
      std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(rest.data()), rest.size()));
  co_return RelayResult{};
}

asio::awaitable<RelayResult> relay_sip(tcp::socket stream, TunnelTarget target,
                                       GatewayOptions options) {
  // SIP messages come in quick succession (a 200 and its ACK, a run of NOTIFYs): without this,
  // Nagle's algorithm and the peer's delayed ACK hold each one back by up to 40 ms.
  error_code ignored;
  stream.set_option(tcp::no_delay(true), ignored);
  auto executor = stream.get_executor();
  auto page = std::make_shared<WsConnection>(std::move(stream), Role::server);
  RelayResult accepted;
  {
    Deadline deadline(executor, options.time_limit, [page] { page->close(); });
    accepted = co_await accept_local_websocket(*page);
    if (deadline.expired())
      accepted = std::unexpected("the opening handshake took longer than " +
                                 seconds_text(options.time_limit));
  }
  if (!accepted) {
    page->close();
    co_return accepted;
  }
  // Nothing is read from the page meanwhile: what it sends waits on its socket.
  std::string path = "/t/sip";
  std::optional<std::string> protocol = "sip";
  auto gateway = co_await connect_gateway(std::move(target), std::move(path), std::move(protocol),
                                          std::move(options));
  if (!gateway) {
    page->close();
    co_return std::unexpected(gateway.error());
  }
  auto gw = *gateway;
  // Named locals, not temporaries in the co_await expression: g++ 12 destroys such temporaries
  // twice.
  auto up = forward_messages(page, gw);
  auto down = forward_messages(gw, page);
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
  auto executor = stream.get_executor();
  auto page = std::make_shared<tcp::socket>(std::move(stream));

  // A web page can make a browser send an HTTP request here, never a STUN message: nothing but
  // STUN reaches the gateway.
  std::vector<std::uint8_t> buffer(kTurnReadBytes);
  std::size_t first = 0;
  {
    Deadline deadline(executor, options.time_limit, [page] {
      error_code ignored;
      page->close(ignored);
    });
    while (first < 8) {
      auto [read_error, n] = co_await page->async_read_some(
          asio::buffer(buffer.data() + first, buffer.size() - first), kToken);
      if (deadline.expired())
        co_return std::unexpected("no STUN message within " + seconds_text(options.time_limit));
      if (read_error == asio::error::eof && first == 0) {
        page->close(ec);
        co_return RelayResult{};  // connected and left without a word
      }
      if (read_error) {
        page->close(ec);
        co_return std::unexpected(read_error.message());
      }
      first += n;
    }
  }
  if (!starts_like_stun(std::span<const std::uint8_t>(buffer.data(), first))) {
    page->close(ec);
    co_return std::unexpected("refused a TURN connection that does not begin with STUN");
  }

  std::string path = "/t/turn";
  auto gateway = co_await connect_gateway(std::move(target), std::move(path), std::nullopt,
                                          std::move(options));
  if (!gateway) {
    page->close(ec);
    co_return std::unexpected(gateway.error());
  }
  auto gw = *gateway;
  auto up = socket_to_gateway(page, gw, std::move(buffer), first);
  auto down = gateway_to_socket(gw, page);
  std::function<void()> stop = CloseTurn{page, gw};
  RelayResult result = co_await select_first(std::move(up), std::move(down), std::move(stop));
  co_return result;
}

asio::awaitable<void> relay_connection(tcp::socket stream, RelayKind kind, TunnelTarget target,
                                       GatewayOptions options, std::shared_ptr<void> hold) {
  RelayResult result;
  try {
    result = check_owner(stream);
    if (!result) {
      error_code ignored;
      stream.close(ignored);
    } else if (kind == RelayKind::sip) {
      result = co_await relay_sip(std::move(stream), std::move(target), std::move(options));
    } else {
      result = co_await relay_turn(std::move(stream), std::move(target), std::move(options));
    }
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  }
  hold.reset();
  if (!result) log::warn(kTarget, "tunnel connection ended: {}", result.error());
}

}  // namespace quellion::tunnel
