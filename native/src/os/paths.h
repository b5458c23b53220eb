// The user's and the program's folders as the operating system names them.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quellion::os {

// The per-user data folder joined with `identifier`: $XDG_DATA_HOME or ~/.local/share on Linux,
// the roaming application-data folder on Windows. Not created here.
std::expected<std::filesystem::path, std::string> data_dir(std::string_view identifier);

// The user's documents folder: what `xdg-user-dir DOCUMENTS` reports on Linux, the Documents
// known folder on Windows.
std::expected<std::filesystem::path, std::string> documents_dir();

// The running program's own file.
std::expected<std::filesystem::path, std::string> executable_path();

}  // namespace quellion::os
