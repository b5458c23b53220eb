// Text and command lines as the Win32 API takes them, shared by the Windows implementations.
#pragma once

#include <windows.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quellion::os::win {

// The system's message for an error code, in UTF-8.
std::string error_text(DWORD code);
std::string last_error_text();

// UTF-8 to UTF-16; an error for bytes that are not UTF-8.
std::expected<std::wstring, std::string> widen(std::string_view text);
std::expected<std::vector<std::wstring>, std::string> widen_all(
    const std::vector<std::string>& texts);
std::string narrow(std::wstring_view text);

// A command line with every argument quoted the way the C runtime splits it again; "%1" (the
// shell's placeholder for a link) is quoted as it stands.
std::wstring quote_command_line(const std::vector<std::wstring>& argv);

// Owns a handle that CloseHandle releases.
class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() {
    if (valid()) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle& operator=(Handle&& other) noexcept {
    if (valid()) CloseHandle(h_);
    h_ = other.h_;
    other.h_ = nullptr;
    return *this;
  }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

}  // namespace quellion::os::win
