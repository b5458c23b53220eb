// UTF-8 validation, repair, white space and cutting, as the stores, links, recordings and contact
// commands use them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/utf8.h"

namespace utf8 = quellion::utf8;

namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

}  // namespace

TEST(Utf8, ValidityFollowsTheWellFormedTable) {
  EXPECT_TRUE(utf8::is_valid(""));
  EXPECT_TRUE(utf8::is_valid("plain ascii"));
  EXPECT_TRUE(utf8::is_valid("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"));
  EXPECT_TRUE(utf8::is_valid("\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf"));  // around the gaps
  for (const char* bad :
       {"\xc3", "\xc3\x28", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf0\x8f\xbf\xbf",
        "\xf4\x90\x80\x80", "\xf8\x88\x80\x80\x80", "\xff", "\x80", "a\xe2\x82"})
    EXPECT_FALSE(utf8::is_valid(bad)) << bad;
}

TEST(Utf8, RepairReplacesEachMaximalSubpartOnce) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::string R = kReplacement;
  const std::vector<Case> cases = {
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xf0\x9f\x98", "a" + R},   // a truncated sequence is one unit
      {"\xf0\x9f\x98x", R + "x"},   // also when something follows
      {"\xc0\xaf", R + R},          // C0 never leads; the stray byte is its own unit
      {"\xed\xa0\x80", R + R + R},  // a surrogate: ED then two stray bytes
      {"\xe2\x82\xe2\x82\xac", R + "\xe2\x82\xac"},
      {"\xff\xfe", R + R},
      {"\xf4\x90\x80\x80", R + R + R + R},  // past U+10FFFF
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::repair(c.bytes), c.text) << c.bytes;
}

TEST(Utf8, WhiteSpaceTrimCountAndSearch) {
  // U+3000 ideographic space, U+00A0 no-break space, U+2028 line separator, U+200B is not white.
  const std::string wide = "\xe3\x80\x80", nbsp = "\xc2\xa0", ls = "\xe2\x80\xa8",
                    zwsp = "\xe2\x80\x8b";
  EXPECT_EQ(utf8::trim_white_space(wide + " \t Zo\xc3\xab " + nbsp + ls), "Zo\xc3\xab");
  EXPECT_EQ(utf8::trim_white_space(zwsp + "x"), zwsp + "x");
  EXPECT_EQ(utf8::trim_white_space(" \n" + wide), "");
  EXPECT_EQ(utf8::trim_white_space(""), "");
  EXPECT_EQ(utf8::count_characters("Zo\xc3\xab \xf0\x9f\x98\x80"), 5u);
  EXPECT_EQ(utf8::count_characters("\xc3"), 1u);
  EXPECT_TRUE(utf8::contains_white_space("20" + nbsp + "1"));
  EXPECT_FALSE(utf8::contains_white_space("201" + zwsp));
}

TEST(Utf8, TruncateNeverSplitsACharacter) {
  const std::string text = "ab\xc3\xa9\xf0\x9f\x98\x80";  // 2 + 2 + 4 bytes
  EXPECT_EQ(utf8::truncate(text, 100), text);
  EXPECT_EQ(utf8::truncate(text, 8), text);
  EXPECT_EQ(utf8::truncate(text, 7), "ab\xc3\xa9");
  EXPECT_EQ(utf8::truncate(text, 5), "ab\xc3\xa9");
  EXPECT_EQ(utf8::truncate(text, 3), "ab");
  EXPECT_EQ(utf8::truncate(text, 0), "");
}
