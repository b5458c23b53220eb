// The texting allow-list: which method and path pairs may reach the phone service.
#include <gtest/gtest.h>

#include <string>

#include "sms/sms_gateway.h"

using quellion::sms::is_allowed_texting_request;
using quellion::sms::is_uuid_text;
using quellion::sms::Json;
using quellion::sms::texting_reply;

namespace {

// Eight, four, four, four and twelve lower-case hex digits joined by hyphens. The upper-case copy
// below shows that the case of the hex digits does not matter.
const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kUpperId = "0F8FAD5B-D9CB-469F-A165-70867728950E";

// One row of a table: the method and path given to is_allowed_texting_request, and whether they
// must be accepted.
struct Case {
  std::string method;
  std::string path;
  bool allowed;
};

}  // namespace

TEST(TextingAllowList, Routes) {
  // Shared prefix of the two per-conversation routes; each row appends the id and the last
  // segment.
  const std::string conv = "/v1/desktop/conversations/";
  // The five routes are accepted only in exactly this form. Only the conversation list and the
  // messages of one conversation take a query, and there even an empty query after "?" passes. A
  // change of case in the method or path, spaces, empty or trailing segments, dot segments and a
  // route under another method are all refused.
  const Case cases[] = {
      // the five routes
      {"GET", "/v1/desktop/sms", true},
      {"GET", "/v1/desktop/conversations", true},
      {"GET", "/v1/desktop/conversations?limit=100", true},
      {"GET", "/v1/desktop/conversations?", true},
      {"GET", conv + kId + "/messages", true},
      {"GET", conv + kId + "/messages?limit=100", true},
      {"GET", conv + kUpperId + "/messages?limit=100", true},
      {"POST", "/v1/desktop/messages", true},
      {"POST", conv + kId + "/read", true},
      // a query where none is allowed, not even an empty one
      {"GET", "/v1/desktop/sms?", false},
      {"GET", "/v1/desktop/sms?a=1", false},
      {"POST", "/v1/desktop/messages?", false},
      {"POST", "/v1/desktop/messages?to=1", false},
      {"POST", conv + kId + "/read?", false},
      // empty segments and other shapes
      {"GET", "/v1/desktop/sms/", false},
      {"GET", "/v1/desktop//sms", false},
      {"GET", "/v1/desktop/", false},
      {"GET", "/v1/desktop", false},
      {"GET", "", false},
      {"GET", "/v1/desktop/conversations/", false},
      {"GET", conv + kId + "/messages/", false},
      {"GET", conv + kId, false},
      {"GET", "/v1/desktop/contacts", false},
      {"GET", "/v1/Desktop/sms", false},
      {"GET", "/V1/desktop/sms", false},
      {"GET", "/v1/desktop/SMS", false},
      {"GET", "x/v1/desktop/sms", false},
      {"GET", "/v1/desktop/../apps/sms", false},
      {"GET", "/v1/desktop/conversations/../sms", false},
      {"GET", conv + "../../contacts/messages", false},
      // routes under the wrong method, and other methods
      {"POST", "/v1/desktop/conversations", false},
      {"POST", "/v1/desktop/sms", false},
      {"GET", "/v1/desktop/messages", false},
      {"POST", conv + kId + "/messages", false},
      {"GET", conv + kId + "/read", false},
      {"get", "/v1/desktop/sms", false},
      {"Get", "/v1/desktop/sms", false},
      {" GET", "/v1/desktop/sms", false},
      {"GET ", "/v1/desktop/sms", false},
      {"PUT", "/v1/desktop/messages", false},
      {"DELETE", conv + kId + "/read", false},
      {"PUT", "/v1/desktop/sms", false},
      {"DELETE", "/v1/desktop/conversations", false},
      {"", "/v1/desktop/sms", false},
  };
  // Streaming the method and path names the failing row, since inside the loop the failure line
  // alone does not.
  for (const auto& c : cases)
    EXPECT_EQ(is_allowed_texting_request(c.method, c.path), c.allowed) << c.method << " " << c.path;
}

TEST(TextingAllowList, Queries) {
  // The query is appended straight after "?", so each row varies only the query text.
  const std::string inbox = "/v1/desktop/conversations?";
  // At most 300 query characters: 300 'a' pass, 301 fail. Letters, digits and = & % . _ : + - ~
  // are accepted, and a '%' need not be followed by hex digits, so "%zz" passes. Spaces, ?, #,
  // commas, /, @, non-ASCII bytes, CR, LF and NUL are refused.
  const Case cases[] = {
      {"GET", inbox + std::string(300, 'a'), true},
      {"GET", inbox + std::string(301, 'a'), false},
      // the length is tested before the characters
      {"GET", inbox + std::string(301, ' '), false},
      {"GET", inbox + "limit=100&before=2024-01-01T10:00:00.000Z", true},
      {"GET", inbox + "q=%20", true},
      {"GET", inbox + "q=%zz", true},
      {"GET", inbox + "a.b_c:d+e-f~g", true},
      {"GET", inbox + "q= 1", false},
      {"GET", inbox + "q=1?", false},
      {"GET", inbox + "q=1#x", false},
      {"GET", inbox + "q=1,2", false},
      {"GET", inbox + "q=a/b", false},
      {"GET", inbox + "q=@host", false},
      {"GET", inbox + "q=\xc3\xa9", false},
      {"GET", inbox + "q=1\r\nX: y", false},
      {"GET", inbox + std::string("q=\0", 3), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_allowed_texting_request(c.method, c.path), c.allowed) << c.path;
}

// Each id is checked by is_uuid_text and inside both routes that carry one, so the id test and the
// route test must agree.
TEST(TextingAllowList, ConversationIds) {
  struct IdCase {
    std::string id;
    bool valid;
  };
  // Only 36 characters in 8-4-4-4-12 hex groups pass. A wrong length, a moved hyphen, a letter
  // beyond f, another separator, braces, a leading space or a multi-byte character each fail.
  const IdCase cases[] = {
      {kId, true},
      {kUpperId, true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", true},  // version and variant are not checked
      {kId.substr(1), false},                          // 35 characters
      {kId + "0", false},                              // 37 characters
      {"0f8fad5bd-9cb-469f-a165-70867728950e", false},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", false},
      {"0f8fad5b-d9cb-469f-a165_70867728950e", false},
      {"{f8fad5b-d9cb-469f-a165-70867728950}", false},
      {" f8fad5b-d9cb-469f-a165-70867728950e", false},
      {"0f8fad5b-d9cb-469f-a165-7086772895\xc3\xa9", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_uuid_text(c.id), c.valid) << c.id;
    EXPECT_EQ(is_allowed_texting_request("GET", "/v1/desktop/conversations/" + c.id + "/messages"),
              c.valid)
        << c.id;
    EXPECT_EQ(is_allowed_texting_request("POST", "/v1/desktop/conversations/" + c.id + "/read"),
              c.valid)
        << c.id;
  }
}

// A reply nested deeper than 128 levels is not JSON to the page (null, or the fixed failure text)
// instead of exhausting the stack when it is copied or written out.
TEST(TextingReply, NestingDepth) {
  // Opening brackets followed by as many closing ones: nested(2) is "[[]]", an array two levels
  // deep.
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // 128 levels is the deepest reply kept, and it must equal what Json::parse makes of the same
  // text.
  const auto kept = texting_reply(200, nested(128));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, Json::parse(nested(128)));
  // Brackets inside strings are text, not nesting.
  const std::string in_string = "[\"" + std::string(500, '[') + "\\\"\"]";
  EXPECT_EQ(texting_reply(200, in_string).value(), Json::parse(in_string));
  // 129 is one level past the limit; 100000 is far beyond it.
  for (int levels : {129, 100000}) {
    // With status 200, a body that is too deep becomes a JSON null, not an error.
    EXPECT_EQ(texting_reply(200, nested(levels)).value(), Json(nullptr)) << levels;
    // The "message" member comes first, yet the deep member after it still causes the whole body
    // to be refused.
    const std::string failure = "{\"message\":\"x\",\"deep\":" + nested(levels) + "}";
    // With status 404, a body that is too deep yields kServiceError instead of any text taken from
    // it.
    EXPECT_EQ(texting_reply(404, failure).error(), quellion::sms::kServiceError) << levels;
  }
}
