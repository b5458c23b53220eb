#include "os/instance.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "os/windows/text.h"

namespace quellion::os {
namespace {

constexpr ULONG_PTR kCopyDataTag = 0x43564931;  // "CVI1"
// How often a later start looks again for the window of an instance that is still starting.
constexpr DWORD kLookAgainMs = 50;

// Hands the message to the running instance's window; true once that instance has taken and
// confirmed it within the hand-over's time.
bool hand_over(const std::wstring& window_class, const InstanceMessage& message) {
  const auto deadline = std::chrono::steady_clock::now() + kHandOverTimeout;
  std::string bytes = encode_instance_message(message);
  COPYDATASTRUCT cds{kCopyDataTag, static_cast<DWORD>(bytes.size()), bytes.data()};
  for (;;) {
    // The running instance makes its window right after the mutex: a start in between waits.
    HWND running = FindWindowExW(HWND_MESSAGE, nullptr, window_class.c_str(), nullptr);
    const auto left = time_left(deadline);
    if (running) {
      // Before the message: the running instance brings its window to the front while it
      // handles it.
      DWORD pid = 0;
      GetWindowThreadProcessId(running, &pid);
      AllowSetForegroundWindow(pid);
      DWORD_PTR taken = FALSE;
      // A hung instance answers nothing: SMTO_ABORTIFHUNG gives up at once on one the system
      // knows to be hung, the time limit on one that hangs now.
      const LRESULT sent = SendMessageTimeoutW(
          running, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_ABORTIFHUNG,
          static_cast<UINT>(std::max<std::int64_t>(left.count(), 1)), &taken);
      return sent != 0 && taken == TRUE;
    }
    if (left.count() == 0) return false;
    Sleep(static_cast<DWORD>(std::min<std::int64_t>(left.count(), kLookAgainMs)));
  }
}

}  // namespace

// The mutex that says an instance runs, and the hidden message window later starts write to.
struct InstanceListener::Impl {
  win::Handle mutex;
  std::wstring window_class;
  bool registered = false;
  HWND window = nullptr;
  InstanceEvents events;

  ~Impl() {
    if (window) DestroyWindow(window);
    if (registered) UnregisterClassW(window_class.c_str(), GetModuleHandleW(nullptr));
  }

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg != WM_COPYDATA) return DefWindowProcW(hwnd, msg, wparam, lparam);
    auto* self = reinterpret_cast<Impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
    // Only this program's own tag and a sane size; anything else is not ours to read.
    if (!self || !cds || cds->dwData != kCopyDataTag || cds->cbData > kMaxInstanceMessageBytes)
      return FALSE;
    auto decoded = decode_instance_message(
        std::string_view(static_cast<const char*>(cds->lpData), cds->cbData));
    if (!decoded || !*decoded) {
      if (self->events.warning) self->events.warning("dropped a message from a later start");
      return FALSE;
    }
    if (self->events.message) self->events.message(std::move(**decoded));
    return TRUE;
  }
};

InstanceListener::InstanceListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

InstanceListener::~InstanceListener() = default;

// The thread's own message loop delivers the window messages.
std::optional<int> InstanceListener::descriptor() const {
  return std::nullopt;
}

void InstanceListener::process() {}

std::expected<InstanceClaim, std::string> claim_instance(std::string_view identifier,
                                                         const InstanceMessage& message,
                                                         InstanceEvents events) {
  auto id = win::widen(identifier);
  if (!id) return std::unexpected(id.error());
  auto impl = std::make_unique<InstanceListener::Impl>();
  impl->window_class = *id + L"-single-instance";
  // One per log-on session.
  std::wstring mutex_name = L"Local\\" + *id + L"-single-instance";
  impl->mutex = win::Handle(CreateMutexW(nullptr, TRUE, mutex_name.c_str()));
  if (!impl->mutex.valid()) return std::unexpected(win::last_error_text());
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    if (!hand_over(impl->window_class, message)) return InstanceClaim{false, nullptr, true};
    return InstanceClaim{true, nullptr};
  }
  // The mutex stays held while the listener lives.
  impl->events = std::move(events);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &InstanceListener::Impl::window_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = impl->window_class.c_str();
  if (!RegisterClassExW(&wc)) return std::unexpected(win::last_error_text());
  impl->registered = true;
  impl->window = CreateWindowExW(0, impl->window_class.c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                 nullptr, wc.hInstance, nullptr);
  if (!impl->window) return std::unexpected(win::last_error_text());
  SetWindowLongPtrW(impl->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(impl.get()));
  return InstanceClaim{false, std::make_unique<InstanceListener>(std::move(impl))};
}

}  // namespace quellion::os
