// The desktop's per-user registrations: start at log-on and the link schemes. On Linux an XDG
// autostart entry, a .desktop handler and default-handler lines in mimeapps.list; on Windows the
// Run key with the start-up settings, and the schemes under the user's classes.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quellion::os {

struct AutostartEntry {
  std::string identifier;  // names the entry on Linux: the file name without ".desktop"
  std::string name;        // the entry's Name on Linux; names the Run value on Windows
};

// Present and not switched off by the desktop or the user's start-up settings.
std::expected<bool, std::string> autostart_enabled(const AutostartEntry& entry);
// Creates or replaces the entry; `argv` is the command, program first.
std::expected<void, std::string> enable_autostart(const AutostartEntry& entry,
                                                  const std::vector<std::string>& argv);
// Removes the entry; fine when there is none.
std::expected<void, std::string> disable_autostart(const AutostartEntry& entry);

struct SchemeHandler {
  std::string identifier;
  std::string name;
  std::vector<std::string> argv;  // program first; the link is added as the last argument
  std::vector<std::string> schemes;
};

// Makes the program the handler of the schemes. On Linux it becomes the default only for the
// schemes that have no default yet for this user.
std::expected<void, std::string> register_url_schemes(const SchemeHandler& handler);

}  // namespace quellion::os
