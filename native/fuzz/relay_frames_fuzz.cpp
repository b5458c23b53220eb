// The relay's frame reader against a plain reference reading of the same bytes: a header is
// accepted only when it is whole, within the limit and well formed, any shorter prefix of it asks
// for more, and a Close passed on is always one the other side may receive.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "tunnel/relay_stream.h"

namespace {

namespace rt = quellion::tunnel;

// The header's size by the plain reading of its first two bytes.
std::size_t reference_size(std::uint8_t b1) {
  const unsigned len7 = b1 & 0x7f;
  return 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((b1 & 0x80) ? 4 : 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quellion::fuzz::check;
  FuzzedDataProvider in(data, size);
  const auto role = in.ConsumeBool() ? rt::Role::client : rt::Role::server;
  std::uint64_t max = rt::kMaxFrameBytes;
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0:
      break;
    case 1:
      max = in.ConsumeIntegralInRange<std::uint64_t>(0, 70000);
      break;
    default:
      max = in.ConsumeIntegral<std::uint64_t>();
      break;
  }
  const std::vector<std::uint8_t> bytes = in.ConsumeRemainingBytes<std::uint8_t>();
  const std::span<const std::uint8_t> all(bytes);

  const auto parsed = rt::parse_frame_header(all, role, max);
  if (bytes.size() < 2) {
    check(parsed.status == rt::FrameStatus::need_more, "fewer than two bytes ask for more");
    return 0;
  }
  if (parsed.status == rt::FrameStatus::ok) {
    const auto& h = parsed.header;
    check(h.size == reference_size(bytes[1]), "the header's size is read from its first bytes");
    check(h.size <= bytes.size(), "an accepted header lies within what was received");
    check(h.length <= max, "an accepted frame is within the limit");
    check((bytes[0] & 0x70) == 0, "no reserved bit is accepted");
    check(h.masked == (role == rt::Role::server), "masking follows the role");
    const bool control = (bytes[0] & 0x08) != 0;
    if (control) check(h.fin && h.length <= 125, "control frames are whole and short");
    for (std::size_t n = 0; n < h.size; ++n) {
      const auto part = rt::parse_frame_header(all.first(n), role, max);
      check(part.status != rt::FrameStatus::ok, "a partial header is never accepted");
    }
    if (h.length <= bytes.size() - h.size) {
      std::vector<std::uint8_t> payload(
          bytes.begin() + static_cast<std::ptrdiff_t>(h.size),
          bytes.begin() + static_cast<std::ptrdiff_t>(h.size + h.length));
      if (h.masked) rt::apply_mask(payload.data(), payload.size(), h.mask);
      if (h.opcode == rt::Opcode::close) {
        const auto close = rt::close_to_forward(payload);
        if (close.code) {
          check(rt::close_code_allowed(*close.code),
                "a Close passed on carries a code that may travel");
          check(
              rt::is_utf8(std::span<const std::uint8_t>(
                  reinterpret_cast<const std::uint8_t*>(close.reason.data()), close.reason.size())),
              "a Close passed on carries UTF-8");
        }
      }
    }
  }
  return 0;
}
