// The stream under both ends of a relay, and the WebSocket frames the relay drives on it.
//
// After the opening handshake the relay reads and writes the frames itself rather than through
// Beast's websocket stream, because a relay must not behave like an endpoint: it forwards a Close
// without answering it, passes on a Close whose code may not travel as 1002, answers a Ping
// without waiting for a write that a stalled peer holds up, and gives back the memory of a large
// message once it has gone.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/utf8.h"

namespace quellion::tunnel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// WebSocket settings of both ends of every relay.
inline constexpr std::size_t kMaxMessageBytes = 64u << 20;
inline constexpr std::uint64_t kMaxFrameBytes = 16u << 20;
inline constexpr std::size_t kBufferBytes = 128u << 10;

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
  // Closes the transport without any closing handshake (TCP or TLS).
  void close();

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          if (tls_)
            tls_->async_read_some(b, std::move(handler));
          else
            plain_->async_read_some(b, std::move(handler));
        },
        token, buffers);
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

 private:
  std::optional<tcp::socket> plain_;
  std::shared_ptr<asio::ssl::context> tls_context_;
  std::unique_ptr<tls_stream> tls_;
};

// Calls `on_expiry` once when `limit` passes before disarm() (or the destructor). It runs on
// `executor`, which must be the strand of the waiting task; it ends what the task waits for,
// usually by closing its socket.
class Deadline {
 public:
  Deadline(asio::any_io_executor executor, std::chrono::steady_clock::duration limit,
           std::function<void()> on_expiry);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  void disarm();
  bool expired() const { return state_->expired; }

 private:
  struct State {
    State(asio::any_io_executor executor, std::function<void()> f)
        : timer(std::move(executor)), on_expiry(std::move(f)) {}
    asio::steady_timer timer;
    std::function<void()> on_expiry;
    bool armed = true;
    bool expired = false;
  };
  std::shared_ptr<State> state_;
};

// ---- frames ----

// Client: masks what it sends and refuses masked frames. Server: the other way round.
enum class Role { client, server };

enum class Opcode : std::uint8_t {
  continuation = 0,
  text = 1,
  binary = 2,
  close = 8,
  ping = 9,
  pong = 10,
};

struct FrameHeader {
  bool fin = false;
  Opcode opcode = Opcode::continuation;
  bool masked = false;
  std::array<std::uint8_t, 4> mask{};
  std::uint64_t length = 0;
  std::size_t size = 0;  // bytes of the header itself
};

enum class FrameStatus {
  ok,
  need_more,       // the header is not complete yet
  reserved_bits,   // an extension bit is set; none was negotiated
  unknown_opcode,  // 3-7 or 11-15
  bad_control,     // a control frame that is fragmented or carries over 125 bytes
  bad_masking,     // unmasked from a client, or masked from a server
  too_big,         // over the frame limit
  long_length,     // a length written in a longer form than it needs
};

struct ParsedHeader {
  FrameStatus status = FrameStatus::need_more;
  FrameHeader header;
};

// Reads one frame header from the start of `bytes`, as received by `role`.
ParsedHeader parse_frame_header(std::span<const std::uint8_t> bytes, Role role,
                                std::uint64_t max_frame = kMaxFrameBytes);
std::string_view frame_status_text(FrameStatus status);

// Writes a frame header into `out` (at most 14 bytes); returns its size.
std::size_t write_frame_header(std::uint8_t* out, Opcode opcode, std::uint64_t length,
                               const std::array<std::uint8_t, 4>* mask);

// XORs `data` with the mask key, as if it began `offset` bytes into a frame's payload.
void apply_mask(std::uint8_t* data, std::size_t size, std::array<std::uint8_t, 4> mask,
                std::size_t offset = 0);

// Whether a payload is well-formed UTF-8 (a text message, a Close reason).
inline bool is_utf8(std::span<const std::uint8_t> bytes) {
  return utf8::is_valid(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A close frame: no code at all (an empty frame), or a code with a reason.
struct CloseFrame {
  std::optional<std::uint16_t> code;
  std::string reason;
  bool operator==(const CloseFrame&) const = default;
};

// True for the codes that may be sent in a Close frame (1000-1003, 1007-1014, 3000-4999).
bool close_code_allowed(std::uint16_t code);
// A received Close as it is passed on. A code that may not be sent, a body of one byte or a
// reason that is not UTF-8 becomes 1002 "Protocol violation".
CloseFrame close_to_forward(std::span<const std::uint8_t> payload);

// ---- one WebSocket connection after its opening handshake ----

enum class MessageKind { text, binary, close };

struct Message {
  MessageKind kind = MessageKind::binary;
  // Valid until the next receive on the same connection; the sender may mask it in place.
  std::span<std::uint8_t> payload;
  CloseFrame close;  // kind close only
};

using WsResult = std::expected<void, std::string>;

// One side of a relay. Receive and send may run at the same time (one of each), all on the
// executor of the stream's socket, which must not run two handlers at once (a strand).
class WsConnection : public std::enable_shared_from_this<WsConnection> {
 public:
  WsConnection(tcp::socket socket, Role role);
  WsConnection(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls_context, Role role);
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  RelayStream& stream() { return stream_; }
  Role role() const { return role_; }
  // Bytes read past the opening handshake: the first frame bytes.
  void unread(std::span<const std::uint8_t> bytes);

  // The next Text, Binary or Close message, whole (fragments are joined). A Ping is answered
  // with a Pong as soon as nothing else is being written; Pongs are dropped. The error is a
  // display text: a protocol violation, a size limit, invalid UTF-8 in a Text, the transport
  // ending without a Close, or an I/O error.
  asio::awaitable<std::expected<Message, std::string>> receive();

  // After receive(): the next Text or Binary message of one frame that already lies whole in
  // the read buffer, taken without reading from the socket; its payload stays valid, with the
  // earlier ones, until the next receive(). Anything else (nothing buffered, a part of a frame,
  // a control frame, a fragment, a fault) gives nullopt and is left for receive().
  std::optional<Message> next_buffered();

  // Sends one message as a single frame. The payload may be masked in place.
  asio::awaitable<WsResult> send(MessageKind kind, std::span<std::uint8_t> payload);
  // Sends each message as a single frame, all in one write (a burst costs one system call).
  // Payloads may be masked in place.
  asio::awaitable<WsResult> send_all(std::span<const Message> messages);
  asio::awaitable<WsResult> send_close(const CloseFrame& close);

  // Ends the transport at once, without a Close; pending operations end with an error.
  void close();

  // Sends a Ping every `interval` and ends the connection, as close() does, when nothing at all
  // has arrived for an interval after a Ping while a receive waited the whole time: a peer
  // whose path went silent (packets dropped, no close) is noticed within two intervals, though
  // neither end has anything to send. Pending and later operations then fail with a text that
  // says so. Call it on the connection's executor; it runs there until close().
  void keep_alive(std::chrono::steady_clock::duration interval);

  // Memory held for buffers (for the tests of shrinking after a large message).
  std::size_t buffer_capacity() const;

 private:
  asio::awaitable<WsResult> fill(std::size_t at_least);
  asio::awaitable<WsResult> write_frame(Opcode opcode, std::span<std::uint8_t> payload);
  // The frames of one write: begin_burst(n), n times add_to_burst (which masks the payload in
  // place when this side masks), then write_burst (gathered, or copied into one buffer under TLS).
  void begin_burst(std::size_t frames);
  // False when no mask key could be drawn; nothing is added then.
  bool add_to_burst(Opcode opcode, std::span<std::uint8_t> payload);
  asio::awaitable<WsResult> write_burst();
  // False when the writer is still busy after `limit`.
  asio::awaitable<bool> wait_for_writer(
      std::chrono::steady_clock::duration limit = std::chrono::steady_clock::duration::max());
  void writer_done();
  void answer_ping(std::span<const std::uint8_t> payload);
  // Writes the control frames that wait for the writer: a Pong, then a Ping of our own.
  static asio::awaitable<void> write_control(std::shared_ptr<WsConnection> self);
  static asio::awaitable<void> watch_liveness(std::weak_ptr<WsConnection> weak,
                                              std::shared_ptr<asio::steady_timer> timer,
                                              std::chrono::steady_clock::duration interval);
  // What a failed operation reports: why the connection was given up, if it was, else `text`.
  std::string failure(std::string text) const;
  void release_consumed();
  std::optional<std::array<std::uint8_t, 4>> next_mask();

  RelayStream stream_;
  Role role_;

  // Received bytes not yet parsed are rd_[rd_begin_, rd_end_).
  std::vector<std::uint8_t> rd_;
  std::size_t rd_begin_ = 0, rd_end_ = 0;
  // Bytes of the message last handed out, released by the next receive.
  std::size_t rd_consumed_ = 0;
  // A fragmented message being joined.
  std::vector<std::uint8_t> message_;

  // The writer: one frame at a time; a Pong or our Ping waits here only while another frame is
  // written.
  bool writing_ = false;
  std::optional<std::vector<std::uint8_t>> pending_pong_;
  bool pending_ping_ = false;
  asio::steady_timer writer_idle_;
  std::vector<std::uint8_t> wr_;
  // Frame headers and buffers of a burst being written, kept between writes.
  std::vector<std::array<std::uint8_t, 14>> wr_headers_;
  std::vector<asio::const_buffer> wr_buffers_;
  std::size_t wr_total_ = 0;
  // Mask keys drawn ahead from the cryptographic generator, used up from mask_used_.
  std::array<std::uint8_t, 256> mask_keys_{};
  std::size_t mask_used_ = mask_keys_.size();

  // Liveness (keep_alive): when bytes last arrived, whether a read waits for the peer and since
  // when, when our unanswered Ping went out, and why the connection was given up.
  bool closed_ = false;
  std::chrono::steady_clock::time_point last_heard_{};
  bool reading_ = false;
  std::chrono::steady_clock::time_point read_started_{};
  std::optional<std::chrono::steady_clock::time_point> ping_sent_;
  std::optional<std::string> gave_up_;
  // Owned by the watch, which holds no reference to the connection while it waits.
  std::weak_ptr<asio::steady_timer> liveness_timer_;
};

}  // namespace quellion::tunnel
