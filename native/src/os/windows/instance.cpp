#include "os/instance.h"

#include <windows.h>

#include "os/windows/text.h"

namespace quellion::os {
namespace {

constexpr ULONG_PTR kCopyDataTag = 0x43564931;  // "CVI1"
// How long a later start waits for the running instance to take the message.
constexpr UINT kHandOverTimeoutMs = 10000;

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
    HWND running = FindWindowExW(HWND_MESSAGE, nullptr, impl->window_class.c_str(), nullptr);
    DWORD_PTR taken = FALSE;
    if (running) {
      std::string bytes = encode_instance_message(message);
      COPYDATASTRUCT cds{kCopyDataTag, static_cast<DWORD>(bytes.size()), bytes.data()};
      SendMessageTimeoutW(running, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_ABORTIFHUNG,
                          kHandOverTimeoutMs, &taken);
      // Let the running instance bring its window to the front.
      DWORD pid = 0;
      GetWindowThreadProcessId(running, &pid);
      AllowSetForegroundWindow(pid);
    }
    if (!taken && events.warning)
      events.warning("the running instance did not confirm the hand-over");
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
