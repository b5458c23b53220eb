// The strict JSON reader behind the contact files, the service's contact list and the provisioned
// network profile.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "lib/strict_json.h"

namespace sj = quellion::strict_json;
using Kind = sj::Node::Kind;

namespace {

// `depth` arrays inside each other: nested(3) is "[[[]]]".
std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// {"a":{"a":...{}...}}, `depth` objects inside each other.
std::string objects(std::size_t depth) {
  std::string out;
  // Opens depth-1 objects, each keyed "a"; the innermost is "{}" and the closing braces end the
  // others. For example, objects(2) is {"a":{}}.
  for (std::size_t i = 1; i < depth; ++i) out += R"({"a":)";
  return out + "{}" + std::string(depth - 1, '}');
}

}  // namespace

TEST(StrictJson, KeepsEveryMemberInOrderWithDuplicates) {
  // Key "b" appears twice; both must be kept, in text order, with neither replacing the other.
  auto tree = sj::parse(R"( {"b":1,"a":[true,null,"x"],"b":{"c":2.5}} )");
  ASSERT_TRUE(tree) << tree.error().detail;
  ASSERT_EQ(tree->kind, Kind::object);
  // Three members, not two: duplicate keys are not merged.
  ASSERT_EQ(tree->members.size(), 3u);
  EXPECT_EQ(tree->members[0].first, "b");
  // 1 has no sign, fraction or exponent, so it is stored as an unsigned integer.
  EXPECT_EQ(tree->members[0].second.unsigned_integer, 1u);
  EXPECT_EQ(tree->members[1].first, "a");
  ASSERT_EQ(tree->members[1].second.items.size(), 3u);
  EXPECT_TRUE(tree->members[1].second.items[0].boolean);
  EXPECT_EQ(tree->members[1].second.items[1].kind, Kind::null);
  EXPECT_EQ(tree->members[1].second.items[2].text, "x");
  EXPECT_EQ(tree->members[2].first, "b");
  // 2.5 has a fraction, so its kind is floating.
  EXPECT_EQ(tree->members[2].second.members.at(0).second.kind, Kind::floating);
}

TEST(StrictJson, NumbersAndTheSigned64BitRange) {
  struct Case {
    std::string text;
    Kind kind;
    bool int64;
  };
  // Non-negative whole numbers are unsigned_integer and negative ones integer. is_int64 accepts
  // only whole numbers within the signed 64-bit range, so 2^63-1 passes and 2^63 does not.
  // Floating values, even "1.0", and strings never pass.
  const std::vector<Case> cases = {
      {"0", Kind::unsigned_integer, true},
      {"-9223372036854775808", Kind::integer, true},
      {"9223372036854775807", Kind::unsigned_integer, true},
      {"9223372036854775808", Kind::unsigned_integer, false},
      {"1.0", Kind::floating, false},
      {"1e3", Kind::floating, false},
      {"\"12\"", Kind::string, false},
  };
  for (const auto& c : cases) {
    auto tree = sj::parse(c.text);
    ASSERT_TRUE(tree) << c.text;
    EXPECT_EQ(tree->kind, c.kind) << c.text;
    EXPECT_EQ(sj::is_int64(*tree), c.int64) << c.text;
  }
}

TEST(StrictJson, DepthLimitAndSkippedDeepValues) {
  // 128 levels is the default limit and is accepted.
  EXPECT_TRUE(sj::parse(nested(128)));
  auto deep = sj::parse(nested(129));
  ASSERT_FALSE(deep);
  // One level more fails as too_deep, not as a syntax error.
  EXPECT_EQ(deep.error().kind, sj::ParseError::Kind::too_deep);

  // With no depth limit, keep_depth decides how much of the tree is built: deeper values are still
  // read and checked, but become Kind::deep with no children.
  sj::Options unlimited;
  unlimited.max_depth = sj::kNoDepthLimit;
  unlimited.keep_depth = 2;
  // The "c" member is 5000 arrays deep, which parses only because max_depth is lifted.
  auto kept = sj::parse(R"({"a":{"b":[1,[2,[3]]]},"c":)" + nested(5000) + "}", unlimited);
  ASSERT_TRUE(kept) << kept.error().detail;
  // The root counts as level 1 and "a" as level 2, so the array under "b" lies one level past
  // keep_depth.
  const auto& b = kept->members.at(0).second.members.at(0).second;
  EXPECT_EQ(b.kind, Kind::deep);
  EXPECT_TRUE(b.items.empty());
  // The outer array of "c" is at level 2 and stays an array; its first item lies beyond that
  // level, so it has no items.
  EXPECT_EQ(kept->members.at(1).second.kind, Kind::array);
  EXPECT_TRUE(kept->members.at(1).second.items.at(0).items.empty());
}

TEST(StrictJson, RefusesWhatIsNotOneWholeValue) {
  struct Case {
    std::string text;
    sj::ParseError::Kind kind;
  };
  // All of these fail as syntax: empty text, text after the value, a trailing comma, two values,
  // invalid UTF-8 inside a string, and a comment.
  const std::vector<Case> cases = {
      {"", sj::ParseError::Kind::syntax},
      {"{} x", sj::ParseError::Kind::syntax},
      {"[1,]", sj::ParseError::Kind::syntax},
      {"[1] [2]", sj::ParseError::Kind::syntax},
      {"\"\xc3\x28\"", sj::ParseError::Kind::syntax},
      {"/* no */ 1", sj::ParseError::Kind::syntax},
  };
  for (const auto& c : cases) {
    auto tree = sj::parse(c.text);
    ASSERT_FALSE(tree) << c.text;
    EXPECT_EQ(tree.error().kind, c.kind) << c.text;
  }
  // The text says where it stopped but never quotes the input, which may be a credential.
  auto secret = sj::parse(R"({"service_token": "tok-secret-1" x})");
  ASSERT_FALSE(secret);
  // No part of the token may appear in the error detail.
  EXPECT_EQ(secret.error().detail.find("tok-secret"), std::string::npos) << secret.error().detail;
  // The detail does give the byte offset where parsing stopped.
  EXPECT_NE(secret.error().detail.find("(byte "), std::string::npos) << secret.error().detail;
}

TEST(StrictJson, AByteOrderMarkOnlyWhereRefused) {
  const std::string text = "\xEF\xBB\xBF[1]";
  // By default the mark is skipped and the array is read.
  EXPECT_TRUE(sj::parse(text));
  sj::Options strict;
  // Only with refuse_byte_order_mark set does the mark fail, with its own error kind.
  strict.refuse_byte_order_mark = true;
  auto refused = sj::parse(text, strict);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, sj::ParseError::Kind::byte_order_mark);
}

// nlohmann's own trees: the same depth limit for every kind of container and position, members
// kept in text order (ordered) or key order (sorted), and the reader's message for bad text.
TEST(JsonValue, DepthLimitOrderAndErrors) {
  struct Case {
    std::string what;
    std::string text;
    bool too_deep;
  };
  // The limit counts arrays and objects alike, applies inside members, is hit by unclosed brackets
  // before their missing ends are noticed, and ignores brackets inside strings.
  const std::vector<Case> cases = {
      {"128 arrays", nested(128), false},
      {"129 arrays", nested(129), true},
      {"100000 arrays", nested(100000), true},
      {"100000 unclosed arrays", std::string(100000, '['), true},
      {"128 objects", objects(128), false},
      {"129 containers", "[" + objects(128) + "]", true},
      {"deep inside a member", R"({"k":[1,)" + nested(128) + "]}", true},
      {"brackets in a string", "[\"" + std::string(500, '[') + "\"]", false},
  };
  for (const auto& c : cases) {
    // The error of each kind of tree, or none.
    auto error_of = [](const auto& result) -> std::optional<sj::ParseError> {
      if (result) return std::nullopt;
      return result.error();
    };
    // Both tree types must give the same verdict on the same text.
    for (const auto& error : {error_of(sj::parse_value<nlohmann::json>(c.text)),
                              error_of(sj::parse_value<nlohmann::ordered_json>(c.text))}) {
      if (c.too_deep) {
        ASSERT_TRUE(error) << c.what;
        EXPECT_EQ(error->kind, sj::ParseError::Kind::too_deep) << c.what;
      } else {
        // Streaming error->detail is reached only when the check fails, which is when an error is
        // present.
        EXPECT_FALSE(error) << c.what << ": " << error->detail;
      }
    }
  }

  // Space around the object is allowed.
  const std::string text = R"( {"b":1,"a":{"d":null,"c":[2]}} )";
  // ordered_json keeps the members in the order they were written.
  EXPECT_EQ(sj::parse_value<nlohmann::ordered_json>(text)->dump(),
            R"({"b":1,"a":{"d":null,"c":[2]}})");
  // nlohmann::json sorts keys at each level, so "a" comes before "b" and "c" before "d".
  EXPECT_EQ(sj::parse_value<nlohmann::json>(text)->dump(), R"({"a":{"c":[2],"d":null},"b":1})");

  auto broken = sj::parse_value<nlohmann::json>("{\n  \"a\": 1 x}");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, sj::ParseError::Kind::syntax);
  // Only the prefix and line number are fixed; the column is not checked.
  EXPECT_TRUE(broken.error().detail.starts_with("parse error at line 2, column "))
      << broken.error().detail;
  // For these texts, ordered trees fail as syntax, just as the strict reader does.
  for (const char* bad : {"", "[1] [2]", "\"\xc3\x28\""})
    EXPECT_EQ(sj::parse_value<nlohmann::ordered_json>(bad).error().kind,
              sj::ParseError::Kind::syntax)
        << bad;
}
