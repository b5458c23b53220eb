// The stream under both WebSockets of a relay: a TCP connection, plain or under TLS, that watches
// the frame headers passing through it.
//
// Beast limits whole messages but not single frames, so each read fails when it brings a frame
// over the limit.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quellion::tunnel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// WebSocket settings of both ends of every relay.
inline constexpr std::size_t kMaxMessageBytes = 64u << 20;
inline constexpr std::uint64_t kMaxFrameBytes = 16u << 20;
inline constexpr std::size_t kBufferBytes = 128u << 10;

// Follows the bytes of one direction of a WebSocket connection: first the HTTP head of the
// opening handshake, then frame after frame. Reports a frame whose payload is over the limit.
class FrameScanner {
 public:
  explicit FrameScanner(std::uint64_t max_frame = kMaxFrameBytes) : max_frame_(max_frame) {}
  // False once a frame over the limit has been seen.
  bool feed(const std::uint8_t* data, std::size_t size);

 private:
  enum class Mode { head, frame_header, payload };
  Mode mode_ = Mode::head;
  int head_end_matched_ = 0;  // bytes of "\r\n\r\n" matched so far
  std::array<std::uint8_t, 14> header_{};
  std::size_t header_size_ = 0;
  std::uint64_t payload_left_ = 0;
  std::uint64_t max_frame_;
};

// A TCP connection, plain or under TLS, as the layer below a relay's WebSocket.
class RelayStream {
 public:
  using executor_type = asio::any_io_executor;
  using tls_stream = asio::ssl::stream<tcp::socket>;

  explicit RelayStream(tcp::socket socket) : plain_(std::move(socket)) {}
  RelayStream(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls_context)
      : tls_context_(std::move(tls_context)),
        tls_(std::make_unique<tls_stream>(std::move(socket), *tls_context_)) {}
  RelayStream(RelayStream&&) = delete;

  executor_type get_executor() { return socket().get_executor(); }
  tcp::socket& socket() { return tls_ ? tls_->next_layer() : *plain_; }
  // The TLS layer, or null for a plain connection.
  tls_stream* tls() { return tls_.get(); }
  // Bytes that were read past the opening request; they are the first bytes read next.
  void unread(std::string bytes) { pending_ = std::move(bytes) + pending_; }
  // Closes the transport without any closing handshake (TCP or TLS).
  void close();

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        ReadOp<MutableBuffers>{this, buffers}, token, socket());
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          if (tls_)
            tls_->async_write_some(b, std::move(handler));
          else
            plain_->async_write_some(b, std::move(handler));
        },
        token, buffers);
  }

  // What Beast calls to end the transport after a closing handshake, or on failure.
  friend void teardown(beast::role_type role, RelayStream& stream, boost::system::error_code& ec) {
    websocket::teardown(role, stream.socket(), ec);
  }
  template <typename Handler>
  friend void async_teardown(beast::role_type role, RelayStream& stream, Handler&& handler) {
    websocket::async_teardown(role, stream.socket(), std::forward<Handler>(handler));
  }
  friend void beast_close_socket(RelayStream& stream) { stream.close(); }

 private:
  template <typename MutableBuffers>
  struct ReadOp {
    RelayStream* stream;
    MutableBuffers buffers;
    int state = 0;

    template <typename Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (state == 0) {
        if (!stream->pending_.empty()) {
          state = 2;
          asio::post(stream->get_executor(), std::move(self));
          return;
        }
        state = 1;
        if (stream->tls_)
          stream->tls_->async_read_some(buffers, std::move(self));
        else
          stream->plain_->async_read_some(buffers, std::move(self));
        return;
      }
      if (state == 2) {
        n = asio::buffer_copy(buffers, asio::buffer(stream->pending_));
        stream->pending_.erase(0, n);
        self.complete({}, n);
        return;
      }
      if (!ec && !stream->scan(buffers, n)) {
        ec = websocket::error::message_too_big;
        n = 0;
      }
      self.complete(ec, n);
    }
  };

  template <typename MutableBuffers>
  bool scan(const MutableBuffers& buffers, std::size_t n) {
    for (auto it = asio::buffer_sequence_begin(buffers);
         n > 0 && it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b = *it;
      std::size_t take = std::min(n, b.size());
      if (!scanner_.feed(static_cast<const std::uint8_t*>(b.data()), take)) return false;
      n -= take;
    }
    return true;
  }

  std::optional<tcp::socket> plain_;
  std::shared_ptr<asio::ssl::context> tls_context_;
  std::unique_ptr<tls_stream> tls_;
  std::string pending_;
  FrameScanner scanner_;
};

using WsConnection = websocket::stream<RelayStream>;

// Message and frame limits, buffers, no fragmentation of what is sent, no extensions, no
// time-outs or keep-alive pings of Beast's own.
void apply_relay_settings(WsConnection& ws);

}  // namespace quellion::tunnel
