#include "framework/engine_switches.h"

#include <algorithm>
#include <vector>

namespace quellion::framework {
namespace {

constexpr std::string_view kEnable = "--enable-features=";
constexpr std::string_view kDisable = "--disable-features=";

// The audio service and the video capture service (which answers every listing of media devices)
// each start a process of their own by default; a desktop program with one page keeps them in its
// own process and saves both processes' memory.
constexpr std::string_view kDefaultEnabled[] = {"RunVideoCaptureServiceInBrowserProcess"};
constexpr std::string_view kDefaultDisabled[] = {"AudioServiceOutOfProcess"};

// Splits a command line as the engine splits QTWEBENGINE_CHROMIUM_FLAGS: at blanks, except
// inside double quotes, which group and are dropped.
std::vector<std::string> split_command_line(std::string_view text) {
  std::vector<std::string> out;
  std::string arg;
  bool quoted = false, in_arg = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      in_arg = true;
    } else if (c == ' ' && !quoted) {
      if (in_arg && !arg.empty()) out.push_back(std::move(arg));
      arg.clear();
      in_arg = false;
    } else {
      arg += c;
      in_arg = true;
    }
  }
  if (!arg.empty()) out.push_back(std::move(arg));
  return out;
}

void split_into(std::string_view text, std::vector<std::string>& out, char sep) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

void add_once(std::vector<std::string>& list, std::string_view item) {
  if (!contains(list, item)) list.emplace_back(item);
}

// "--name=" of a switch that carries a value, empty for one that does not.
std::string_view valued_name(std::string_view token) {
  auto eq = token.find('=');
  return eq == std::string_view::npos ? std::string_view{} : token.substr(0, eq + 1);
}

std::string joined(const std::vector<std::string>& list, char sep) {
  std::string out;
  for (const auto& item : list) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

}  // namespace

std::vector<std::string> engine_switches(std::string_view existing, std::string_view app_switches,
                                         bool prefers_dark) {
  std::vector<std::string> tokens = split_command_line(existing);
  std::vector<std::string> app_tokens = split_command_line(app_switches);
  // The engine reads the last of a switch given twice with a value: the application's own value
  // (say, --js-flags) must not replace one set in the environment.
  const size_t given = tokens.size();
  for (auto& token : app_tokens) {
    auto name = valued_name(token);
    bool feature_list = token.starts_with(kEnable) || token.starts_with(kDisable);
    bool set_already =
        !name.empty() && !feature_list &&
        std::any_of(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(given),
                    [&](const std::string& t) { return t.starts_with(name); });
    if (!set_already) tokens.push_back(std::move(token));
  }
  if (prefers_dark) tokens.emplace_back("--force-dark-mode");

  std::vector<std::string> switches, enabled, disabled;
  for (const auto& token : tokens) {
    std::vector<std::string> features;
    if (token.starts_with(kEnable)) {
      split_into(std::string_view(token).substr(kEnable.size()), features, ',');
      for (const auto& f : features) add_once(enabled, f);
    } else if (token.starts_with(kDisable)) {
      split_into(std::string_view(token).substr(kDisable.size()), features, ',');
      for (const auto& f : features) add_once(disabled, f);
    } else {
      add_once(switches, token);
    }
  }
  for (auto f : kDefaultEnabled) {
    if (!contains(disabled, f)) add_once(enabled, f);
  }
  for (auto f : kDefaultDisabled) {
    if (!contains(enabled, f)) add_once(disabled, f);
  }
  if (!enabled.empty()) switches.push_back(std::string(kEnable) + joined(enabled, ','));
  if (!disabled.empty()) switches.push_back(std::string(kDisable) + joined(disabled, ','));
  return switches;
}

}  // namespace quellion::framework
