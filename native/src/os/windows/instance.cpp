#ifdef _WIN32

#include "os/windows/single_instance_win.h"

#include <windows.h>

#include <cstdint>
#include <cstring>

namespace quellion::os {
namespace {

constexpr ULONG_PTR kCopyDataTag = 0x43564931;  // "CVI1"
constexpr DWORD kMaxMessageBytes = 1u << 20;

WindowsInstanceHandler& current_handler() {
  static WindowsInstanceHandler handler;
  return handler;
}

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0)
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::string encode(const WindowsInstanceMessage& m) {
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(m.args.size()));
  for (const auto& a : m.args) {
    put_u32(out, static_cast<std::uint32_t>(a.size()));
    out += a;
  }
  put_u32(out, static_cast<std::uint32_t>(m.cwd.size()));
  out += m.cwd;
  return out;
}

bool decode(const char* data, size_t size, WindowsInstanceMessage& m) {
  size_t pos = 0;
  auto u32 = [&](std::uint32_t& v) {
    if (size - pos < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i)
      v |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[pos + i])) << (8 * i);
    pos += 4;
    return true;
  };
  auto text = [&](std::string& s) {
    std::uint32_t n = 0;
    if (!u32(n) || size - pos < n) return false;
    s.assign(data + pos, n);
    pos += n;
    return true;
  };
  std::uint32_t count = 0;
  if (!u32(count) || count > size / 4) return false;
  m.args.resize(count);
  for (auto& a : m.args) {
    if (!text(a)) return false;
  }
  return text(m.cwd) && pos == size;
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_COPYDATA) {
    const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
    WindowsInstanceMessage m;
    // Only this program's own tag and a sane size; anything else is not ours to read.
    if (cds && cds->dwData == kCopyDataTag && cds->cbData <= kMaxMessageBytes &&
        decode(static_cast<const char*>(cds->lpData), cds->cbData, m) && current_handler()) {
      current_handler()(m);
      return TRUE;
    }
    return FALSE;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

}  // namespace

std::expected<WindowsInstanceClaim, std::string> claim_windows_instance(
    const std::string& identifier, const WindowsInstanceMessage& message,
    WindowsInstanceHandler handler) {
  std::wstring name = L"Local\\" + widen(identifier) + L"-single-instance";
  std::wstring window_class = widen(identifier) + L"-single-instance";
  HANDLE mutex = CreateMutexW(nullptr, TRUE, name.c_str());
  if (!mutex) return std::unexpected(std::string("cannot create the instance mutex"));
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    HWND running = FindWindowExW(HWND_MESSAGE, nullptr, window_class.c_str(), nullptr);
    if (running) {
      std::string bytes = encode(message);
      COPYDATASTRUCT cds{kCopyDataTag, static_cast<DWORD>(bytes.size()), bytes.data()};
      DWORD_PTR result = 0;
      SendMessageTimeoutW(running, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_ABORTIFHUNG,
                          10000, &result);
      // Let the running instance bring its window to the front.
      DWORD pid = 0;
      GetWindowThreadProcessId(running, &pid);
      AllowSetForegroundWindow(pid);
    }
    return WindowsInstanceClaim{true};
  }
  // The mutex stays held (and the handle open) for the life of the process.
  current_handler() = std::move(handler);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &window_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = window_class.c_str();
  RegisterClassExW(&wc);
  if (!CreateWindowExW(0, window_class.c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                       wc.hInstance, nullptr)) {
    return std::unexpected(std::string("cannot create the instance window"));
  }
  return WindowsInstanceClaim{false};
}

}  // namespace quellion::os

#endif  // _WIN32
