/*
 * Fills the span from the system-preferred random generator one chunk at a time and returns the
 * system's message for the first failing status; bytes written before that failure stay written.
 */
#include "os/random.h"

#include <windows.h>
// After windows.h, which it builds on.
#include <bcrypt.h>

#include <algorithm>
#include <limits>

#include "os/windows/text.h"

namespace quellion::os {

std::expected<void, std::string> random_bytes(std::span<unsigned char> out) {
  constexpr std::size_t kMaxChunk = std::numeric_limits<ULONG>::max();
  while (!out.empty()) {
    // BCryptGenRandom takes a ULONG length, so a larger span needs several calls.
    const std::size_t n = std::min(out.size(), kMaxChunk);
    NTSTATUS status = BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(n),
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status))
      return std::unexpected(win::error_text(static_cast<DWORD>(status)));
    out = out.subspan(n);
  }
  return {};
}

}  // namespace quellion::os
