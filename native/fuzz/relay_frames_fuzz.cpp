// The relay's frame scanner against a plain reference reading of the same bytes: whatever way the
// stream is cut into reads, the scanner must refuse exactly at the first frame over the limit.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "tunnel/gateway_connection.h"

namespace {

// Index of the byte that completes the first frame header announcing more than `max` bytes.
std::optional<std::size_t> first_oversized(std::string_view s, std::uint64_t max) {
  auto head_end = s.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::nullopt;
  std::size_t i = head_end + 4;
  for (;;) {
    if (s.size() - i < 2) return std::nullopt;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    const unsigned len7 = b1 & 0x7f;
    const std::size_t extended = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const std::size_t header = 2 + extended + ((b1 & 0x80) ? 4 : 0);
    if (s.size() - i < header) return std::nullopt;
    std::uint64_t len = len7;
    if (extended > 0) {
      len = 0;
      for (std::size_t k = 0; k < extended; ++k)
        len = (len << 8) | static_cast<unsigned char>(s[i + 2 + k]);
    }
    if (len > max) return i + header - 1;
    i += header;
    if (len > s.size() - i) return std::nullopt;
    i += static_cast<std::size_t>(len);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::uint64_t max = quellion::tunnel::kMaxFrameBytes;
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      break;
    case 1:
      max = in.ConsumeIntegralInRange<std::uint64_t>(0, 300);
      break;
    case 2:
      max = in.ConsumeIntegralInRange<std::uint64_t>(0, 70000);
      break;
    default:
      max = in.ConsumeIntegral<std::uint64_t>();
      break;
  }
  std::uint32_t cut_seed = in.ConsumeIntegral<std::uint32_t>();
  const std::string stream = in.ConsumeRemainingBytesAsString();
  const auto expected = first_oversized(stream, max);

  quellion::tunnel::FrameScanner scanner(max);
  std::size_t at = 0;
  while (at < stream.size()) {
    // A small generator cuts the stream into reads of 1 to 64 bytes.
    cut_seed = cut_seed * 1103515245u + 12345u;
    std::size_t n = std::min<std::size_t>(1 + (cut_seed >> 16) % 64, stream.size() - at);
    const bool ok = scanner.feed(reinterpret_cast<const std::uint8_t*>(stream.data()) + at, n);
    const bool refused_here = expected && *expected >= at && *expected < at + n;
    quellion::fuzz::check(ok != refused_here, "the scanner refuses exactly at the oversized frame");
    if (!ok) return 0;
    at += n;
  }
  quellion::fuzz::check(!expected, "an oversized frame inside the stream was refused");
  return 0;
}
