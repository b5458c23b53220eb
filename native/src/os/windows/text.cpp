/*
 * Converts text between UTF-8 and UTF-16 for Win32 calls, turns system error codes into UTF-8
 * messages, and builds a command line that the C runtime splits back into the same arguments.
 * widen_all stops at the first text that widen rejects.
 */
#include "os/windows/text.h"

namespace quellion::os::win {

std::string error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // When FormatMessageW fails, n is zero and the fallback text is used.
  std::wstring text = n && buffer ? std::wstring(buffer, n) : L"unknown error";
  if (buffer) LocalFree(buffer);
  // System messages end in a line break; trimming it keeps the " (os error N)" suffix on the same
  // line.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
    text.pop_back();
  return narrow(text) + " (os error " + std::to_string(code) + ")";
}

std::string last_error_text() {
  return error_text(GetLastError());
}

std::expected<std::wstring, std::string> widen(std::string_view text) {
  if (text.empty()) return std::wstring();
  // This first call only measures the result. MB_ERR_INVALID_CHARS makes any invalid byte fail the
  // call with 0 instead of being replaced.
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                              static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return std::unexpected(std::string("The text is not valid UTF-8."));
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      out.data(), n);
  return out;
}

std::expected<std::vector<std::wstring>, std::string> widen_all(
    const std::vector<std::string>& texts) {
  std::vector<std::wstring> out;
  for (const auto& t : texts) {
    auto w = widen(t);
    if (!w) return std::unexpected(w.error());
    out.push_back(std::move(*w));
  }
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  // A failed measurement gives an empty string, not an error.
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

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
        // Backslashes before a quote are doubled, and one more escapes the quote, so two
        // backslashes before a quote become five.
        out.append(backslashes * 2 + 1, L'\\');
      } else {
        out.append(backslashes, L'\\');
      }
      backslashes = 0;
      out.push_back(c);
    }
    // Trailing backslashes are doubled so that the closing quote is not escaped: a path ending in
    // one backslash is written with two before the quote.
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
  }
  return out;
}

}  // namespace quellion::os::win
