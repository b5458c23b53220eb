// Call recordings: the page hands over finished WAV bytes with a proposed name and folder; the
// name is cleaned into a safe file name and the file is written whole or not at all.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quellion::recordings {

// Bytes of the base name before ".wav".
inline constexpr std::size_t kMaxRecordingNameBytes = 120;

// The user's documents folder, or the error text when it cannot be determined.
using DocumentsDir = std::function<std::expected<std::filesystem::path, std::string>()>;

// The final file name: Unicode letters and numbers, blank, "+", "-", "." and "_" kept, anything
// else "_"; no dots or blanks at the ends; ends in ".wav".
std::string clean_recording_name(std::optional<std::string_view> proposed);

// A header value counts only when every byte is visible ASCII or a tab.
bool header_counts(std::string_view value);

std::filesystem::path default_recordings_dir(const std::filesystem::path& documents);

// The trimmed folder text when something is left, else the default folder.
std::expected<std::filesystem::path, std::string> recordings_dir(
    const std::optional<std::string>& folder_text, const DocumentsDir& documents);

// The path as UTF-8 text for replies and messages.
std::string display_path(const std::filesystem::path& path);

// Creates the folder with all missing parents; the error is the operating system's text.
std::expected<void, std::string> create_folder(const std::filesystem::path& dir);

// The whole save: name and folder from the (still encoded) header values, folder created, file
// written to a temporary sibling and renamed over the target. Replies the file's path.
std::expected<std::filesystem::path, std::string> save_recording(
    std::string_view bytes, const std::optional<std::string>& name_header,
    const std::optional<std::string>& dir_header, const DocumentsDir& documents);

}  // namespace quellion::recordings
