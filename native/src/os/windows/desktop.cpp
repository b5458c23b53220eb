#ifdef _WIN32

#include "os/windows/desktop_entries_win.h"

#include <windows.h>
// After windows.h, which they build on.
#include <knownfolders.h>
#include <shlobj.h>

namespace quellion::os {
namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kApprovedKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

std::string system_error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n ? std::wstring(buffer, n) : L"unknown error";
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
    text.pop_back();
  int len = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<size_t>(len > 0 ? len : 0), '\0');
  if (len > 0)
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), len,
                        nullptr, nullptr);
  return out;
}

std::expected<std::wstring, std::string> widen(std::string_view text) {
  if (text.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                              static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return std::unexpected(system_error_text(GetLastError()));
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      out.data(), n);
  return out;
}

std::expected<std::vector<std::wstring>, std::string> widen_all(
    const std::vector<std::string>& argv) {
  std::vector<std::wstring> out;
  for (const auto& a : argv) {
    auto w = widen(a);
    if (!w) return std::unexpected(w.error());
    out.push_back(std::move(*w));
  }
  return out;
}

std::expected<void, std::string> set_string(HKEY root, const std::wstring& key, const wchar_t* name,
                                            const std::wstring& value) {
  HKEY h = nullptr;
  LSTATUS rc =
      RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr);
  if (rc != ERROR_SUCCESS) return std::unexpected(system_error_text(static_cast<DWORD>(rc)));
  rc = RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                      static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(h);
  if (rc != ERROR_SUCCESS) return std::unexpected(system_error_text(static_cast<DWORD>(rc)));
  return {};
}

std::expected<std::filesystem::path, std::string> known_folder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  if (FAILED(hr)) {
    if (path) CoTaskMemFree(path);
    return std::unexpected(system_error_text(static_cast<DWORD>(hr)));
  }
  std::filesystem::path out(path);
  CoTaskMemFree(path);
  return out;
}

std::expected<void, std::string> start_detached(std::wstring command_line) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &si, &pi)) {
    return std::unexpected(system_error_text(GetLastError()));
  }
  // Not waited for: the handles are released at once.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace

std::wstring quote_command_line(const std::vector<std::wstring>& argv) {
  std::wstring out;
  for (const auto& a : argv) {
    if (!out.empty()) out.push_back(L' ');
    if (a == L"%1") {
      out += L"\"%1\"";
      continue;
    }
    out.push_back(L'"');
    size_t backslashes = 0;
    for (wchar_t c : a) {
      if (c == L'\\') {
        ++backslashes;
        continue;
      }
      if (c == L'"') {
        out.append(backslashes * 2 + 1, L'\\');
      } else {
        out.append(backslashes, L'\\');
      }
      backslashes = 0;
      out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
  }
  return out;
}

std::expected<std::filesystem::path, std::string> executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::unexpected(system_error_text(GetLastError()));
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::expected<std::filesystem::path, std::string> documents_dir() {
  return known_folder(FOLDERID_Documents);
}

std::expected<std::filesystem::path, std::string> roaming_app_data_dir() {
  return known_folder(FOLDERID_RoamingAppData);
}

std::expected<bool, std::string> autostart_enabled(std::string_view name) {
  auto wname = widen(name);
  if (!wname) return std::unexpected(wname.error());
  DWORD size = 0;
  LSTATUS rc = RegGetValueW(HKEY_CURRENT_USER, kRunKey, wname->c_str(), RRF_RT_REG_SZ, nullptr,
                            nullptr, &size);
  if (rc == ERROR_FILE_NOT_FOUND) return false;
  if (rc != ERROR_SUCCESS) return std::unexpected(system_error_text(static_cast<DWORD>(rc)));
  // The start-up settings keep a switched-off entry with an odd first byte.
  BYTE approved[12] = {};
  DWORD approved_size = sizeof approved;
  rc = RegGetValueW(HKEY_CURRENT_USER, kApprovedKey, wname->c_str(), RRF_RT_REG_BINARY, nullptr,
                    approved, &approved_size);
  if (rc == ERROR_SUCCESS && approved_size > 0 && (approved[0] & 1) != 0) return false;
  return true;
}

std::expected<void, std::string> enable_autostart(const AutostartEntry& entry) {
  auto name = widen(entry.name);
  if (!name) return std::unexpected(name.error());
  auto argv = widen_all(entry.argv);
  if (!argv) return std::unexpected(argv.error());
  if (auto set = set_string(HKEY_CURRENT_USER, kRunKey, name->c_str(), quote_command_line(*argv));
      !set)
    return set;
  // Switched on: the first byte even, no time stamp.
  BYTE approved[12] = {0x02};
  HKEY h = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kApprovedKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h,
                      nullptr) == ERROR_SUCCESS) {
    RegSetValueExW(h, name->c_str(), 0, REG_BINARY, approved, sizeof approved);
    RegCloseKey(h);
  }
  return {};
}

std::expected<void, std::string> disable_autostart(std::string_view name) {
  auto wname = widen(name);
  if (!wname) return std::unexpected(wname.error());
  LSTATUS rc = RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, wname->c_str());
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
    return std::unexpected(system_error_text(static_cast<DWORD>(rc)));
  RegDeleteKeyValueW(HKEY_CURRENT_USER, kApprovedKey, wname->c_str());
  return {};
}

std::expected<void, std::string> register_url_schemes(const SchemeHandler& handler) {
  auto argv = widen_all(handler.argv);
  if (!argv) return std::unexpected(argv.error());
  argv->push_back(L"%1");
  std::wstring command = quote_command_line(*argv);
  for (const auto& scheme : handler.schemes) {
    auto w = widen(scheme);
    if (!w) return std::unexpected(w.error());
    std::wstring key = L"Software\\Classes\\" + *w;
    if (auto r = set_string(HKEY_CURRENT_USER, key, nullptr, L"URL:" + *w + L" protocol"); !r)
      return r;
    if (auto r = set_string(HKEY_CURRENT_USER, key, L"URL Protocol", L""); !r) return r;
    if (auto r = set_string(HKEY_CURRENT_USER, key + L"\\shell\\open\\command", nullptr, command);
        !r)
      return r;
  }
  return {};
}

std::expected<void, std::string> open_folder(const std::filesystem::path& folder) {
  return start_detached(quote_command_line({L"explorer", folder.wstring()}));
}

std::expected<void, std::string> open_url(std::string_view url) {
  auto w = widen(url);
  if (!w) return std::unexpected(w.error());
  return start_detached(quote_command_line({L"rundll32", L"url.dll,FileProtocolHandler", *w}));
}

}  // namespace quellion::os

#endif  // _WIN32
