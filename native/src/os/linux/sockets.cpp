/*
 * Linux stop_accepting: shutdown wakes blocked accepts, descriptor left open.
 */
#include "os/sockets.h"

#include <sys/socket.h>

namespace quellion::os {

void stop_accepting(NativeSocket listener) {
  ::shutdown(static_cast<int>(listener), SHUT_RDWR);
}

}  // namespace quellion::os
