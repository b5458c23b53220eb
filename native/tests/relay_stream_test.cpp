// The relay's own WebSocket framing: frame headers and their limits, masks, Close codes that may
// travel, UTF-8, and the memory a connection gives back after a large message.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tunnel/relay_stream.h"

using namespace quellion::tunnel;

namespace {

// Builds only a frame header. The first byte defaults to 0x82, which is FIN plus the binary
// opcode. A length below 126 fits in the seven length bits. Up to 0xffff it is marked 126 and
// followed by two big-endian bytes, so 300 becomes 0x7e 0x01 0x2c. Anything larger is marked 127
// and followed by eight bytes. A masked header ends with the fixed key 1, 2, 3, 4.
std::vector<std::uint8_t> frame(std::uint64_t length, bool masked, std::uint8_t first = 0x82) {
  std::vector<std::uint8_t> out{first};
  std::uint8_t mask_bit = masked ? 0x80 : 0;
  if (length < 126) {
    out.push_back(mask_bit | static_cast<std::uint8_t>(length));
  } else if (length <= 0xffff) {
    out.push_back(mask_bit | 126);
    out.push_back(static_cast<std::uint8_t>(length >> 8));
    out.push_back(static_cast<std::uint8_t>(length));
  } else {
    out.push_back(mask_bit | 127);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  }
  if (masked) out.insert(out.end(), {1, 2, 3, 4});
  return out;
}

// A server-side connection with its client socket on loopback, and the masked frames that client
// sends.
struct ServerSide {
  // The io_context must come first, since the acceptor and client socket are built on it.
  boost::asio::io_context io;
  // Port 0 takes an ephemeral port on loopback.
  tcp::acceptor listener{io, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  tcp::socket client{io};
  std::shared_ptr<WsConnection> ws;
  std::vector<std::uint8_t> wire;

  ServerSide() {
    // The connect completes against the listen backlog, so the blocking accept that follows
    // returns at once on the same thread.
    client.connect(listener.local_endpoint());
    ws = std::make_shared<WsConnection>(listener.accept(), Role::server);
  }
  // Masks the payload with the same key 1, 2, 3, 4 that frame() writes into the header, so the
  // server side unmasks it back to the original bytes. The payload is taken by value, so the
  // caller's copy is left unmasked.
  void add(std::uint8_t first, std::vector<std::uint8_t> payload) {
    auto h = frame(payload.size(), true, first);
    wire.insert(wire.end(), h.begin(), h.end());
    apply_mask(payload.data(), payload.size(), {1, 2, 3, 4});
    wire.insert(wire.end(), payload.begin(), payload.end());
  }
  void add(std::uint8_t first, std::string_view text) {
    add(first, std::vector<std::uint8_t>(text.begin(), text.end()));
  }
};

}  // namespace

// size is the header's byte count: 2 bytes, plus 2 or 8 for an extended length, plus 4 for a mask.
// A masked 300-byte frame is therefore 2 + 2 + 4 = 8. Clients must mask and servers must not. 0x09
// lacks the FIN bit, so that Ping is fragmented. A Close of 126 bytes exceeds the 125 that control
// frames allow. 65536 is in its shortest form but still over the 300 limit.
TEST(RelayStream, FrameHeadersAndTheFrameLimit) {
  // The limit is inclusive; a header is read only once all of it is there.
  const std::uint64_t limit = 300;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> header;
    Role receiver;
    FrameStatus status;
    std::uint64_t length = 0;
    std::size_t size = 0;
  };
  const Case cases[] = {
      {"a small frame from a server", frame(10, false), Role::client, FrameStatus::ok, 10, 2},
      {"a small frame from a client", frame(10, true), Role::server, FrameStatus::ok, 10, 6},
      {"a frame at the limit", frame(300, true), Role::server, FrameStatus::ok, 300, 8},
      {"over the limit, 16-bit length", frame(301, false), Role::client, FrameStatus::too_big},
      {"over the limit, 64-bit length", frame(70000, true), Role::server, FrameStatus::too_big},
      {"a 64-bit length with its top bit set", frame(1ull << 63, true), Role::server,
       FrameStatus::too_big},
      {"one byte of a header", {0x82}, Role::client, FrameStatus::need_more},
      {"a 16-bit length not complete yet",
       {0x82, 0x7e, 0x01},
       Role::client,
       FrameStatus::need_more},
      {"the mask not complete yet", {0x82, 0x85, 1, 2, 3}, Role::server, FrameStatus::need_more},
      {"an unmasked frame from a client", frame(10, false), Role::server, FrameStatus::bad_masking},
      {"a masked frame from a server", frame(10, true), Role::client, FrameStatus::bad_masking},
      {"an extension bit", frame(10, false, 0xc2), Role::client, FrameStatus::reserved_bits},
      {"opcode 3", frame(10, false, 0x83), Role::client, FrameStatus::unknown_opcode},
      {"a fragmented Ping", frame(4, false, 0x09), Role::client, FrameStatus::bad_control},
      {"a Close of 126 bytes", frame(126, false, 0x88), Role::client, FrameStatus::bad_control},
      {"a Pong of 125 bytes", frame(125, false, 0x8a), Role::client, FrameStatus::ok, 125, 2},
      {"a continuation", frame(5, false, 0x00), Role::client, FrameStatus::ok, 5, 2},
      // Each length in its shortest form only.
      {"125 in the 16-bit form", {0x82, 0x7e, 0x00, 0x7d}, Role::client, FrameStatus::long_length},
      {"126 in the 16-bit form", {0x82, 0x7e, 0x00, 0x7e}, Role::client, FrameStatus::ok, 126, 4},
      {"5 in the 64-bit form",
       {0x82, 0x7f, 0, 0, 0, 0, 0, 0, 0, 5},
       Role::client,
       FrameStatus::long_length},
      {"65535 in the 64-bit form",
       {0x82, 0x7f, 0, 0, 0, 0, 0, 0, 0xff, 0xff},
       Role::client,
       FrameStatus::long_length},
      {"65536 in the 64-bit form",
       {0x82, 0x7f, 0, 0, 0, 0, 0, 1, 0, 0},
       Role::client,
       FrameStatus::too_big},
  };
  for (const auto& c : cases) {
    auto parsed = parse_frame_header(c.header, c.receiver, limit);
    EXPECT_EQ(parsed.status, c.status) << c.what;
    // length and size are only meaningful when parsing succeeded.
    if (c.status != FrameStatus::ok) continue;
    EXPECT_EQ(parsed.header.length, c.length) << c.what;
    EXPECT_EQ(parsed.header.size, c.size) << c.what;
  }
}

TEST(RelayStream, WrittenHeadersReadBack) {
  // Each length crosses an encoding boundary: 125 and 126 switch between the short and 16-bit
  // forms, 65535 and 65536 between the 16-bit and 64-bit forms.
  const std::array<std::uint8_t, 4> mask{9, 8, 7, 6};
  for (std::uint64_t length : {0ull, 125ull, 126ull, 65535ull, 65536ull, 16ull << 20}) {
    for (bool masked : {false, true}) {
      // 14 bytes is the largest header: 2 + 8 + 4.
      std::uint8_t out[14];
      auto size = write_frame_header(out, Opcode::binary, length, masked ? &mask : nullptr);
      // A masked header is what a client sends, so it is parsed as the server receiving it. The
      // test requires even 16 MiB to pass the kMaxFrameBytes limit.
      auto parsed =
          parse_frame_header({out, size}, masked ? Role::server : Role::client, kMaxFrameBytes);
      ASSERT_EQ(parsed.status, FrameStatus::ok) << length;
      EXPECT_EQ(parsed.header.size, size);
      EXPECT_EQ(parsed.header.length, length);
      EXPECT_TRUE(parsed.header.fin);
      if (masked) {
        EXPECT_EQ(parsed.header.mask, mask);
      }
    }
  }
  // Masking twice gives the payload back, from any offset.
  std::vector<std::uint8_t> data(37), original;
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 11);
  original = data;
  apply_mask(data.data(), data.size(), mask);
  // Byte i is XORed with mask[i % 4], so byte 13 uses mask[1], which is 8.
  EXPECT_EQ(data[0], original[0] ^ 9);
  EXPECT_EQ(data[13], original[13] ^ 8);
  apply_mask(data.data(), 5, mask);
  // The last argument is the first byte's offset within the payload. Starting at 5, the key
  // resumes at mask[1], so the two calls together exactly undo the full pass above.
  apply_mask(data.data() + 5, data.size() - 5, mask, 5);
  EXPECT_EQ(data, original);
}

// An empty body passes on as a Close with no code. A one-byte body, a code that may not travel, or
// a reason that is not UTF-8 becomes 1002. Codes shown passing are 1000, 1003, 1007, 1014 and 3000
// to 4999. Codes shown refused are below 1000, 1004 to 1006, 1015, 1016, 2999 and 5000.
TEST(RelayStream, CloseFramesAsTheyArePassedOn) {
  struct Case {
    std::vector<std::uint8_t> body;
    CloseFrame forwarded;
  };
  const CloseFrame violation{1002, "Protocol violation"};
  auto body = [](std::uint16_t code, std::string_view reason) {
    std::string b = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    b += reason;
    return std::vector<std::uint8_t>(b.begin(), b.end());
  };
  const Case cases[] = {
      {{}, CloseFrame{}},
      {{0x03}, violation},
      {body(1000, "bye"), {1000, "bye"}},
      {body(1003, ""), {1003, ""}},
      {body(1007, ""), {1007, ""}},
      {body(1014, ""), {1014, ""}},
      {body(3000, "x"), {3000, "x"}},
      {body(4999, ""), {4999, ""}},
      {body(999, ""), violation},
      {body(1004, ""), violation},
      {body(1005, ""), violation},
      {body(1006, ""), violation},
      {body(1015, ""), violation},
      {body(1016, ""), violation},
      {body(2999, ""), violation},
      {body(5000, ""), violation},
      {body(1000, "\xc3"), violation},
  };
  for (const auto& c : cases)
    EXPECT_EQ(close_to_forward(c.body), c.forwarded)
        << (c.body.size() >= 2 ? (c.body[0] << 8 | c.body[1]) : -1);
}

TEST(RelayStream, Utf8) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // The cases reject overlong forms, surrogates, code points above U+10FFFF and sequences cut
  // short at the end. A bad byte is still caught after a run of eight plain ASCII bytes.
  const Case cases[] = {
      {"", true},
      {"plain ASCII that is longer than eight bytes", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x9e", true},
      {"\xc3", false},
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"abcdefgh\xff", false},
      {"\xe2\x82", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_utf8({reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size()}),
              c.valid)
        << c.text;
}

TEST(RelayStream, ALargeMessageDoesNotKeepItsMemory) {
  namespace asio = boost::asio;
  ServerSide side;
  auto& io = side.io;
  auto ws = side.ws;
  // One 4 MiB frame, one message of three 1 MiB fragments, then a small frame.
  side.add(0x82, std::vector<std::uint8_t>(4u << 20, 'p'));
  side.add(0x02, std::vector<std::uint8_t>(1u << 20, 'p'));
  side.add(0x00, std::vector<std::uint8_t>(1u << 20, 'p'));
  side.add(0x80, std::vector<std::uint8_t>(1u << 20, 'p'));
  side.add(0x82, std::vector<std::uint8_t>(100, 'p'));
  // The whole wire is about 7 MiB, more than a socket buffers. A blocking write on this thread
  // would stall before io.run starts reading, so it runs on its own thread.
  std::thread writer([&] { asio::write(side.client, asio::buffer(side.wire)); });

  std::vector<std::size_t> sizes, capacities;
  auto read_three = [](std::shared_ptr<WsConnection> ws, std::vector<std::size_t>& sizes,
                       std::vector<std::size_t>& capacities) -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto m = co_await ws->receive();
      // Throwing makes done.get() rethrow, so a receive error fails the test instead of being
      // lost.
      if (!m) throw std::runtime_error(m.error());
      sizes.push_back(m->payload.size());
      capacities.push_back(ws->buffer_capacity());
    }
  };
  auto done = asio::co_spawn(io, read_three(ws, sizes, capacities), asio::use_future);
  // run returns once the coroutine has finished and no work is left; by then every byte has been
  // read, so the writer can be joined.
  io.run();
  writer.join();
  done.get();
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4u << 20, 3u << 20, 100}));
  // While a message is held, the buffer grows to fit all of it. After the 100-byte message it must
  // drop back to at most one read buffer.
  EXPECT_GE(capacities[0], 4u << 20);
  EXPECT_GE(capacities[1], 3u << 20);
  EXPECT_LE(capacities[2], kBufferBytes) << "back to one read buffer";
}

// receive awaits one message, and next_buffered then hands out further whole messages already in
// the buffer without waiting. A burst stops at a control frame, a fragment, or a Text payload that
// is not UTF-8; that payload is left for receive to report as an error.
TEST(RelayStream, MessagesThatArriveTogetherAreTakenTogether) {
  namespace asio = boost::asio;
  ServerSide side;
  auto& io = side.io;
  auto ws = side.ws;
  side.add(0x82, "one");
  side.add(0x81, "two");
  side.add(0x89, "ping");  // a control frame ends a burst
  side.add(0x82, "three");
  side.add(0x81, "\xff");  // not UTF-8: left whole for receive() to refuse
  side.add(0x02, "frag");  // a fragment ends a burst
  // Everything is in the socket before the first read.
  asio::write(side.client, asio::buffer(side.wire));

  auto text = [](const Message& m) { return std::string(m.payload.begin(), m.payload.end()); };
  std::vector<std::string> steps;
  auto read = [&]() -> asio::awaitable<void> {
    auto one = co_await ws->receive();
    auto two = ws->next_buffered();
    steps.push_back(text(*one) + "," + (two ? text(*two) : "-"));
    steps.push_back(ws->next_buffered() ? "more" : "stop at the Ping");
    // The first message's payload stays valid after the later next_buffered calls.
    steps.push_back(text(*one) + " still readable");
    // The Ping is not returned as a message: this receive goes straight on to "three".
    auto three = co_await ws->receive();
    steps.push_back(text(*three));
    steps.push_back(ws->next_buffered() ? "more" : "stop at the bad Text");
    auto bad = co_await ws->receive();
    steps.push_back(bad ? "accepted" : bad.error());
  };
  auto done = asio::co_spawn(io, read(), asio::use_future);
  io.run();
  done.get();
  EXPECT_EQ(steps,
            (std::vector<std::string>{"one,two", "stop at the Ping", "one still readable", "three",
                                      "stop at the bad Text",
                                      "WebSocket protocol error: a Text message is not UTF-8"}));
}
