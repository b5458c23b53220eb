// The frame limit on the bytes that reach a relay's WebSocket.
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "tunnel/relay_stream.h"

using namespace quellion::tunnel;

namespace {

std::vector<std::uint8_t> frame(std::uint64_t length, bool masked) {
  std::vector<std::uint8_t> out{0x82};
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

std::vector<std::uint8_t> bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

}  // namespace

TEST(RelayStream, FrameLimitFollowsHeadThenFrames) {
  // Frames after the HTTP head are measured; the limit is inclusive.
  const std::uint64_t limit = 300;
  struct Case {
    const char* what;
    std::vector<std::vector<std::uint8_t>> chunks;
    bool ok;
  };
  auto head = bytes("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n");
  auto joined = [](std::vector<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  std::vector<std::uint8_t> payload300(300, 'x');
  std::vector<std::uint8_t> payload10(10, 'y');
  const Case cases[] = {
      {"small frames",
       {joined({head, frame(10, false), payload10, frame(10, true), payload10})},
       true},
      {"a frame at the limit", {joined({head, frame(300, true), payload300})}, true},
      {"a frame over the limit (16-bit length)", {joined({head, frame(301, false)})}, false},
      {"a frame over the limit (64-bit length)", {joined({head, frame(70000, true)})}, false},
      {"a head whose end spans reads, then an oversized frame",
       {bytes("GET / HTTP/1.1\r\nHost: x\r\n\r"), bytes("\n"), frame(301, true)},
       false},
      {"payload that looks like a header is skipped",
       {joined({head, frame(3, false)}), {0x82, 0x7f, 0xff}, frame(5, false), payload10},
       true},
      {"a header split over reads", {head, {0x82}, {0x7e}, {0x01}, {0x2d}}, false},
  };
  for (const auto& c : cases) {
    FrameScanner scanner(limit);
    bool ok = true;
    for (const auto& chunk : c.chunks) ok = ok && scanner.feed(chunk.data(), chunk.size());
    EXPECT_EQ(ok, c.ok) << c.what;
  }
}
