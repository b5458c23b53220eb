/*
 * Finds the per-user folders the program uses and its own executable path, through the Shell's
 * known-folder API and GetModuleFileNameW. `known_folder` copies the Shell's string and frees it
 * on every path.
 */
#include "os/paths.h"

#include <windows.h>
// After windows.h, which they build on.
#include <knownfolders.h>
#include <shlobj.h>

#include "os/windows/text.h"

namespace quellion::os {
namespace {

std::expected<std::filesystem::path, std::string> known_folder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  if (FAILED(hr)) {
    // The string is freed even on failure, if the Shell returned one.
    if (path) CoTaskMemFree(path);
    return std::unexpected(win::error_text(static_cast<DWORD>(hr)));
  }
  std::filesystem::path out(path);
  CoTaskMemFree(path);
  return out;
}

}  // namespace

// The data folder is the roaming application-data folder joined with the widened identifier.
std::expected<std::filesystem::path, std::string> data_dir(std::string_view identifier) {
  auto base = known_folder(FOLDERID_RoamingAppData);
  if (!base) return std::unexpected("cannot determine the data folder: " + base.error());
  auto name = win::widen(identifier);
  if (!name) return std::unexpected(name.error());
  return *base / *name;
}

std::expected<std::filesystem::path, std::string> documents_dir() {
  auto docs = known_folder(FOLDERID_Documents);
  if (!docs) return std::unexpected("Cannot determine the Documents folder: " + docs.error());
  return docs;
}

std::expected<std::filesystem::path, std::string> executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::unexpected(win::last_error_text());
    // A result that fills the whole buffer may have been cut off, so the buffer doubles (260, then
    // 520, and so on) and the call runs again.
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace quellion::os
