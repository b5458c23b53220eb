/*
 * Fills a buffer from getrandom, looping over short reads and interrupted calls until every byte
 * is written.
 */
#include "os/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace quellion::os {

std::expected<void, std::string> random_bytes(std::span<unsigned char> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    // Flags 0 reads the urandom source, blocking only until it is first seeded.
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    got += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace quellion::os
