/*
 * Turns the page's proposed recording name and folder into a file path and writes the WAV bytes
 * there. save_recording percent-decodes a header value only after header_counts accepts it, cleans
 * the name, picks the folder (or the documents default), creates it, and writes atomically. Every
 * failure comes back as text naming the path.
 */
#include "recordings/recordings.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "build_config.h"
#include "lib/atomic_file.h"
#include "lib/utf8.h"
#include "links/external_command.h"

namespace quellion::recordings {
namespace {

bool kept(UChar32 c) {
  if (c == ' ' || c == '+' || c == '-' || c == '.' || c == '_') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

std::string clean_recording_name(std::optional<std::string_view> proposed) {
  std::string text = utf8::repair(proposed.value_or("recording.wav"));
  std::string mapped;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    auto c = utf8::next(text, i);
    // A character that is not kept, or a position that next cannot decode, becomes one underscore:
    // "a/b:c" gives "a_b_c".
    if (c && kept(static_cast<UChar32>(*c))) {
      mapped.append(text, start, i - start);
    } else {
      mapped.push_back('_');
    }
  }
  // Dots and blanks are trimmed from both ends, then every trailing ".wav" is dropped before one
  // is added back: " x.wav.wav. " gives "x.wav".
  std::string_view base = mapped;
  while (!base.empty() && (base.front() == '.' || base.front() == ' ')) base.remove_prefix(1);
  while (!base.empty() && (base.back() == '.' || base.back() == ' ')) base.remove_suffix(1);
  while (base.ends_with(".wav")) base.remove_suffix(4);
  // A name made only of dots, blanks or ".wav" falls back to the default.
  if (base.empty()) return "recording.wav";
  // The limit covers the base alone, because ".wav" is appended afterwards.
  base = utf8::truncate(base, kMaxRecordingNameBytes);
  return fmt::format("{}.wav", base);
}

bool header_counts(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    // A control byte other than tab, or any byte above 0x7E (so any non-ASCII byte), rejects the
    // whole value.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::filesystem::path default_recordings_dir(const std::filesystem::path& documents) {
  return documents / build::kProductName / "Recordings";
}

std::expected<std::filesystem::path, std::string> recordings_dir(
    const std::optional<std::string>& folder_text, const DocumentsDir& documents) {
  if (folder_text) {
    // A folder text of only white space counts as none, and the default folder is used.
    std::string_view trimmed = utf8::trim_white_space(*folder_text);
    if (!trimmed.empty()) return std::filesystem::path(std::string(trimmed));
  }
  auto docs = documents();
  if (!docs) return std::unexpected(docs.error());
  return default_recordings_dir(*docs);
}

std::string display_path(const std::filesystem::path& path) {
  return utf8::repair(path.native());
}

std::expected<void, std::string> create_folder(const std::filesystem::path& dir) {
  // The system's path functions stop at a NUL byte: a text holding one would quietly name
  // another folder, so it is refused.
  if (dir.native().find('\0') != std::string::npos) return std::unexpected(std::strerror(EINVAL));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  // Also refuses a path that exists but is not a folder.
  if (!std::filesystem::is_directory(dir, ec)) return std::unexpected(std::strerror(ENOTDIR));
  return {};
}

std::expected<std::filesystem::path, std::string> save_recording(
    std::string_view bytes, const std::optional<std::string>& name_header,
    const std::optional<std::string>& dir_header, const DocumentsDir& documents) {
  std::optional<std::string> proposed;
  // A value with a control or non-ASCII byte is ignored as if absent, so the default name is used.
  if (name_header && header_counts(*name_header)) proposed = links::percent_decode(*name_header);
  std::string name = clean_recording_name(proposed);

  std::optional<std::string> folder_text;
  if (dir_header && header_counts(*dir_header)) folder_text = links::percent_decode(*dir_header);
  auto dir = recordings_dir(folder_text, documents);
  if (!dir) return std::unexpected(dir.error());
  if (auto made = create_folder(*dir); !made) {
    return std::unexpected(fmt::format("Cannot create {}: {}", display_path(*dir), made.error()));
  }

  // The name is one cleaned component with no slash and no leading dot, so target stays inside
  // dir.
  std::filesystem::path target = *dir / name;
  // A failed write must not destroy an older recording of the same name, nor leave half a file.
  // A recording is the user's document: readable as the user's other files are.
  if (auto written = files::write_atomic(target, bytes, "wav.tmp", files::Access::user_default);
      !written) {
    return std::unexpected(
        fmt::format("Cannot save {}: {}", display_path(target), written.error()));
  }
  return target;
}

}  // namespace quellion::recordings
