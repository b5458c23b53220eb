/*
 * Implements WebSocket framing over a RelayStream: parsing and writing frame headers, masking,
 * close-code checks, and a WsConnection that reads frames into a reusable buffer, joins fragments
 * and writes bursts of frames. Writes are serialized by the writing_ flag, which send_all,
 * send_close and the spawned write_control coroutine each take in turn. writer_done passes that
 * turn to queued Ping/Pong frames before it wakes waiters through the writer_idle_ timer. A data
 * message from receive() or next_buffered() points into the read buffer and stays valid until the
 * next receive(). keep_alive starts a watcher that pings at an interval and closes the connection
 * when a Ping goes unanswered while a read waits on the peer; Deadline runs a callback once after
 * a limit unless disarmed first.
 */
#include "tunnel/relay_stream.h"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace quellion::tunnel {

using boost::system::error_code;

namespace {

// Makes each await yield (error_code, result) instead of throwing, so every call site checks ec
// itself.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);
// Bytes free at the end of the read buffer below which a read first moves the unread bytes to
// its start, so that one read can take a whole burst.
constexpr std::size_t kCompactBelow = 16384;
constexpr std::string_view kNoMaskKey =
    "cannot draw a WebSocket mask key from the random generator";

// Close, Ping and Pong are opcodes 8, 9 and 10, so any opcode of 8 or above is a control frame.
bool is_control(Opcode opcode) {
  return static_cast<std::uint8_t>(opcode) >= 8;
}

// EOF means the peer dropped TCP without sending a Close frame, which gets its own wording.
std::string io_error_text(const error_code& ec) {
  if (ec == asio::error::eof) return "the connection ended without a closing handshake";
  return ec.message();
}

}  // namespace

// The state is shared with the timer handler, so the handler can still run safely after the
// Deadline is gone; armed makes the callback run at most once.
Deadline::Deadline(asio::any_io_executor executor, std::chrono::steady_clock::duration limit,
                   std::function<void()> on_expiry)
    : state_(std::make_shared<State>(std::move(executor), std::move(on_expiry))) {
  state_->timer.expires_after(limit);
  state_->timer.async_wait([state = state_](const error_code& ec) {
    // A cancelled wait reports an error; the armed check also covers a disarm that lands after the
    // timer fired but before this handler ran.
    if (ec || !state->armed) return;
    state->armed = false;
    state->expired = true;
    auto on_expiry = std::move(state->on_expiry);
    on_expiry();
  });
}

// Disarming here ensures on_expiry never runs once its owner is destroyed.
Deadline::~Deadline() {
  disarm();
}

// Repeated calls do nothing; dropping on_expiry frees whatever it captured right away rather than
// when the timer handler finally runs.
void Deadline::disarm() {
  if (!state_->armed) return;
  state_->armed = false;
  state_->on_expiry = nullptr;
  state_->timer.cancel();
}

// Errors are ignored, since either side may already have torn the socket down.
void RelayStream::close() {
  error_code ignored;
  socket().shutdown(tcp::socket::shutdown_both, ignored);
  socket().close(ignored);
}

// ---- frames ----

ParsedHeader parse_frame_header(std::span<const std::uint8_t> bytes, Role role,
                                std::uint64_t max_frame) {
  ParsedHeader out;
  if (bytes.size() < 2) return out;
  auto& h = out.header;
  const std::uint8_t b0 = bytes[0], b1 = bytes[1];
  h.fin = (b0 & 0x80) != 0;
  h.opcode = static_cast<Opcode>(b0 & 0x0f);
  h.masked = (b1 & 0x80) != 0;
  const unsigned len7 = b1 & 0x7f;
  // Header size worked out from the first two bytes: a masked frame with len7 126 needs 2+2+4 = 8
  // bytes, with 127 it needs 14, and with a short length 6.
  h.size = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (h.masked ? 4 : 0);
  // The whole header must be buffered before any check runs, so a short buffer always comes back
  // incomplete rather than as an error.
  if (bytes.size() < h.size) return out;
  // RSV1-3 are only meaningful with a negotiated extension, and this code negotiates none.
  if (b0 & 0x70) {
    out.status = FrameStatus::reserved_bits;
    return out;
  }
  switch (h.opcode) {
    case Opcode::continuation:
    case Opcode::text:
    case Opcode::binary:
    case Opcode::close:
    case Opcode::ping:
    case Opcode::pong:
      break;
    default:
      out.status = FrameStatus::unknown_opcode;
      return out;
  }
  std::size_t at = 2;
  if (len7 == 126) {
    h.length = (std::uint64_t{bytes[2]} << 8) | bytes[3];
    at = 4;
  } else if (len7 == 127) {
    h.length = 0;
    // The 64-bit length is big-endian, most significant byte first.
    for (int k = 0; k < 8; ++k) h.length = (h.length << 8) | bytes[2 + k];
    at = 10;
  } else {
    h.length = len7;
  }
  // A length must be written in its shortest form.
  if ((len7 == 126 && h.length < 126) || (len7 == 127 && h.length <= 0xffff)) {
    out.status = FrameStatus::long_length;
    return out;
  }
  // The 4-byte mask key follows the extended length, wherever that ends.
  if (h.masked) std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), 4, h.mask.begin());
  if (is_control(h.opcode) && (!h.fin || h.length > 125)) {
    out.status = FrameStatus::bad_control;
    return out;
  }
  // A server must receive masked frames and a client unmasked ones; either mismatch is refused.
  if (h.masked != (role == Role::server)) {
    out.status = FrameStatus::bad_masking;
    return out;
  }
  if (h.length > max_frame) {
    out.status = FrameStatus::too_big;
    return out;
  }
  out.status = FrameStatus::ok;
  return out;
}

std::string_view frame_status_text(FrameStatus status) {
  switch (status) {
    case FrameStatus::ok:
      return "ok";
    case FrameStatus::need_more:
      return "WebSocket frame header incomplete";
    case FrameStatus::reserved_bits:
      return "WebSocket protocol error: reserved bits set";
    case FrameStatus::unknown_opcode:
      return "WebSocket protocol error: unknown opcode";
    case FrameStatus::bad_control:
      return "WebSocket protocol error: fragmented or oversized control frame";
    case FrameStatus::bad_masking:
      return "WebSocket protocol error: wrong masking for the sender's role";
    case FrameStatus::too_big:
      return "WebSocket frame too big";
    case FrameStatus::long_length:
      return "WebSocket protocol error: a payload length not in its shortest form";
  }
  return "WebSocket protocol error";
}

// Always sets FIN, and out must have room for up to 14 bytes. Example: length 300 with a mask
// writes 0x80|opcode, 0x80|126, 0x01, 0x2C, then the key, and returns 8.
std::size_t write_frame_header(std::uint8_t* out, Opcode opcode, std::uint64_t length,
                               const std::array<std::uint8_t, 4>* mask) {
  out[0] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(opcode));
  const std::uint8_t mask_bit = mask ? 0x80 : 0;
  std::size_t n = 2;
  if (length < 126) {
    out[1] = static_cast<std::uint8_t>(mask_bit | length);
  } else if (length <= 0xffff) {
    out[1] = mask_bit | 126;
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
    n = 4;
  } else {
    out[1] = mask_bit | 127;
    for (int k = 0; k < 8; ++k) out[2 + k] = static_cast<std::uint8_t>(length >> (8 * (7 - k)));
    n = 10;
  }
  if (mask) {
    std::copy(mask->begin(), mask->end(), out + n);
    n += 4;
  }
  return n;
}

// offset is where data starts within the payload, so unmasking can resume midway; the key is
// rotated to match and repeated to 8 bytes for word-sized XOR. With offset 1 the key is m1 m2 m3
// m0 m1 m2 m3 m0. Applying it twice restores the bytes.
void apply_mask(std::uint8_t* data, std::size_t size, std::array<std::uint8_t, 4> mask,
                std::size_t offset) {
  std::array<std::uint8_t, 8> key;
  for (std::size_t k = 0; k < 8; ++k) key[k] = mask[(offset + k) % 4];
  std::uint64_t word_key;
  std::memcpy(&word_key, key.data(), 8);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    word ^= word_key;
    std::memcpy(data + i, &word, 8);
  }
  for (; i < size; ++i) data[i] ^= key[i % 8];
}

// Codes 1004-1006, 1015 and anything outside these ranges may not appear in a Close frame, so they
// are refused.
bool close_code_allowed(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

// An empty payload forwards a Close with no code, and one lone byte is a violation. Example: 03 E8
// 'b' 'y' 'e' forwards code 1000 with reason "bye", while an unlisted code or a reason that is not
// UTF-8 becomes 1002.
CloseFrame close_to_forward(std::span<const std::uint8_t> payload) {
  const CloseFrame violation{1002, "Protocol violation"};
  if (payload.empty()) return CloseFrame{};
  if (payload.size() == 1) return violation;
  const auto code = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
  auto reason = payload.subspan(2);
  if (!close_code_allowed(code) || !is_utf8(reason)) return violation;
  return CloseFrame{code, std::string(reason.begin(), reason.end())};
}

// ---- one WebSocket connection ----

WsConnection::WsConnection(tcp::socket socket, Role role)
    : stream_(std::move(socket)), role_(role), writer_idle_(stream_.get_executor()) {}

WsConnection::WsConnection(tcp::socket socket, std::shared_ptr<asio::ssl::context> tls_context,
                           Role role)
    : stream_(std::move(socket), std::move(tls_context)),
      role_(role),
      writer_idle_(stream_.get_executor()) {}

// Puts bytes back ahead of any unread buffered bytes, so the next parse sees them first; the
// buffer is rebuilt at no less than kBufferBytes.
void WsConnection::unread(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  const std::size_t have = rd_end_ - rd_begin_;
  std::vector<std::uint8_t> joined(std::max(kBufferBytes, have + bytes.size()));
  std::copy(bytes.begin(), bytes.end(), joined.begin());
  std::copy(rd_.begin() + static_cast<std::ptrdiff_t>(rd_begin_),
            rd_.begin() + static_cast<std::ptrdiff_t>(rd_end_),
            joined.begin() + static_cast<std::ptrdiff_t>(bytes.size()));
  rd_ = std::move(joined);
  rd_begin_ = 0;
  rd_end_ = have + bytes.size();
}

std::size_t WsConnection::buffer_capacity() const {
  return rd_.capacity() + message_.capacity() + wr_.capacity();
}

// Drops the single-frame message that the last receive() handed out in place, which invalidates
// its span. The buffer is rewound to zero once it is empty.
void WsConnection::release_consumed() {
  rd_begin_ += rd_consumed_;
  rd_consumed_ = 0;
  if (rd_begin_ == rd_end_) rd_begin_ = rd_end_ = 0;
  // One large message does not keep its memory for the rest of the relay's life.
  if (rd_.size() > kBufferBytes && rd_end_ - rd_begin_ <= kBufferBytes) {
    std::vector<std::uint8_t> smaller(kBufferBytes);
    std::copy(rd_.begin() + static_cast<std::ptrdiff_t>(rd_begin_),
              rd_.begin() + static_cast<std::ptrdiff_t>(rd_end_), smaller.begin());
    rd_end_ -= rd_begin_;
    rd_begin_ = 0;
    rd_ = std::move(smaller);
  }
  if (message_.capacity() > kBufferBytes) std::vector<std::uint8_t>().swap(message_);
}

// Ensures at least at_least unread bytes are buffered. If that exceeds the buffer, the unread
// bytes move to a buffer of exactly that size; otherwise they move to the front when the request
// would not fit after rd_begin_ or fewer than kCompactBelow bytes are free. Example: size 65536,
// begin 40000, end 60000 leaves 5536 free, so 20000 bytes move to offset 0.
asio::awaitable<WsResult> WsConnection::fill(std::size_t at_least) {
  if (rd_.empty()) rd_.resize(std::max(kBufferBytes, at_least));
  const std::size_t have = rd_end_ - rd_begin_;
  if (at_least > rd_.size()) {
    std::vector<std::uint8_t> bigger(at_least);
    std::copy(rd_.begin() + static_cast<std::ptrdiff_t>(rd_begin_),
              rd_.begin() + static_cast<std::ptrdiff_t>(rd_end_), bigger.begin());
    rd_ = std::move(bigger);
    rd_begin_ = 0;
    rd_end_ = have;
  } else if (rd_begin_ > 0 &&
             (rd_begin_ + at_least > rd_.size() || rd_.size() - rd_end_ < kCompactBelow)) {
    std::memmove(rd_.data(), rd_.data() + rd_begin_, have);
    rd_begin_ = 0;
    rd_end_ = have;
  }
  while (rd_end_ - rd_begin_ < at_least) {
    // reading_ and read_started_ let watch_liveness tell time spent waiting on the peer from time
    // spent elsewhere.
    reading_ = true;
    read_started_ = std::chrono::steady_clock::now();
    auto [ec, n] = co_await stream_.async_read_some(
        asio::buffer(rd_.data() + rd_end_, rd_.size() - rd_end_), kToken);
    reading_ = false;
    // failure() substitutes the liveness reason when the watcher closed the socket, instead of the
    // abort error this read sees.
    if (ec) co_return std::unexpected(failure(io_error_text(ec)));
    last_heard_ = std::chrono::steady_clock::now();
    rd_end_ += n;
  }
  co_return WsResult{};
}

// Ping and Pong frames are handled and skipped; a Close returns at once, even inside a fragmented
// message. A single-frame message is returned where it lies, while fragments are copied into
// message_ up to kMaxMessageBytes.
asio::awaitable<std::expected<Message, std::string>> WsConnection::receive() {
  release_consumed();
  bool joining = false;
  MessageKind joined_kind = MessageKind::binary;
  for (;;) {
    auto parsed = parse_frame_header(
        std::span<const std::uint8_t>(rd_.data() + rd_begin_, rd_end_ - rd_begin_), role_);
    if (parsed.status == FrameStatus::need_more) {
      // One byte more than is buffered: the header is at most 14 bytes, so the loop reaches it a
      // byte or a read at a time.
      auto more = co_await fill(rd_end_ - rd_begin_ + 1);
      if (!more) co_return std::unexpected(more.error());
      continue;
    }
    if (parsed.status != FrameStatus::ok)
      co_return std::unexpected(std::string(frame_status_text(parsed.status)));
    const FrameHeader& h = parsed.header;
    const std::size_t total = h.size + static_cast<std::size_t>(h.length);
    if (rd_end_ - rd_begin_ < total) {
      auto more = co_await fill(total);
      if (!more) co_return std::unexpected(more.error());
      continue;  // parsed again where the bytes now are
    }
    std::uint8_t* data = rd_.data() + rd_begin_ + h.size;
    std::span<std::uint8_t> payload(data, static_cast<std::size_t>(h.length));
    // Unmasking happens in place; the frame is consumed afterwards, so it is never unmasked twice.
    if (h.masked) apply_mask(data, payload.size(), h.mask);

    switch (h.opcode) {
      case Opcode::ping:
        // The payload is copied into pending_pong_, since these bytes are about to be passed over
        // and may be overwritten.
        answer_ping(payload);
        rd_begin_ += total;
        continue;
      case Opcode::pong:
        rd_begin_ += total;
        continue;
      case Opcode::close: {
        // Any fragments joined so far are dropped; a Close ends the message stream.
        Message close{MessageKind::close, {}, close_to_forward(payload)};
        rd_begin_ += total;
        co_return close;
      }
      default:
        break;
    }
    if (h.opcode == Opcode::continuation && !joining)
      co_return std::unexpected("WebSocket protocol error: a continuation without a message");
    if (h.opcode != Opcode::continuation && joining)
      co_return std::unexpected("WebSocket protocol error: a new message inside a fragmented one");
    // A continuation frame takes the kind of the frame that opened its message.
    const MessageKind kind = h.opcode == Opcode::text     ? MessageKind::text
                             : h.opcode == Opcode::binary ? MessageKind::binary
                                                          : joined_kind;
    if (!joining && h.fin) {
      // A message of one frame is handed out where it lies; the next receive releases it.
      if (kind == MessageKind::text && !is_utf8(payload))
        co_return std::unexpected("WebSocket protocol error: a Text message is not UTF-8");
      rd_consumed_ = total;
      co_return Message{kind, payload, {}};
    }
    if (!joining) {
      joining = true;
      joined_kind = kind;
      message_.clear();
    }
    if (message_.size() + payload.size() > kMaxMessageBytes)
      co_return std::unexpected("WebSocket message too big");
    message_.insert(message_.end(), payload.begin(), payload.end());
    rd_begin_ += total;
    if (h.fin) {
      if (kind == MessageKind::text && !is_utf8(message_))
        co_return std::unexpected("WebSocket protocol error: a Text message is not UTF-8");
      // The span points into message_, which the next receive() may free in release_consumed or
      // clear for another fragmented message.
      co_return Message{kind, std::span<std::uint8_t>(message_), {}};
    }
  }
}

// Returns a further complete single-frame data message that is already buffered, without reading.
// rd_consumed_ grows so that each span handed out stays valid until the next receive(). Control
// frames, fragments, incomplete frames and errors return nullopt and are left for receive().
std::optional<Message> WsConnection::next_buffered() {
  const std::size_t at = rd_begin_ + rd_consumed_;
  const auto parsed =
      parse_frame_header(std::span<const std::uint8_t>(rd_.data() + at, rd_end_ - at), role_);
  if (parsed.status != FrameStatus::ok) return std::nullopt;
  const FrameHeader& h = parsed.header;
  if (!h.fin || (h.opcode != Opcode::text && h.opcode != Opcode::binary)) return std::nullopt;
  const std::size_t total = h.size + static_cast<std::size_t>(h.length);
  if (rd_end_ - at < total) return std::nullopt;
  std::uint8_t* data = rd_.data() + at + h.size;
  std::span<std::uint8_t> payload(data, static_cast<std::size_t>(h.length));
  if (h.masked) apply_mask(data, payload.size(), h.mask);
  if (h.opcode == Opcode::text && !is_utf8(payload)) {
    // Left as it came, for receive() to refuse.
    if (h.masked) apply_mask(data, payload.size(), h.mask);
    return std::nullopt;
  }
  rd_consumed_ += total;
  return Message{h.opcode == Opcode::text ? MessageKind::text : MessageKind::binary, payload, {}};
}

std::optional<std::array<std::uint8_t, 4>> WsConnection::next_mask() {
  // Mask keys must be unpredictable to anything on the path, so that a client's payload cannot be
  // chosen to look like another protocol to an intermediary; one draw serves many frames.
  if (mask_used_ + 4 > mask_keys_.size()) {
    // RAND_bytes returns 1 on success; on failure no key is handed out and the send fails.
    if (RAND_bytes(mask_keys_.data(), static_cast<int>(mask_keys_.size())) != 1)
      return std::nullopt;
    mask_used_ = 0;
  }
  std::array<std::uint8_t, 4> mask;
  std::copy_n(mask_keys_.begin() + static_cast<std::ptrdiff_t>(mask_used_), 4, mask.begin());
  mask_used_ += 4;
  return mask;
}

void WsConnection::begin_burst(std::size_t frames) {
  // Sized once, so the header buffers already gathered stay where they are.
  wr_headers_.resize(frames);
  wr_buffers_.clear();
  wr_total_ = 0;
}

bool WsConnection::add_to_burst(Opcode opcode, std::span<std::uint8_t> payload) {
  std::array<std::uint8_t, 4> mask{};
  const bool masking = role_ == Role::client;
  if (masking) {
    auto drawn = next_mask();
    if (!drawn) return false;
    mask = *drawn;
  }
  // Each frame adds a header/payload pair, so the pair count indexes its header slot; begin_burst
  // must be given at least as many frames as are added.
  auto& header = wr_headers_[wr_buffers_.size() / 2];
  const std::size_t header_size =
      write_frame_header(header.data(), opcode, payload.size(), masking ? &mask : nullptr);
  // The caller's payload bytes are masked in place, so they are no longer readable as plain data
  // once added.
  if (masking) apply_mask(payload.data(), payload.size(), mask);
  wr_buffers_.push_back(asio::buffer(header.data(), header_size));
  wr_buffers_.push_back(asio::buffer(payload.data(), payload.size()));
  wr_total_ += header_size + payload.size();
  return true;
}

asio::awaitable<WsResult> WsConnection::write_burst() {
  // Over TLS the frames are copied into one buffer; over plain TCP the header and payload buffers
  // go out as one gathered write.
  if (stream_.tls()) {
    // One buffer, so the frames go out in as few TLS records as they fit.
    if (wr_.size() < wr_total_) wr_.resize(wr_total_);
    asio::buffer_copy(asio::buffer(wr_.data(), wr_total_), wr_buffers_);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(wr_.data(), wr_total_), kToken);
    // A write buffer grown past kBufferBytes is freed so a burst does not keep its memory.
    if (wr_.size() > kBufferBytes) std::vector<std::uint8_t>().swap(wr_);
    if (ec) co_return std::unexpected(failure(ec.message()));
    co_return WsResult{};
  }
  auto [ec, n] = co_await asio::async_write(stream_, wr_buffers_, kToken);
  if (ec) co_return std::unexpected(failure(ec.message()));
  co_return WsResult{};
}

// Does not take the writing_ turn; callers must already hold it, as write_control and send_close
// do.
asio::awaitable<WsResult> WsConnection::write_frame(Opcode opcode,
                                                    std::span<std::uint8_t> payload) {
  begin_burst(1);
  if (!add_to_burst(opcode, payload)) co_return std::unexpected(std::string(kNoMaskKey));
  co_return co_await write_burst();
}

// Waits until no write is in progress, or until limit passes (returns false). Cancelling
// writer_idle_ wakes every waiter, and each rechecks writing_, so only one of them takes the turn.
asio::awaitable<bool> WsConnection::wait_for_writer(std::chrono::steady_clock::duration limit) {
  const auto until = limit == std::chrono::steady_clock::duration::max()
                         ? asio::steady_timer::time_point::max()
                         : std::chrono::steady_clock::now() + limit;
  while (writing_) {
    // On the connection's own executor nothing can run between this check and the caller setting
    // writing_, so two writers never both proceed.
    if (std::chrono::steady_clock::now() >= until) co_return false;
    writer_idle_.expires_at(until);
    co_await writer_idle_.async_wait(kToken);
  }
  co_return true;
}

// Queued Pongs and Pings take the writer turn before any waiting data writer is woken.
void WsConnection::writer_done() {
  writing_ = false;
  if (pending_pong_ || pending_ping_) {
    writing_ = true;
    asio::co_spawn(stream_.get_executor(), write_control(shared_from_this()), asio::detached);
    return;
  }
  writer_idle_.cancel();
}

void WsConnection::answer_ping(std::span<const std::uint8_t> payload) {
  // Only the latest Ping needs its Pong.
  pending_pong_.emplace(payload.begin(), payload.end());
  // While a write is in progress, writer_done sends the stored Pong when that write finishes.
  if (writing_) return;
  writing_ = true;
  asio::co_spawn(stream_.get_executor(), write_control(shared_from_this()), asio::detached);
}

// Holding self keeps the connection alive until the loop ends. Pongs go before the Ping, the first
// failed write stops the loop, and the turn is released as writer_done would release it.
asio::awaitable<void> WsConnection::write_control(std::shared_ptr<WsConnection> self) {
  while (self->pending_pong_ || self->pending_ping_) {
    if (self->pending_pong_) {
      auto pong = std::move(*self->pending_pong_);
      self->pending_pong_.reset();
      auto written = co_await self->write_frame(Opcode::pong, pong);
      if (!written) break;
      continue;
    }
    self->pending_ping_ = false;
    auto written = co_await self->write_frame(Opcode::ping, {});
    if (!written) break;
  }
  self->writing_ = false;
  self->writer_idle_.cancel();
}

std::string WsConnection::failure(std::string text) const {
  // The reason the liveness watcher gave for giving up takes precedence over the error that
  // closing produced.
  return gave_up_ ? *gave_up_ : std::move(text);
}

// closed_ stops the liveness watcher on its next wake, and the cancels wake any writer waits and
// the liveness timer at once.
void WsConnection::close() {
  closed_ = true;
  stream_.close();
  writer_idle_.cancel();
  if (auto timer = liveness_timer_.lock()) timer->cancel();
}

// The watcher holds only a weak pointer, so it never keeps the connection alive; close() reaches
// its timer through liveness_timer_.
void WsConnection::keep_alive(std::chrono::steady_clock::duration interval) {
  auto timer = std::make_shared<asio::steady_timer>(stream_.get_executor());
  liveness_timer_ = timer;
  asio::co_spawn(stream_.get_executor(),
                 watch_liveness(weak_from_this(), std::move(timer), interval), asio::detached);
}

// Each tick sends a Ping unless the last one is still unanswered. Any bytes received count as an
// answer, not only a Pong. Example with interval 20 s: Ping at t=0, nothing heard, a read waiting
// since t=5; at t=20 it has waited only 15 s, so no action; at t=40 it has waited 35 s, so the
// connection closes.
asio::awaitable<void> WsConnection::watch_liveness(std::weak_ptr<WsConnection> weak,
                                                   std::shared_ptr<asio::steady_timer> timer,
                                                   std::chrono::steady_clock::duration interval) {
  for (;;) {
    timer->expires_after(interval);
    // A wait cut short by close() is not checked; the closed_ test below ends the loop.
    co_await timer->async_wait(kToken);
    auto self = weak.lock();
    if (!self || self->closed_) co_return;
    const auto now = std::chrono::steady_clock::now();
    if (self->ping_sent_ && self->last_heard_ < *self->ping_sent_) {
      // Unanswered. Silence counts only while a read waited for the peer all along: a relay
      // that is busy elsewhere (its other side reads slowly) has not been listening.
      if (self->reading_ && now - self->read_started_ >= interval) {
        self->gave_up_ = fmt::format(
            "no answer to a Ping within {} s: the connection went silent",
            std::chrono::duration_cast<std::chrono::milliseconds>(interval).count() / 1000.0);
        self->close();
        co_return;
      }
      continue;
    }
    self->ping_sent_ = now;
    self->pending_ping_ = true;
    if (!self->writing_) {
      self->writing_ = true;
      asio::co_spawn(self->stream_.get_executor(), write_control(self), asio::detached);
    }
  }
}

// Sends one message through the same path as a burst.
asio::awaitable<WsResult> WsConnection::send(MessageKind kind, std::span<std::uint8_t> payload) {
  const Message one{kind, payload, {}};
  co_return co_await send_all(std::span<const Message>(&one, 1));
}

// Waits with no time limit for the writer turn, then sends every message in one write. In the
// client role each payload is masked in place.
asio::awaitable<WsResult> WsConnection::send_all(std::span<const Message> messages) {
  co_await wait_for_writer();
  writing_ = true;
  begin_burst(messages.size());
  for (const auto& m : messages) {
    if (!add_to_burst(m.kind == MessageKind::text ? Opcode::text : Opcode::binary, m.payload)) {
      writer_done();
      co_return std::unexpected(std::string(kNoMaskKey));
    }
  }
  auto written = co_await write_burst();
  writer_done();
  co_return written;
}

asio::awaitable<WsResult> WsConnection::send_close(const CloseFrame& close) {
  // A Close without a code has an empty body; otherwise the body is the code big-endian, then the
  // reason bytes.
  std::vector<std::uint8_t> body(close.code ? 2 + close.reason.size() : 0);
  if (close.code) {
    body[0] = static_cast<std::uint8_t>(*close.code >> 8);
    body[1] = static_cast<std::uint8_t>(*close.code);
    std::copy(close.reason.begin(), close.reason.end(), body.begin() + 2);
  }
  // A Pong stuck behind a peer that reads nothing must not keep the relay from ending.
  if (!co_await wait_for_writer(std::chrono::seconds(1)))
    co_return std::unexpected("the Close could not be sent: the peer reads nothing");
  // The turn is taken only once wait_for_writer has confirmed no other write is in progress.
  writing_ = true;
  auto written = co_await write_frame(Opcode::close, body);
  writer_done();
  co_return written;
}

}  // namespace quellion::tunnel
