/*
 * Keeps per-user registry entries under HKEY_CURRENT_USER: a Run value that starts the program at
 * log-on, its switch in the Explorer start-up settings, and URL scheme handlers under the user's
 * classes. `set_string` creates a key when needed and writes one string value into it. Autostart
 * counts as on only when the Run value exists and the start-up settings do not mark it off.
 */
#include "os/desktop.h"

#include <windows.h>

#include "os/windows/text.h"

namespace quellion::os {
namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kApprovedKey =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

// Creates the key if it is missing. A null `name` writes the key's default value.
std::expected<void, std::string> set_string(HKEY root, const std::wstring& key, const wchar_t* name,
                                            const std::wstring& value) {
  HKEY h = nullptr;
  LSTATUS rc =
      RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h, nullptr);
  if (rc != ERROR_SUCCESS) return std::unexpected(win::error_text(static_cast<DWORD>(rc)));
  // The size counts the terminating NUL in bytes: "abc" is written as 8 bytes.
  rc = RegSetValueExW(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                      static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(h);
  if (rc != ERROR_SUCCESS) return std::unexpected(win::error_text(static_cast<DWORD>(rc)));
  return {};
}

}  // namespace

std::expected<bool, std::string> autostart_enabled(const AutostartEntry& entry) {
  auto name = win::widen(entry.name);
  if (!name) return std::unexpected(name.error());
  DWORD size = 0;
  // With no buffer, this call only checks that the value exists and is a string;
  // ERROR_FILE_NOT_FOUND means no Run entry.
  LSTATUS rc = RegGetValueW(HKEY_CURRENT_USER, kRunKey, name->c_str(), RRF_RT_REG_SZ, nullptr,
                            nullptr, &size);
  if (rc == ERROR_FILE_NOT_FOUND) return false;
  if (rc != ERROR_SUCCESS) return std::unexpected(win::error_text(static_cast<DWORD>(rc)));
  // The start-up settings keep a switched-off entry with an odd first byte.
  BYTE approved[12] = {};
  // A stored value longer than 12 bytes makes the read fail, and any failed read here counts as
  // switched on.
  DWORD approved_size = sizeof approved;
  rc = RegGetValueW(HKEY_CURRENT_USER, kApprovedKey, name->c_str(), RRF_RT_REG_BINARY, nullptr,
                    approved, &approved_size);
  if (rc == ERROR_SUCCESS && approved_size > 0 && (approved[0] & 1) != 0) return false;
  return true;
}

std::expected<void, std::string> enable_autostart(const AutostartEntry& entry,
                                                  const std::vector<std::string>& argv) {
  auto name = win::widen(entry.name);
  if (!name) return std::unexpected(name.error());
  auto wargv = win::widen_all(argv);
  if (!wargv) return std::unexpected(wargv.error());
  // The Run value holds the whole quoted command line, program first.
  if (auto set =
          set_string(HKEY_CURRENT_USER, kRunKey, name->c_str(), win::quote_command_line(*wargv));
      !set)
    return set;
  // Switched on: the first byte even, no time stamp.
  BYTE approved[12] = {0x02};
  // Whether this write works is not checked: once the Run value is written, the call succeeds.
  HKEY h = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kApprovedKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &h,
                      nullptr) == ERROR_SUCCESS) {
    RegSetValueExW(h, name->c_str(), 0, REG_BINARY, approved, sizeof approved);
    RegCloseKey(h);
  }
  return {};
}

std::expected<void, std::string> disable_autostart(const AutostartEntry& entry) {
  auto name = win::widen(entry.name);
  if (!name) return std::unexpected(name.error());
  // An entry that is already absent counts as removed.
  LSTATUS rc = RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, name->c_str());
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
    return std::unexpected(win::error_text(static_cast<DWORD>(rc)));
  // Whatever this deletion returns is ignored, including the absence of a start-up setting.
  RegDeleteKeyValueW(HKEY_CURRENT_USER, kApprovedKey, name->c_str());
  return {};
}

std::expected<void, std::string> register_url_schemes(const SchemeHandler& handler) {
  auto argv = win::widen_all(handler.argv);
  if (!argv) return std::unexpected(argv.error());
  // The link is passed as the last argument, in place of "%1".
  argv->push_back(L"%1");
  std::wstring command = win::quote_command_line(*argv);
  // The first scheme that fails ends the loop, and the schemes written before it stay registered.
  for (const auto& scheme : handler.schemes) {
    auto w = win::widen(scheme);
    if (!w) return std::unexpected(w.error());
    std::wstring key = L"Software\\Classes\\" + *w;
    if (auto r = set_string(HKEY_CURRENT_USER, key, nullptr, L"URL:" + *w + L" protocol"); !r)
      return r;
    // An empty "URL Protocol" value is what marks the key as a URL scheme.
    if (auto r = set_string(HKEY_CURRENT_USER, key, L"URL Protocol", L""); !r) return r;
    if (auto r = set_string(HKEY_CURRENT_USER, key + L"\\shell\\open\\command", nullptr, command);
        !r)
      return r;
  }
  return {};
}

}  // namespace quellion::os
