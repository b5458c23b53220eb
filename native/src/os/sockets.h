// Socket calls that the portable networking library does not offer.
#pragma once

#include <cstdint>

namespace quellion::os {

// A socket's native handle: a descriptor on Linux, a SOCKET on Windows.
using NativeSocket = std::intptr_t;

// Wakes the accepts pending on a listening socket and, where the system can, refuses new
// connections at once, without closing the handle, so its number cannot be reused meanwhile.
void stop_accepting(NativeSocket listener);

}  // namespace quellion::os
