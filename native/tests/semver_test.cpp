// Semantic versions: what parses, the canonical text, and which offered versions are newer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "updates/semver.h"

namespace qu = quellion::updates;

namespace {

// Each case pairs a text with whether parse_semver accepts it, and only has_value is checked, so
// the parsed parts are not compared here. The refused cases cover missing or extra parts, leading
// zeros in numeric parts and in numeric pre-release identifiers, an empty pre-release or build,
// empty identifiers, an underscore, a leading "v", surrounding spaces, and an empty text.
TEST(SemVer, ParsesOnlyWholeSemanticVersions) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"0.4.0", true},
      {"10.20.30", true},
      {"1.0.0-alpha.1", true},
      {"1.0.0-0.3.7", true},
      {"1.0.0+20130313", true},
      {"1.0.0-rc.1+build.01", true},
      {"1.0.0-x-y-z.--", true},
      {"1.0", false},
      {"1.0.0.0", false},
      {"01.0.0", false},
      {"1.00.0", false},
      {"1.0.0-01", false},
      {"1.0.0-", false},
      {"1.0.0+", false},
      {"1.0.0-a..b", false},
      {"1.0.0-a_b", false},
      {"v1.0.0", false},
      {" 1.0.0", false},
      {"1.0.0 ", false},
      {"", false},
      {"18446744073709551616.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(qu::parse_semver(c.text).has_value(), c.valid) << c.text;
}

// A lower-case "v" is dropped however many times it repeats, so "vv0.5.0" reads as 0.5.0, but "V"
// is not dropped. The rest must parse as a whole version. to_string keeps the pre-release and
// build parts in the canonical text.
TEST(SemVer, OfferedVersionsDropLeadingVsAndReadCanonically) {
  struct Case {
    std::string text;
    std::string canonical;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"v0.5.0", "0.5.0"}, {"vv0.5.0", "0.5.0"},
      {"0.5.0", "0.5.0"},  {"v1.2.3-rc.1+b.7", "1.2.3-rc.1+b.7"},
      {"V0.5.0", ""},      {"version", ""},
      {"v", ""},
  };
  for (const auto& c : cases) {
    auto v = qu::parse_offered_version(c.text);
    if (c.canonical.empty()) {
      EXPECT_FALSE(v) << c.text;
    } else {
      ASSERT_TRUE(v) << c.text;
      EXPECT_EQ(qu::to_string(*v), c.canonical);
    }
  }
}

TEST(SemVer, PrecedenceOrdersReleasesPreReleasesAndIgnoresBuild) {
  // Each version is lower than the next one.
  const std::vector<std::string> ascending = {
      "0.3.9",      "0.4.0-alpha",  "0.4.0-alpha.1", "0.4.0-alpha.beta",
      "0.4.0-beta", "0.4.0-beta.2", "0.4.0-beta.11", "0.4.0-rc.1",
      "0.4.0",      "0.4.1",        "0.10.0",        "1.0.0",
      "2.0.0",      "10.0.0",
  };
  // Each neighbouring pair is compared in both orders. "beta.2" below "beta.11" shows that numeric
  // identifiers compare as numbers. "rc.1" below "0.4.0" shows that a pre-release sorts before its
  // release, and "0.10.0" above "0.4.1" shows that parts are not compared as text.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    auto a = *qu::parse_semver(ascending[i]);
    auto b = *qu::parse_semver(ascending[i + 1]);
    EXPECT_TRUE(qu::compare_precedence(a, b) < 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(qu::compare_precedence(b, a) > 0) << ascending[i + 1] << " > " << ascending[i];
  }
  // The two versions differ only after "+", and they still compare equal, so build metadata takes
  // no part in precedence.
  EXPECT_TRUE(qu::compare_precedence(*qu::parse_semver("0.4.0+a"), *qu::parse_semver("0.4.0+b")) ==
              0);
  EXPECT_TRUE(qu::compare_precedence(*qu::parse_semver("0.4.0"), *qu::parse_semver("0.4.0")) == 0);
}

}  // namespace
