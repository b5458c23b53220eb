// Minisign public keys and signatures as the update check receives them. The input is read whole
// as a key and as a signature, and, when it holds two NUL bytes, as key NUL signature NUL data for
// a full verification; a signature that verifies must stop verifying once the data changes.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "updates/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace qu = quellion::updates;
  using quellion::fuzz::check;
  const std::string_view text = quellion::fuzz::as_text(data, size);

  if (auto key = qu::parse_public_key(text); !key)
    check(key.error().starts_with("The update public key is not"), "a refused key says why",
          key.error());
  if (auto sig = qu::parse_signature(text); !sig)
    check(sig.error().starts_with("The update signature "), "a refused signature says why",
          sig.error());

  const auto first = text.find('\0');
  if (first == std::string_view::npos) return 0;
  const auto second = text.find('\0', first + 1);
  if (second == std::string_view::npos) return 0;
  const std::string_view key = text.substr(0, first);
  const std::string_view signature = text.substr(first + 1, second - first - 1);
  const std::string_view message = text.substr(second + 1);

  auto verified = qu::verify_minisign(message, signature, key);
  if (!verified) {
    check(!verified.error().empty(), "a failed verification says why");
    return 0;
  }
  std::string altered(message);
  if (altered.empty())
    altered.push_back('x');
  else
    altered.back() = static_cast<char>(altered.back() ^ 1);
  check(!qu::verify_minisign(altered, signature, key), "a signature covers every byte of the data");
  return 0;
}
