// The desktop's per-user entries: start at log-on (an XDG autostart entry), the link schemes
// (a .desktop handler and default-handler lines in mimeapps.list) and the user's folders.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quellion::os {

// $XDG_CONFIG_HOME, else ~/.config; $XDG_DATA_HOME, else ~/.local/share.
std::expected<std::filesystem::path, std::string> config_home();
std::expected<std::filesystem::path, std::string> data_home();

// The running program's own file.
std::expected<std::filesystem::path, std::string> executable_path();

// The user's documents folder as `xdg-user-dir DOCUMENTS` reports it.
std::expected<std::filesystem::path, std::string> documents_dir();

// A desktop entry's Exec value: every argument quoted and escaped as the freedesktop Desktop Entry
// format asks.
std::expected<std::string, std::string> desktop_exec(const std::vector<std::string>& argv);

struct AutostartEntry {
  std::string identifier;         // file name without ".desktop"
  std::string name;               // the entry's Name
  std::vector<std::string> argv;  // program first
};

std::filesystem::path autostart_file(const std::filesystem::path& config, std::string_view id);
// Present and neither Hidden nor switched off.
std::expected<bool, std::string> autostart_enabled(std::string_view identifier);
std::expected<void, std::string> enable_autostart(const AutostartEntry& entry);
std::expected<void, std::string> disable_autostart(std::string_view identifier);

struct SchemeHandler {
  std::string identifier;
  std::string name;
  std::vector<std::string> argv;  // program first; "%u" is added for the link
  std::vector<std::string> schemes;
};

// Writes the handler's .desktop file and makes it the default for every scheme that has no
// default yet for this user.
std::expected<void, std::string> register_url_schemes(const SchemeHandler& handler);

// The default handler mimeapps.list files name for a content type, or empty.
std::string default_handler(std::string_view content_type);

}  // namespace quellion::os
