// A stand-in for the service's gateway: a WebSocket server on a loopback port (plain or TLS)
// with "/t/sip" and "/t/turn", which checks "Authorization: Bearer <token>", records what
// arrives and echoes it or lets the test speak. Plus a blocking WebSocket client for the page's
// side of a relay, with bounded waits.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/tls_test_server.h"

namespace quellion::testing {

class FakeGateway {
 public:
  struct Options {
    std::string token = "gateway-token";
    // Serve wss with this PKI's server certificate.
    std::optional<TestPki> tls;
    // The Sec-WebSocket-Protocol answered on "/t/sip" and "/t/turn" (none when empty).
    std::optional<std::string> sip_protocol = "sip";
    std::optional<std::string> turn_protocol;
    // Sends every message back on the same connection. Turn off to speak with send().
    bool echo = true;
    // Keeps every message in connections(); long runs that only need the echo turn it off.
    bool record = true;
    // Reads nothing after the opening handshake (so it never answers a Close either), with a
    // small receive buffer, so that whoever writes to it stalls soon.
    bool stall_reads = false;
  };
  struct Message {
    bool binary = false;
    std::string payload;
    bool operator==(const Message&) const = default;
  };
  struct Connection {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
    int status = 0;                                            // 101, 401, 404
    std::vector<Message> messages;
    bool close_received = false;
    boost::beast::websocket::close_reason close;
    bool ended = false;  // the session is over (closed or failed)
    int pings = 0;       // Pings received (each answered by the WebSocket layer while it reads)
    std::optional<std::string> header(std::string_view name) const;
  };

  explicit FakeGateway(Options options);
  FakeGateway() : FakeGateway(Options{}) {}
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:<port>" or "wss://127.0.0.1:<port>".
  std::string url() const;
  const std::string& token() const;

  std::vector<Connection> connections() const;
  // Waits, bounded, until the condition holds over the connections (the bound only turns a hang
  // into a failure, as in eventually()).
  bool wait_until(const std::function<bool(const std::vector<Connection>&)>& condition,
                  std::chrono::milliseconds timeout = std::chrono::minutes(2)) const;

  // Speaks on an accepted connection (by its index in connections()).
  void send(std::size_t index, Message message);
  void close(std::size_t index, boost::beast::websocket::close_reason reason);
  void ping(std::size_t index, std::string payload);
  // Writes bytes as they are, below the WebSocket (for frames Beast would not send).
  void send_raw(std::size_t index, std::string bytes);
  // Bytes received on the connection that nothing has read yet.
  std::size_t unread_bytes(std::size_t index) const;
  // Ends the TCP connection without a closing handshake.
  void drop(std::size_t index);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A blocking WebSocket client on 127.0.0.1 (the page's side of the SIP relay). Every read waits
// at most 10 s, so a broken relay fails a test instead of hanging it.
class PageWebSocket {
 public:
  // Connects and opens; `protocol` is offered in Sec-WebSocket-Protocol when given. Each message
  // goes as one frame, or in frames of `fragment_bytes` when that is not 0.
  PageWebSocket(std::uint16_t port, std::optional<std::string> protocol = "sip",
                std::string target = "/", std::string bind_address = "127.0.0.1",
                std::size_t fragment_bytes = 0,
                std::optional<std::string> origin = "app://localhost");
  ~PageWebSocket();

  // The Sec-WebSocket-Protocol of the answer, if any.
  std::optional<std::string> answered_protocol() const;
  // Gives up (and closes the socket) after `wait`.
  void send(const FakeGateway::Message& message,
            std::chrono::milliseconds wait = std::chrono::seconds(10));
  // The next message; nullopt with `error` set when the connection ended (a Close is reported
  // through close_reason()).
  std::optional<FakeGateway::Message> read();
  std::string error() const;
  bool close_received() const;
  boost::beast::websocket::close_reason close_reason() const;
  // Starts and completes the closing handshake (as far as the other side answers).
  void close(boost::beast::websocket::close_reason reason);
  // Whether the other side answered the last close() with a Close of its own.
  bool close_answered() const;
  // Raw socket access for sending frames the WebSocket client would not.
  boost::asio::ip::tcp::socket& socket();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The 20-byte header of a STUN Binding request announcing `attribute_bytes` more bytes: what a
// TURN client sends first.
std::string stun_header(std::uint16_t attribute_bytes = 0);

// A plain TCP client of 127.0.0.1 with bounded reads (the page's TURN client).
class PageTcp {
 public:
  explicit PageTcp(std::uint16_t port);
  ~PageTcp();
  void write(std::string_view bytes);
  // Reads exactly n bytes; fewer when the stream ends or a read times out.
  std::string read_exactly(std::size_t n);
  // True when the next read reports end of stream (not a reset or a time-out).
  bool reads_end_of_stream();
  void shutdown_send();
  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
};

// True when a TCP connection to 127.0.0.1:port is refused.
bool connection_refused(std::uint16_t port);

}  // namespace quellion::testing
