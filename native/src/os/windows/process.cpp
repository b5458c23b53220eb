#include "os/process.h"

#include <windows.h>

#include <algorithm>
#include <string_view>

#include "os/paths.h"
#include "os/windows/text.h"

namespace quellion::os {
namespace {

DWORD WINAPI call_function(LPVOID arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return 0;
}

// Starts the command line with this process's environment; the caller owns the handles.
std::expected<PROCESS_INFORMATION, std::string> start(const std::filesystem::path& program,
                                                      std::wstring command_line) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &si, &pi))
    return std::unexpected(win::last_error_text());
  return pi;
}

}  // namespace

std::string_view platform_name() {
  return "windows";
}

// The program changes no variable of its own environment on Windows: what it has is what it was
// given.
void keep_given_environment() {}

std::vector<std::string> given_environment() {
  std::vector<std::string> entries;
  wchar_t* block = GetEnvironmentStringsW();
  if (!block) return entries;
  for (const wchar_t* e = block; *e; e += std::wstring_view(e).size() + 1) {
    // Entries that begin with "=" are the shell's per-drive folders, not variables.
    if (*e != L'=') entries.push_back(win::narrow(e));
  }
  FreeEnvironmentStringsW(block);
  return entries;
}

std::expected<ProcessExit, SpawnError> spawn_and_wait(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    std::optional<std::chrono::milliseconds> time_limit) {
  auto wargs = win::widen_all(args);
  if (!wargs) return std::unexpected(SpawnError{false, false, wargs.error()});
  wargs->insert(wargs->begin(), program.wstring());
  auto pi = start(program, win::quote_command_line(*wargs));
  if (!pi) return std::unexpected(SpawnError{false, false, pi.error()});
  CloseHandle(pi->hThread);
  win::Handle process(pi->hProcess);
  const DWORD wait_ms =
      time_limit ? static_cast<DWORD>(std::min<long long>(time_limit->count(), INFINITE - 1))
                 : INFINITE;
  DWORD waited = WaitForSingleObject(process.get(), wait_ms);
  if (waited == WAIT_TIMEOUT) {
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    return std::unexpected(SpawnError{true, true, "it did not end in time and was killed"});
  }
  DWORD code = 0;
  if (waited != WAIT_OBJECT_0 || !GetExitCodeProcess(process.get(), &code))
    return std::unexpected(SpawnError{true, false, win::last_error_text()});
  return ProcessExit{false, static_cast<int>(code)};
}

std::string exec_self(const std::vector<std::string>& args) {
  auto exe = executable_path();
  if (!exe) return exe.error();
  auto wargs = win::widen_all(args);
  if (!wargs) return wargs.error();
  wargs->insert(wargs->begin(), exe->wstring());
  // Windows cannot replace a running image: a new process starts and this one ends. The caller
  // has released the single instance by then, so the new one becomes the running instance.
  auto pi = start(*exe, win::quote_command_line(*wargs));
  if (!pi) return pi.error();
  CloseHandle(pi->hThread);
  CloseHandle(pi->hProcess);
  ExitProcess(0);
}

std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_bytes,
                                                          const std::function<void()>& fn) {
  win::Handle thread(CreateThread(nullptr, stack_bytes, &call_function,
                                  const_cast<void*>(static_cast<const void*>(&fn)),
                                  STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  if (!thread.valid()) return std::unexpected(win::last_error_text());
  if (WaitForSingleObject(thread.get(), INFINITE) != WAIT_OBJECT_0)
    return std::unexpected(win::last_error_text());
  return {};
}

// Windows has no signal for a broken pipe: the write fails.
void ignore_broken_pipes() {}

void write_stdout(std::string_view bytes) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(out, bytes.data(), chunk, &written, nullptr) || written == 0) return;
    bytes.remove_prefix(written);
  }
}

}  // namespace quellion::os
