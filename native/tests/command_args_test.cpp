/*
 * Tests how typed arguments are read from an Invocation's JSON body, and that an Invocation
 * replies only once. Each read names a key and a type. A missing key or a value of the wrong type
 * comes back as an error string that names the key and the command.
 */
#include <gtest/gtest.h>

#include "lib/invocation.h"

using quellion::command_arg;
using quellion::Invocation;
using quellion::Json;
using quellion::RawBody;

namespace {

// Every argument test uses command "store_set" with no headers and no reply callback, so each
// error message below names that command.
Invocation call(Json args) {
  return Invocation("store_set", std::move(args), {}, "main", nullptr);
}

}  // namespace

TEST(CommandArgs, RequiredAndOptionalKinds) {
  auto inv = call(Json{{"name", "calls"}, {"value", nullptr}, {"flag", true}, {"extra", 1}});
  EXPECT_EQ(*command_arg<std::string>(inv, "name"), "calls");
  // A key that is present with null is a value when read as Json, but the optional-string read of
  // the same key below is empty, just like a key that is absent.
  EXPECT_TRUE(command_arg<Json>(inv, "value")->is_null());  // present and null is a value
  EXPECT_TRUE(*command_arg<bool>(inv, "flag"));
  EXPECT_FALSE(command_arg<std::optional<std::string>>(inv, "dir")->has_value());
  EXPECT_FALSE(command_arg<std::optional<std::string>>(inv, "value")->has_value());
  EXPECT_FALSE(command_arg<std::optional<Json>>(inv, "missing")->has_value());
}

TEST(CommandArgs, ErrorsNameTheCommandAndTheKey) {
  struct Case {
    Json args;
    const char* key;
    const char* expect;
  };
  // Each case pairs an argument object with the key to read and the exact message expected; the
  // loop picks the type to read from the key.
  const Case cases[] = {
      {Json::object(), "value",
       "invalid args `value` for command `store_set`: command store_set missing required key "
       "value"},
      {Json{{"name", 5}}, "name",
       "invalid args `name` for command `store_set`: invalid type: a number, expected a string"},
      {Json{{"blf", "yes"}}, "blf",
       "invalid args `blf` for command `store_set`: invalid type: a string, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto inv = call(c.args);
    std::expected<std::string, std::string> s = std::unexpected(std::string());
    if (std::string(c.key) == "blf") {
      auto b = command_arg<bool>(inv, c.key);
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error(), c.expect);
    } else if (std::string(c.key) == "value") {
      auto v = command_arg<Json>(inv, c.key);
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error(), c.expect);
    } else {
      auto v = command_arg<std::string>(inv, c.key);
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error(), c.expect);
    }
  }
  // A raw body has no JSON keys, so reading "name" fails, while headers can still be read by name.
  Invocation raw("save_recording", RawBody{"RIFF"}, {{"x-dir", "a"}}, "main", nullptr);
  EXPECT_FALSE(command_arg<std::string>(raw, "name"));
  EXPECT_EQ(raw.header("x-dir"), "a");
}

TEST(Invocation, AnswersOnce) {
  int replies = 0;
  Invocation inv("x", Json::object(), {}, "main", [&](quellion::Reply) { ++replies; });
  // The second reply is dropped: the callback runs once, and answered() reports true afterwards.
  inv.reply(Json(1));
  inv.reply(Json(2));
  EXPECT_EQ(replies, 1);
  EXPECT_TRUE(inv.answered());
}
