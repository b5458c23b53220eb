/*
 * Checks how command-line arguments become a command for the phone program, how a command becomes
 * a JSON payload, and how percent escapes are decoded. Each argument list goes through the `parse`
 * helper to parse_external_command, which yields either an answer, hangup or dial command or
 * nothing. The expected values come from the two small helpers, so each case reads as a single
 * line.
 */
#include <gtest/gtest.h>

#include "links/external_command.h"

using quellion::links::ExternalCommand;
using quellion::links::parse_external_command;
using quellion::links::percent_decode;
using quellion::links::to_json;

namespace {

// Puts a program path first, because parse_external_command never treats its first element as a
// command, as the last check of the first test shows.
std::optional<ExternalCommand> parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/corvanta-phone");
  return parse_external_command(args);
}

// The value is what remains after the scheme, quotes, white space and any parameters are removed.
ExternalCommand dial(std::string v) {
  return {"dial", std::move(v)};
}

}  // namespace

TEST(ExternalCommand, ParsesSwitchesLinksAndNumbers) {
  const ExternalCommand answer{"answer", std::nullopt};
  const ExternalCommand hangup{"hangup", std::nullopt};
  struct Case {
    std::vector<std::string> args;
    std::optional<ExternalCommand> expected;
  };
  // For example, "tel:+1%20555%20010" loses its scheme and decodes each %20 to a blank, giving "+1
  // 555 010". In "sip:100;transport=ws" and "tel:100?x=1" everything from ';' or '?' onward is
  // dropped. Across several arguments the first one that parses wins: "abc" is skipped, "/answer"
  // is taken, and "555" is never reached.
  const Case cases[] = {
      {{"/Answer"}, answer},
      {{"/HANGUPALL"}, hangup},
      {{"/hangup"}, hangup},
      {{"  /answer\t"}, answer},
      {{"\"/answer\""}, answer},
      {{"tel:+1%20555%20010"}, dial("+1 555 010")},
      {{"\"sip:100\""}, dial("100")},
      {{"\"\"sip:100\"\""}, dial("100")},
      {{"SIP:Alice"}, dial("Alice")},
      {{"sips:bob@pbx"}, dial("bob@pbx")},
      {{"callto://555"}, dial("555")},
      {{"sip:100;transport=ws"}, dial("100")},
      {{"tel:100?x=1"}, dial("100")},
      {{"tel:100?a;b"}, dial("100")},
      {{"tel:"}, dial("")},
      {{"sip:100", "/hangup"}, dial("100")},
      {{"--minimized", "555"}, dial("555")},
      {{"room 5"}, dial("room 5")},
      {{"  Room 5  "}, dial("Room 5")},
      // White space is Unicode's: a no-break space, an ideographic space, an em space, a line
      // separator and a next-line character are trimmed like a blank; inside, they stay.
      {{"\u00A0/answer"}, answer},
      {{"555\u00A0"}, dial("555")},
      {{"\u3000tel:100\u2003"}, dial("100")},
      {{"\"555\"\u2028"}, dial("555")},
      {{"\xC2\x85/hangup\u00A0"}, hangup},
      {{"room\u00A05"}, dial("room\u00A05")},
      {{"\u00A0"}, std::nullopt},
      {{"\xFF"
        "5\u00A0"},
       dial("\xEF\xBF\xBD"
            "5")},
      {{"abc"}, std::nullopt},
      {{"-5"}, std::nullopt},
      {{"/5"}, std::nullopt},
      {{"--minimized"}, std::nullopt},
      {{""}, std::nullopt},
      {{"\"\""}, std::nullopt},
      {{}, std::nullopt},
      {{"abc", "/answer", "555"}, answer},
      {{"tel:%4"}, dial("%4")},
      {{"tel:%"}, dial("%")},
      {{"tel:%zz"}, dial("%zz")},
      {{"tel:%\xC3\xA9"}, dial("%\xC3\xA9")},
      {{"tel:%a\xC3\xA9"}, dial("%a\xC3\xA9")},
      {{"tel:%C3%A9"}, dial("\xC3\xA9")},
      {{"tel:%FF"}, dial("\xEF\xBF\xBD")},
      // Arguments that are not UTF-8 are repaired, never refused.
      {{"5\xFF"}, dial("5\xEF\xBF\xBD")},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Brackets mark where each argument begins and ends, so leading or trailing white space shows
    // in a failure message.
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(parse(c.args), c.expected) << shown;
  }
  // The program path itself is never a command, even when it looks like one.
  EXPECT_EQ(parse_external_command({"tel:100"}), std::nullopt);
}

TEST(ExternalCommand, PayloadKeepsKindThenValue) {
  // The whole string is compared, so key order counts, and a command without a value is written
  // with null rather than leaving the key out.
  EXPECT_EQ(to_json(dial("+1 555")).dump(), R"({"kind":"dial","value":"+1 555"})");
  EXPECT_EQ(to_json({"hangup", std::nullopt}).dump(), R"({"kind":"hangup","value":null})");
}

TEST(PercentDecode, DecodesOnlyWholeEscapes) {
  struct Case {
    std::string in, out;
  };
  // In "%%41" the first '%' is not followed by two hex digits, so it stays as it is, and the "%41"
  // after it becomes 'A'. A complete escape whose bytes are not valid UTF-8, such as "%C3" alone,
  // comes out as the replacement character.
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"%41%62", "Ab"},
      {"%4a%4A", "JJ"},
      {"100%", "100%"},
      {"%2", "%2"},
      {"%%41", "%A"},
      {"%g1", "%g1"},
      {"%00", std::string("\0", 1)},
      {"%E2%82%AC", "\xE2\x82\xAC"},
      {"%E2%82", "\xEF\xBF\xBD"},
      {"%C3", "\xEF\xBF\xBD"},
      {"%\xC3\xA9", "%\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}
