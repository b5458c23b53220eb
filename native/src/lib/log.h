// Process-wide structured logging: one line per event on standard output.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quellion::log {

enum class Level : int { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

using FieldValue = std::variant<std::int64_t, std::uint64_t, double, bool, std::string>;
struct Field {
  std::string name;
  FieldValue value;
};

// Which events pass, by target and level. Directives: "level", "target" or "target=level";
// a target matches itself and every target below it ("a" matches "a::b", not "ab").
class Filter {
 public:
  struct Directive {
    std::string target;          // empty: every target
    std::optional<Level> level;  // nullopt: off
  };

  // From the log-filter variable's value: unset -> "info"; empty -> nothing passes; any
  // directive that does not parse -> the whole value is dropped for "info".
  static Filter from_env(const char* value);
  static std::optional<Directive> parse_directive(std::string_view text);

  bool enabled(std::string_view target, Level level) const;
  // The most verbose level any directive lets through (nullopt: nothing passes).
  std::optional<Level> max_level() const;

  std::vector<Directive> directives;
};

std::string format_line(std::optional<std::chrono::system_clock::time_point> time, Level level,
                        std::string_view target, std::string_view message,
                        std::span<const Field> fields, bool color);

// Decides colour from NO_COLOR's value: on unless set to a non-empty value.
bool color_from_env(const char* no_color);

// Installs the process-wide subscriber. False when one is installed already.
bool init_logging(bool color, Filter filter);
// Replaces where lines go (tests); nullptr restores standard output.
void set_writer(std::function<void(std::string_view)> writer);

bool enabled(std::string_view target, Level level);
void emit(std::string_view target, Level level, std::string_view message,
          std::span<const Field> fields = {});

template <typename... A>
void at(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (enabled(target, level)) emit(target, level, fmt::format(f, std::forward<A>(args)...));
}
template <typename... A>
void trace(std::string_view t, fmt::format_string<A...> f, A&&... a) {
  at(Level::trace, t, f, std::forward<A>(a)...);
}
template <typename... A>
void debug(std::string_view t, fmt::format_string<A...> f, A&&... a) {
  at(Level::debug, t, f, std::forward<A>(a)...);
}
template <typename... A>
void info(std::string_view t, fmt::format_string<A...> f, A&&... a) {
  at(Level::info, t, f, std::forward<A>(a)...);
}
template <typename... A>
void warn(std::string_view t, fmt::format_string<A...> f, A&&... a) {
  at(Level::warn, t, f, std::forward<A>(a)...);
}
template <typename... A>
void error(std::string_view t, fmt::format_string<A...> f, A&&... a) {
  at(Level::error, t, f, std::forward<A>(a)...);
}

// Writes a fatal message to standard error and ends the process with exit code 101.
[[noreturn]] void fatal(std::string_view message, std::string_view cause = {});

}  // namespace quellion::log
