/*
 * Turns the program on and off at log-in and registers it as handler of URL schemes, following the
 * freedesktop desktop entry and mimeapps.list conventions. Small helpers split ini-style text into
 * lines, read one key of a group and add lines to a group. desktop_exec turns an argument list
 * into an Exec value, and write_entry writes each file through replace_file. Autostart is one
 * <identifier>.desktop file under the config folder's autostart folder. Scheme registration writes
 * a desktop entry under the data folder's applications folder and names it the default in the
 * user's mimeapps.list only for schemes that no mimeapps.list already maps.
 */
#include "os/desktop.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "os/files.h"
#include "os/linux/xdg.h"

namespace quellion::os {
namespace {

// The newline is not kept and a final newline adds no empty line: "a\n\nb\n" gives "a", "" and
// "b"; empty text gives no lines.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Carriage returns are trimmed too, so files with CRLF line ends read like LF files.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The value of key in a group of an ini-style file, or nullopt.
std::optional<std::string> ini_value(std::string_view text, std::string_view group,
                                     std::string_view key) {
  // Headers are compared whole after trimming, and every header resets the flag, so a group that
  // appears twice is searched in both places; the first matching key wins.
  bool in_group = false;
  for (auto line : lines_of(text)) {
    line = trim(line);
    if (line.starts_with('[')) {
      in_group = line == fmt::format("[{}]", group);
      continue;
    }
    if (!in_group) continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim(line.substr(0, eq)) == key) return std::string(trim(line.substr(eq + 1)));
  }
  return std::nullopt;
}

// Creates any missing parent folders first. The temporary is named from the extension without its
// dot, so x.desktop is written through x.desktop.tmp and mimeapps.list through mimeapps.list.tmp.
std::expected<void, std::string> write_entry(const std::filesystem::path& file,
                                             std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  // Desktop entries and mimeapps.list are the user's configuration, readable as the rest of it
  // is; a mimeapps.list that links elsewhere (kept with the user's dotfiles) stays a link.
  return replace_file(file, text, FileAccess::user_default,
                      fmt::format("{}.tmp", file.extension().string().substr(1)));
}

// An unset or empty variable uses the fallback, and empty or relative entries are skipped:
// "/a::b:/c" gives /a and /c.
std::vector<std::filesystem::path> split_dirs(const char* value, const char* fallback) {
  std::vector<std::filesystem::path> out;
  std::string_view v = value && *value ? value : fallback;
  while (!v.empty()) {
    size_t colon = v.find(':');
    auto part = v.substr(0, colon);
    if (!part.empty() && part.front() == '/') out.emplace_back(std::string(part));
    if (colon == std::string_view::npos) break;
    v.remove_prefix(colon + 1);
  }
  return out;
}

// mimeapps.list files in the order the desktop consults them.
std::vector<std::filesystem::path> mimeapps_files() {
  std::vector<std::filesystem::path> out;
  // A home folder that cannot be found is skipped, and the system folders are still searched.
  if (auto c = xdg::config_home()) out.push_back(*c / "mimeapps.list");
  for (auto& d : split_dirs(std::getenv("XDG_CONFIG_DIRS"), "/etc/xdg"))
    out.push_back(d / "mimeapps.list");
  if (auto d = xdg::data_home()) out.push_back(*d / "applications" / "mimeapps.list");
  for (auto& d : split_dirs(std::getenv("XDG_DATA_DIRS"), "/usr/local/share:/usr/share"))
    out.push_back(d / "applications" / "mimeapps.list");
  return out;
}

// Adds key=value lines to a group of an ini-style text, creating the group when absent.
std::string add_to_group(std::string_view text, std::string_view group,
                         const std::vector<std::string>& lines) {
  // Every line is written back with a newline, so a text without a final newline gains one.
  auto all = lines_of(text);
  std::string header = fmt::format("[{}]", group);
  std::string out;
  bool added = false;
  for (size_t i = 0; i < all.size(); ++i) {
    out.append(all[i]);
    out.push_back('\n');
    // The lines go right after the first matching header, ahead of that group's existing keys.
    if (!added && trim(all[i]) == header) {
      for (const auto& l : lines) out += l + "\n";
      added = true;
    }
  }
  if (!added) {
    // A new group is set off by a blank line: "[A]\nx=y" becomes "[A]\nx=y\n\n[Default
    // Applications]\n" followed by the new lines.
    if (!out.empty() && !out.ends_with("\n\n")) out.push_back('\n');
    out += header + "\n";
    for (const auto& l : lines) out += l + "\n";
  }
  return out;
}

// A desktop entry's Exec value: every argument quoted and escaped as the freedesktop Desktop Entry
// format asks.
std::expected<std::string, std::string> desktop_exec(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out.push_back(' ');
    // The field code through which the desktop passes the URL; it must stay unescaped.
    if (a == "%u") {
      out += a;
      continue;
    }
    // Quoted only when needed: simple parsers of the desktop (xdg-mime) take the first word.
    bool needs_quotes = a.empty() || a.find_first_of(" \t\"'\\><~|&;$*?#()`") != std::string::npos;
    if (!needs_quotes) {
      for (char c : a) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
          return std::unexpected(std::string("a program path with control characters"));
        out.push_back(c);
        // A percent sign starts a field code, so it is doubled: /opt/a%b becomes /opt/a%%b.
        if (c == '%') out.push_back('%');
      }
      continue;
    }
    std::string quoted = "\"";
    for (char c : a) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
        return std::unexpected(std::string("a program path with control characters"));
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
      if (c == '%') quoted.push_back('%');
      quoted.push_back(c);
    }
    quoted.push_back('"');
    // The value is also a string of the file format, where a backslash is written twice.
    for (char c : quoted) {
      out.push_back(c);
      if (c == '\\') out.push_back('\\');
    }
  }
  return out;
}

std::filesystem::path autostart_file(const std::filesystem::path& config, std::string_view id) {
  return config / "autostart" / fmt::format("{}.desktop", id);
}

// The default handler mimeapps.list files name for a content type, or empty.
std::string default_handler(std::string_view content_type) {
  for (const auto& file : mimeapps_files()) {
    auto text = read_file(file);
    if (!text) continue;
    auto value = ini_value(*text, "Default Applications", content_type);
    if (!value) continue;
    std::string_view v = *value;
    // A list: the first entry is the default.
    v = v.substr(0, v.find(';'));
    if (!v.empty()) return std::string(v);
  }
  return {};
}

}  // namespace

std::expected<bool, std::string> autostart_enabled(const AutostartEntry& entry) {
  auto config = xdg::config_home();
  if (!config) return std::unexpected(config.error());
  auto file = autostart_file(*config, entry.identifier);
  std::error_code ec;
  // A failure to check existence also counts as not enabled.
  if (!std::filesystem::exists(file, ec)) return false;
  auto text = read_file(file);
  if (!text) return std::unexpected(text.error());
  // A key that is absent compares unequal, so only an explicit value disables the entry.
  if (ini_value(*text, "Desktop Entry", "Hidden") == "true") return false;
  if (ini_value(*text, "Desktop Entry", "X-GNOME-Autostart-enabled") == "false") return false;
  return true;
}

std::expected<void, std::string> enable_autostart(const AutostartEntry& entry,
                                                  const std::vector<std::string>& argv) {
  auto config = xdg::config_home();
  if (!config) return std::unexpected(config.error());
  auto exec = desktop_exec(argv);
  if (!exec) return std::unexpected(exec.error());
  std::string text = fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nExec={}\nTerminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      entry.name, *exec);
  // An existing entry is replaced whole, which also clears a Hidden or disabled flag set earlier.
  return write_entry(autostart_file(*config, entry.identifier), text);
}

std::expected<void, std::string> disable_autostart(const AutostartEntry& entry) {
  auto config = xdg::config_home();
  if (!config) return std::unexpected(config.error());
  std::error_code ec;
  // A missing file is no error, since remove then only reports false.
  std::filesystem::remove(autostart_file(*config, entry.identifier), ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::expected<void, std::string> register_url_schemes(const SchemeHandler& handler) {
  auto data = xdg::data_home();
  if (!data) return std::unexpected(data.error());
  auto config = xdg::config_home();
  if (!config) return std::unexpected(config.error());
  std::vector<std::string> argv = handler.argv;
  argv.push_back("%u");
  auto exec = desktop_exec(argv);
  if (!exec) return std::unexpected(exec.error());
  std::string types;
  // Each type ends with a semicolon: schemes a and b give
  // "x-scheme-handler/a;x-scheme-handler/b;".
  for (const auto& s : handler.schemes) types += fmt::format("x-scheme-handler/{};", s);
  std::string desktop_name = fmt::format("{}.desktop", handler.identifier);
  std::string text = fmt::format(
      "[Desktop Entry]\nType=Application\nName={}\nExec={}\nTerminal=false\nMimeType={}\n",
      handler.name, *exec, types);
  // Written before mimeapps.list, so the default it names already exists as a file.
  if (auto w = write_entry(*data / "applications" / desktop_name, text); !w) return w;

  std::vector<std::string> lines;
  for (const auto& s : handler.schemes) {
    std::string type = fmt::format("x-scheme-handler/{}", s);
    // A scheme that any mimeapps.list already maps, this program's own earlier registration
    // included, is left as it is.
    if (default_handler(type).empty()) lines.push_back(fmt::format("{}={}", type, desktop_name));
  }
  if (lines.empty()) return {};
  auto list = *config / "mimeapps.list";
  std::string current;
  std::error_code ec;
  // A missing list starts from empty text, but one that exists and cannot be read stops the change
  // rather than being overwritten.
  if (std::filesystem::exists(list, ec)) {
    auto read = read_file(list);
    if (!read) return std::unexpected(read.error());
    current = std::move(*read);
  }
  return write_entry(list, add_to_group(current, "Default Applications", lines));
}

}  // namespace quellion::os
