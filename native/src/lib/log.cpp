/*
 * Implements process-wide logging. A Subscriber, made on first use, holds the filter, the colour
 * choice and an optional writer under one mutex, and init_logging fills it once. Each emit checks
 * the filter, builds one line with format_line (UTC stamp, level, target, message, fields) and
 * hands it to the writer or to standard output, all under that lock. Filter turns a
 * comma-separated variable value into directives, and the longest matching target decides. Logged
 * text passes through append_sanitized, so each event stays on one line.
 */
#include "lib/log.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "os/process.h"

namespace quellion::log {
namespace {

struct Subscriber {
  std::mutex mutex;
  bool installed = false;
  bool color = true;
  // Until init_logging runs, the filter is the unset-variable default, info for every target, and
  // colour is on.
  Filter filter = Filter::from_env(nullptr);
  std::function<void(std::string_view)> writer;
};

Subscriber& subscriber() {
  // Never freed, so threads that log during static destruction still find a live mutex.
  static Subscriber* s = new Subscriber();  // lives until exit; used from every thread
  return *s;
}

// Matches case-insensitively. "off" is reported through the flag because it also returns nullopt,
// like an unknown word: "WARN" gives warn, "Off" gives nullopt with off true, and "loud" gives
// nullopt with off false.
std::optional<Level> parse_level(std::string_view s, bool& off) {
  std::string lower(s);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  off = false;
  if (lower == "trace") return Level::trace;
  if (lower == "debug") return Level::debug;
  if (lower == "info") return Level::info;
  if (lower == "warn") return Level::warn;
  if (lower == "error") return Level::error;
  if (lower == "off") {
    off = true;
    return std::nullopt;
  }
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  // Example: "a::b" and "net-io.v2" are valid targets, while "a b" and an empty text are not.
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

bool target_matches(std::string_view directive, std::string_view target) {
  // Example: directive "a" matches "a" and "a::b" but not "ab" or "a:b". An empty directive
  // matches every target.
  if (directive.empty()) return true;
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

// Length of the well-formed UTF-8 sequence at s[i] and its code point; 0 when it is not one.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  std::size_t len;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, min = 0x80, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, min = 0x800, cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid, so its lead byte is escaped
  // alone.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // The minimum rejects overlong forms: E0 80 80 decodes to 0, below 0x800, so it is refused. D800
  // to DFFF excludes surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Characters that a terminal or a reader of the log would take as layout or as a command: C0 and
// C1 controls, DEL, and the Unicode line and paragraph separators.
bool is_control(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
}

// Copies a logged value so that it stays on its one line and cannot drive the terminal: controls
// become visible escapes (\n, \r, \t, \u{1b}), bytes that are not UTF-8 become \xNN, and printable
// text, non-ASCII included, is kept as it is. Inside quotes the quote and the backslash are
// escaped too.
void append_sanitized(std::string& out, std::string_view s, bool quoted) {
  std::size_t plain = 0;  // start of the run of text copied as it is
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t len = utf8_sequence(s, i, cp);
    bool keep = len > 0 && !is_control(cp) && !(quoted && (cp == '"' || cp == '\\'));
    if (keep) {
      i += len;
      continue;
    }
    // Kept text is not copied character by character. The run since `plain` is appended only when
    // an escape is needed, and once more after the loop.
    out.append(s.substr(plain, i - plain));
    if (len == 0) {
      // Only this one byte is consumed (0xFF is written as \xff), so the bytes after it are tried
      // again as sequence starts.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      len = 1;
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    }
    i += len;
    plain = i;
  }
  out.append(s.substr(plain));
}

void append_escaped(std::string& out, std::string_view s) {
  // String field values are always quoted, so one holding a space or '=' cannot be read as further
  // fields.
  out += '"';
  append_sanitized(out, s, true);
  out += '"';
}

}  // namespace

// Without '=', the text is tried first as a level for every target, and only then as a target,
// which then passes everything from trace up: "debug" sets a global level, while "net" lets all of
// net's events through. With '=', both sides must parse: "net=off" silences net, and "net=loud"
// fails.
std::optional<Filter::Directive> Filter::parse_directive(std::string_view text) {
  bool off = false;
  auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    if (auto level = parse_level(text, off); level || off) return Directive{"", level};
    if (valid_target(text)) return Directive{std::string(text), Level::trace};
    return std::nullopt;
  }
  std::string_view target = text.substr(0, eq);
  std::string_view level_text = text.substr(eq + 1);
  if (!valid_target(target)) return std::nullopt;
  auto level = parse_level(level_text, off);
  if (!level && !off) return std::nullopt;
  return Directive{std::string(target), level};
}

Filter Filter::from_env(const char* value) {
  Filter f;
  if (value == nullptr) {
    f.directives.push_back({"", Level::info});
    return f;
  }
  std::string_view v(value);
  size_t start = 0;
  // Running while start <= size visits the piece after a final comma. Empty pieces, from ",," or
  // an empty value, are skipped, so an empty value leaves no directives and nothing passes.
  while (start <= v.size()) {
    size_t end = v.find(',', start);
    if (end == std::string_view::npos) end = v.size();
    std::string_view piece = v.substr(start, end - start);
    if (!piece.empty()) {
      auto d = parse_directive(piece);
      // One bad piece discards the directives already gathered and returns the info default, not a
      // partial filter.
      if (!d) {
        Filter fallback;
        fallback.directives.push_back({"", Level::info});
        return fallback;
      }
      f.directives.push_back(std::move(*d));
    }
    start = end + 1;
  }
  return f;
}

bool Filter::enabled(std::string_view target, Level level) const {
  // The most specific matching directive decides; later ones win among equals.
  const Directive* best = nullptr;
  for (const auto& d : directives) {
    if (!target_matches(d.target, target)) continue;
    // Example with "info,net=debug": target "net::tcp" picks the net directive (debug), and "ui"
    // picks the empty one (info).
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  // No match, or an off directive, suppresses the event. Otherwise a level passes at or above the
  // directive's: under debug, trace is dropped and warn passes.
  if (!best || !best->level) return false;
  return level >= *best->level;
}

std::optional<Level> Filter::max_level() const {
  std::optional<Level> most;
  for (const auto& d : directives) {
    // Lower values are more verbose, so the smallest non-off level is kept: "warn,net=trace" gives
    // trace, and "off" alone gives nullopt.
    if (d.level && (!most || *d.level < *most)) most = d.level;
  }
  return most;
}

std::string format_line(std::optional<std::chrono::system_clock::time_point> time, Level level,
                        std::string_view target, std::string_view message,
                        std::span<const Field> fields, bool color) {
  // Both tables are indexed by the level's value, so level must be one of the five enumerators.
  // The names are padded to five characters so that columns line up.
  static constexpr const char* kNames[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
  static constexpr const char* kColors[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m",
                                            "\x1b[31m"};
  const char* dim = color ? "\x1b[2m" : "";
  const char* reset = color ? "\x1b[0m" : "";
  std::string stamp = "<unknown time>";
  if (time) {
    using namespace std::chrono;
    auto since = time->time_since_epoch();
    // The time splits into whole seconds and a microsecond remainder, then into a UTC calendar day
    // and a time of day. A date that year_month_day rejects leaves "<unknown time>".
    auto secs = floor<seconds>(since);
    auto micros = duration_cast<microseconds>(since - secs).count();
    auto day = floor<days>(secs);
    year_month_day date{sys_days(day)};
    hh_mm_ss clock{secs - day};
    if (date.ok()) {
      stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                          static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                          static_cast<unsigned>(date.day()), clock.hours().count(),
                          clock.minutes().count(), clock.seconds().count(), micros);
    }
  }
  int li = static_cast<int>(level);
  std::string line;
  line.reserve(64 + message.size());
  line += dim;
  line += stamp;
  line += reset;
  line += ' ';
  if (color) line += kColors[li];
  line += kNames[li];
  line += reset;
  line += ' ';
  line += dim;
  // Target, message and field names are sanitized without quotes, and only string field values get
  // quoted.
  append_sanitized(line, target, false);
  line += ':';
  line += reset;
  line += ' ';
  append_sanitized(line, message, false);
  for (const auto& f : fields) {
    line += ' ';
    append_sanitized(line, f.name, false);
    line += '=';
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>)
            append_escaped(line, v);
          else if constexpr (std::is_same_v<T, bool>)
            line += v ? "true" : "false";
          else
            line += fmt::format("{}", v);
        },
        f.value);
  }
  line += '\n';
  return line;
}

bool color_from_env(const char* no_color) {
  return no_color == nullptr || *no_color == '\0';
}

bool init_logging(bool color, Filter filter) {
  auto& s = subscriber();
  std::lock_guard lock(s.mutex);
  // A second call keeps the first settings, so neither filter nor colour can change once
  // installed.
  if (s.installed) return false;
  s.installed = true;
  s.color = color;
  s.filter = std::move(filter);
  return true;
}

void set_writer(std::function<void(std::string_view)> writer) {
  auto& s = subscriber();
  std::lock_guard lock(s.mutex);
  s.writer = std::move(writer);
}

bool enabled(std::string_view target, Level level) {
  auto& s = subscriber();
  std::lock_guard lock(s.mutex);
  return s.filter.enabled(target, level);
}

void emit(std::string_view target, Level level, std::string_view message,
          std::span<const Field> fields) {
  auto& s = subscriber();
  std::lock_guard lock(s.mutex);
  // The check, the formatting and the write all happen under the mutex, so each line is written
  // whole and in lock order. A writer must not log itself, since the mutex is not recursive.
  if (!s.filter.enabled(target, level)) return;
  std::string line =
      format_line(std::chrono::system_clock::now(), level, target, message, fields, s.color);
  if (s.writer) {
    s.writer(line);
    return;
  }
  // One write per line, so lines of different threads never mix.
  os::write_stdout(line);
}

// Writes straight to stderr without the subscriber or its lock, so it works before init_logging
// and while another thread holds that mutex. _Exit runs no destructors or atexit handlers, which
// is why both streams are flushed first.
void fatal(std::string_view message, std::string_view cause) {
  std::string text(message);
  if (!cause.empty()) {
    text += ": ";
    text += cause;
  }
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(101);
}

}  // namespace quellion::log
