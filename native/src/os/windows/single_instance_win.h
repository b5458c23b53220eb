// One running instance per log-on session on Windows: a named mutex says whether one runs, and
// a later start hands its arguments and working folder over with a WM_COPYDATA message.
#pragma once

#ifdef _WIN32

#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace quellion::os {

struct WindowsInstanceMessage {
  std::vector<std::string> args;
  std::string cwd;
};

using WindowsInstanceHandler = std::function<void(const WindowsInstanceMessage&)>;

struct WindowsInstanceClaim {
  bool handed_over = false;  // a running instance took the message: this process should end
};

// Claims the instance for `identifier`. The first one keeps the mutex and a hidden message
// window whose messages reach `handler` on the thread that called this.
std::expected<WindowsInstanceClaim, std::string> claim_windows_instance(
    const std::string& identifier, const WindowsInstanceMessage& message,
    WindowsInstanceHandler handler);

}  // namespace quellion::os

#endif  // _WIN32
