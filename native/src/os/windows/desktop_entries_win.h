// The per-user entries on Windows: start at log-on in the Run key, the link schemes under the
// user's classes, and the known folders and the program's own path.
#pragma once

#ifdef _WIN32

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quellion::os {

std::expected<std::filesystem::path, std::string> executable_path();
std::expected<std::filesystem::path, std::string> documents_dir();
std::expected<std::filesystem::path, std::string> roaming_app_data_dir();

// A command line with every argument quoted the way the C runtime splits it again.
std::wstring quote_command_line(const std::vector<std::wstring>& argv);

struct AutostartEntry {
  std::string identifier;
  std::string name;               // the value's name in the Run key
  std::vector<std::string> argv;  // program first
};

// Present in the Run key and not switched off in the start-up settings.
std::expected<bool, std::string> autostart_enabled(std::string_view name);
std::expected<void, std::string> enable_autostart(const AutostartEntry& entry);
std::expected<void, std::string> disable_autostart(std::string_view name);

struct SchemeHandler {
  std::string identifier;
  std::string name;
  std::vector<std::string> argv;  // program first; the link is added as "%1"
  std::vector<std::string> schemes;
};

std::expected<void, std::string> register_url_schemes(const SchemeHandler& handler);

// Explorer on a folder, the default browser on an address; neither is waited for.
std::expected<void, std::string> open_folder(const std::filesystem::path& folder);
std::expected<void, std::string> open_url(std::string_view url);

}  // namespace quellion::os

#endif  // _WIN32
