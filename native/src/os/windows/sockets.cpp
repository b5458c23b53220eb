#include "os/sockets.h"

#include <winsock2.h>
// After winsock2.h, which must come before it.
#include <windows.h>

namespace quellion::os {

// The runtime's accepts are overlapped operations on the socket: cancelling them wakes them at
// once. Connections still queue in the backlog until the socket is closed.
void stop_accepting(NativeSocket listener) {
  CancelIoEx(reinterpret_cast<HANDLE>(listener), nullptr);
}

}  // namespace quellion::os
