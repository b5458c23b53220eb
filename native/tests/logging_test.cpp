/*
 * Checks the exact text that format_line writes for one log event, and the choices made by
 * color_from_env and Filter::from_env. Each test calls the formatter or the filter directly and
 * compares whole strings or booleans. Any change to spacing, escaping, the time stamp or the
 * filter grammar therefore shows up as a literal mismatch. The only shared state is the fixed
 * instant from at_utc.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "lib/log.h"

using namespace quellion::log;

namespace {

// Adds 89 microseconds to whole seconds, so the expected stamp shows the fraction printed as six
// zero-padded digits (.000089) rather than trimmed.
std::chrono::system_clock::time_point at_utc() {
  // 2026-03-04T05:06:07.000089Z
  return std::chrono::system_clock::time_point(std::chrono::seconds(1772600767)) +
         std::chrono::microseconds(89);
}

}  // namespace

TEST(LogLine, LayoutWithAndWithoutColour) {
  // One field of each value kind. The integer is written bare. The string is quoted, with its
  // inner quotes and its newline escaped so the event stays on one line.
  std::vector<Field> fields = {{"sip_port", std::int64_t{5060}},
                               {"note", std::string("a \"b\"\n")}};
  // Without colour the layout is: stamp, space, the level right-aligned to five columns, target
  // and colon, message, then space-separated key=value pairs and a newline. The padding is what
  // puts two spaces before INFO.
  EXPECT_EQ(format_line(at_utc(), Level::info, "quellion_lib::tunnel", "tunnel relays listening",
                        fields, false),
            "2026-03-04T05:06:07.000089Z  INFO quellion_lib::tunnel: tunnel relays listening "
            "sip_port=5060 note=\"a \\\"b\\\"\\n\"\n");
  // With no time, a fixed placeholder takes the stamp's place. With an empty field list, no
  // trailing space follows the message.
  EXPECT_EQ(format_line(std::nullopt, Level::error, "t", "m", {}, false),
            "<unknown time> ERROR t: m\n");
  // With colour, the stamp, the padded level and the target with its colon are each wrapped in
  // their own escape and reset, and the message stays plain. The level's padding space sits inside
  // its escape.
  std::string coloured = format_line(at_utc(), Level::warn, "t", "m", {}, true);
  EXPECT_EQ(coloured,
            "\x1b[2m2026-03-04T05:06:07.000089Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mt:\x1b[0m m\n");
}

// Whatever a logged value holds, the event stays one line and sends nothing to the terminal:
// controls and stray bytes are written as visible escapes, printable text as it is.
TEST(LogLine, ControlCharactersInValuesAreEscaped) {
  // Holds one raw value, its expected text as the unquoted message, and its expected text as a
  // quoted field value.
  struct Case {
    std::string value;
    std::string in_message;
    std::string in_field;
  };
  const std::vector<Case> cases = {
      {"id-1\n2026-03-04T05:06:07.000089Z ERROR x: forged",
       "id-1\\n2026-03-04T05:06:07.000089Z ERROR x: forged",
       "\"id-1\\n2026-03-04T05:06:07.000089Z ERROR x: forged\""},
      {"a\rb\tc", "a\\rb\\tc", "\"a\\rb\\tc\""},
      {"\x1b]0;title\x07\x1b[2J", "\\u{1b}]0;title\\u{7}\\u{1b}[2J",
       "\"\\u{1b}]0;title\\u{7}\\u{1b}[2J\""},
      {std::string("nul\0del\x7f", 8), "nul\\u{0}del\\u{7f}", "\"nul\\u{0}del\\u{7f}\""},
      // C1 controls as UTF-8 (CSI, NEL) and as bare bytes, and the Unicode line separator.
      {"\xc2\x9b"
       "31m\xc2\x85",
       "\\u{9b}31m\\u{85}", "\"\\u{9b}31m\\u{85}\""},
      {"\x9b"
       "31m\xff\xc3",
       "\\x9b31m\\xff\\xc3", "\"\\x9b31m\\xff\\xc3\""},
      {"a\xe2\x80\xa8"
       "b",
       "a\\u{2028}b", "\"a\\u{2028}b\""},
      // Printable text stays as it is; only inside quotes are the quote and backslash escaped.
      {"Émile “E” 日本 😀 C:\\dir \"q\"", "Émile “E” 日本 😀 C:\\dir \"q\"",
       "\"Émile “E” 日本 😀 C:\\\\dir \\\"q\\\"\""},
  };
  for (const auto& c : cases) {
    // Failures are labelled with the escaped expectation rather than with the raw value.
    SCOPED_TRACE(c.in_message);
    // The same value is logged as the message and as the path field, so one line checks both
    // escaping rules.
    std::vector<Field> fields = {{"path", c.value}};
    // Escaping must not depend on colour: both runs expect the same escaped body after a different
    // prefix.
    for (bool color : {false, true}) {
      std::string line =
          format_line(std::nullopt, Level::info, "quellion_lib::contacts", c.value, fields, color);
      std::string prefix =
          color ? "\x1b[2m<unknown time>\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mquellion_lib::contacts:"
                  "\x1b[0m "
                : "<unknown time>  INFO quellion_lib::contacts: ";
      EXPECT_EQ(line, prefix + c.in_message + " path=" + c.in_field + "\n");
    }
  }
}

// Covers a leap day, a century year that is a leap year, a century year that is not, the epoch
// itself, and an instant one microsecond before it.
TEST(LogLine, TimeStampsAcrossCalendarEdges) {
  using namespace std::chrono;
  // A negative micros moves the instant below a whole second, which tests how the fraction is
  // formed for times before the epoch.
  auto at = [](std::int64_t secs, std::int64_t micros = 0) {
    return system_clock::time_point(seconds(secs)) + microseconds(micros);
  };
  const std::pair<system_clock::time_point, const char*> cases[] = {
      {at(1709251199, 999999), "2024-02-29T23:59:59.999999Z"},
      {at(951825600), "2000-02-29T12:00:00.000000Z"},
      {at(4107542400), "2100-03-01T00:00:00.000000Z"},
      {at(0), "1970-01-01T00:00:00.000000Z"},
      // Before the epoch the fraction still counts forward within its second.
      {at(0, -1), "1969-12-31T23:59:59.999999Z"},
  };
  for (auto [when, stamp] : cases)
    EXPECT_EQ(format_line(when, Level::info, "t", "m", {}, false),
              std::string(stamp) + "  INFO t: m\n");
}

// Shorter names get one leading space. After the placeholder's separator, that leaves two spaces
// before INFO and WARN.
TEST(LogLine, LevelNamesAreFiveWide) {
  const std::pair<Level, const char*> cases[] = {{Level::trace, "TRACE"},
                                                 {Level::debug, "DEBUG"},
                                                 {Level::info, " INFO"},
                                                 {Level::warn, " WARN"},
                                                 {Level::error, "ERROR"}};
  for (auto [level, name] : cases) {
    EXPECT_EQ(format_line(std::nullopt, level, "x", "y", {}, false),
              std::string("<unknown time> ") + name + " x: y\n");
  }
}

// Colour is on when the value is unset or empty. Any of the non-empty values tested, "0" included,
// turns it off.
TEST(LogColour, NoColorDecides) {
  EXPECT_TRUE(color_from_env(nullptr));
  EXPECT_TRUE(color_from_env(""));
  EXPECT_FALSE(color_from_env("0"));
  EXPECT_FALSE(color_from_env("1"));
}

// Each case passes a raw environment value (nullptr for unset) to Filter::from_env and asks
// whether a target passes at a level.
TEST(LogFilter, Rules) {
  struct Case {
    const char* env;  // nullptr: unset
    const char* target;
    Level level;
    bool passes;
  };
  // Unset gives a default where info passes for one target and warn passes for another. An empty
  // value blocks even errors. A bare level applies to every target. target=level matches the
  // target and its :: children but not longer names that share a prefix, or "qt." names. A bare
  // target enables all of its levels. A directive with no target or an unknown level discards the
  // whole value, so x then passes info but not debug.
  const Case cases[] = {
      {nullptr, "quellion_lib", Level::info, true},
      {nullptr, "quellion_lib", Level::debug, false},
      {nullptr, "qt", Level::warn, true},
      {"", "quellion_lib", Level::error, false},
      {"debug", "anything", Level::debug, true},
      {"debug", "anything", Level::trace, false},
      {"warn,quellion_lib::tunnel=trace", "quellion_lib::tunnel", Level::trace, true},
      {"warn,quellion_lib::tunnel=trace", "quellion_lib::tunnel::relay", Level::debug, true},
      {"warn,quellion_lib::tunnel=trace", "quellion_lib::tunnelx", Level::info, false},
      {"warn,quellion_lib::tunnel=trace", "quellion_lib", Level::info, false},
      {"quellion_lib", "quellion_lib::contacts", Level::trace, true},
      {"quellion_lib", "other", Level::error, false},
      {"info,qt=off", "qt", Level::error, false},
      {"info,qt=off", "qt.webengine", Level::error, true},
      // One bad directive discards the whole value.
      {"debug,=bogus", "x", Level::debug, false},
      {"debug,x=loud", "x", Level::info, true},
      {"debug,x=loud", "x", Level::debug, false},
      // Empty pieces are skipped.
      {"error,,", "x", Level::error, true},
      {"error,,", "x", Level::warn, false},
      {",debug", "x", Level::debug, true},
  };
  for (const auto& c : cases) {
    // A fresh filter is built for every case, so no case depends on another.
    Filter f = Filter::from_env(c.env);
    // The message prints the env, target and numeric level, so a failing row can be found among
    // the cases.
    EXPECT_EQ(f.enabled(c.target, c.level), c.passes)
        << "env=" << (c.env ? c.env : "<unset>") << " target=" << c.target
        << " level=" << static_cast<int>(c.level);
  }
}
