// Strict base64: every byte string encodes and decodes back, and every text that decodes is the
// one encoding of what it decodes to.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "updates/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace qu = quellion::updates;
  using quellion::fuzz::check;
  const std::string_view text = quellion::fuzz::as_text(data, size);

  const std::string encoded = qu::base64_encode(text);
  check(encoded.size() == (text.size() + 2) / 3 * 4, "the encoding has the usual length");
  auto decoded = qu::base64_decode(encoded);
  check(decoded && *decoded == text, "bytes decode back from their encoding", encoded);

  if (auto bytes = qu::base64_decode(text)) {
    check(qu::base64_encode(*bytes) == text, "a decoded text is the one encoding of its bytes",
          text);
  } else {
    check(!bytes.error().empty(), "a refused text says why");
  }
  return 0;
}
