// The platform layer's random source.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "os/random.h"

using quellion::os::random_bytes;

TEST(RandomBytes, FillsEveryByteAndNeverRepeats) {
  // Sizes around the kernel's 256-byte atomic limit and a large one.
  for (std::size_t size : {1u, 16u, 256u, 257u, 1u << 20}) {
    std::vector<unsigned char> a(size), b(size);
    ASSERT_TRUE(random_bytes(a));
    ASSERT_TRUE(random_bytes(b));
    if (size >= 16) {
      EXPECT_NE(a, b) << size;
      // The end of the buffer is filled too: 16 zero bytes in a row would be a 2^-128 chance.
      EXPECT_FALSE(std::all_of(a.end() - 16, a.end(), [](unsigned char c) { return c == 0; }));
    }
  }
}
