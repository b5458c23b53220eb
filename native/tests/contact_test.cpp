/*
 * Table-driven checks of the contact model's text forms: the id rule, the compact and indented
 * JSON writers with a round trip through the readers, and the strict readers for single contacts,
 * pending operations, whole stored files and the service's list. The readers accept objects in any
 * member order or positional arrays and skip unknown members. They refuse duplicate known keys,
 * wrong types, trailing text and extra leading bytes. A refused row expects an error value, and
 * the test reads that value's text in failure messages.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contacts/contact.h"

namespace qc = quellion::contacts;

namespace {

// The rows show that an id must be 8 to 64 bytes of ASCII letters, digits or hyphens in either
// case; underscore, dot, slash, space, tab and non-ASCII bytes are refused.
TEST(ContactId, Rule) {
  struct Case {
    std::string id;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", false},
      {"abcdefg", false},
      {"abcdefgh", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"6f1c2b9e-4d3a-4b8e-9a7f-0c1d2e3f4a5b", true},
      {"6F1C2B9E-4D3A-4B8E-9A7F-0C1D2E3F4A5B", true},
      {"abcd_efgh", false},
      {"abcd.efgh", false},
      {"abcd efgh", false},
      {"abcd\tefgh", false},
      {" abcdefgh", false},
      {"abcdéfgh", false},  // 9 bytes, one of them non-ASCII
      {"ab/cdefgh", false},
  };
  for (const auto& c : cases) EXPECT_EQ(qc::is_valid_contact_id(c.id), c.valid) << c.id;
}

TEST(ContactWriters, CompactForms) {
  struct Case {
    qc::Contact contact;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"id-00001", "Ann", "201", true},
       R"({"id":"id-00001","name":"Ann","number":"201","blf":true})"},
      {{"id-00001", "", "201", false}, R"({"id":"id-00001","name":"","number":"201","blf":false})"},
      {{"id-00001", "a\"b\\c\nd\t\x01", "1/2", true},
       R"({"id":"id-00001","name":"a\"b\\c\nd\t\u0001","number":"1/2","blf":true})"},
      {{"id-00001", "Émile 😀 \u2028\x7f", "+1", true},
       "{\"id\":\"id-00001\",\"name\":\"Émile 😀 \u2028\x7f\",\"number\":\"+1\",\"blf\":true}"},
      {{"x", "\b\f\r\x1f", "", true}, R"({"id":"x","name":"\b\f\r\u001f","number":"","blf":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qc::contact_compact(c.contact), c.expected);
    auto back = qc::parse_contact_element(c.expected);
    ASSERT_TRUE(back.has_value()) << c.expected;
    EXPECT_EQ(*back, c.contact);
  }
  // An empty list is written as [] and a list joins elements with commas and no spaces.
  EXPECT_EQ(qc::contacts_compact({}), "[]");
  EXPECT_EQ(
      qc::contacts_compact({{"a", "b", "c", true}, {"d", "e", "f", false}}),
      R"([{"id":"a","name":"b","number":"c","blf":true},{"id":"d","name":"e","number":"f","blf":false}])");
}

// The file writers indent two spaces per level, put a space after each colon and add no trailing
// newline; an empty list stays [] on one line.
TEST(ContactWriters, IndentedFiles) {
  EXPECT_EQ(qc::contacts_file_text({}), "[]");
  EXPECT_EQ(qc::pending_file_text({}), "[]");
  EXPECT_EQ(qc::contacts_file_text({{"id-00001", "Zoë \"Z\"", "201", false}}),
            "[\n"
            "  {\n"
            "    \"id\": \"id-00001\",\n"
            "    \"name\": \"Zoë \\\"Z\\\"\",\n"
            "    \"number\": \"201\",\n"
            "    \"blf\": false\n"
            "  }\n"
            "]");
  // A delete with an empty id is written and read back unchanged, so the pending-file format does
  // not apply the id rule.
  std::vector<qc::Op> ops = {qc::PutOp{{"id-00001", "A", "1", true}}, qc::DeleteOp{""}};
  std::string text = qc::pending_file_text(ops);
  EXPECT_EQ(text,
            "[\n"
            "  {\n"
            "    \"op\": \"put\",\n"
            "    \"contact\": {\n"
            "      \"id\": \"id-00001\",\n"
            "      \"name\": \"A\",\n"
            "      \"number\": \"1\",\n"
            "      \"blf\": true\n"
            "    }\n"
            "  },\n"
            "  {\n"
            "    \"op\": \"delete\",\n"
            "    \"id\": \"\"\n"
            "  }\n"
            "]");
  auto back = qc::parse_pending_file(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, ops);
}

// A missing blf becomes true, while null, 0 or a string for blf is refused. Key names are
// case-sensitive, so Name does not stand in for name. Unknown members are skipped whatever their
// type and may repeat, but a repeated known member is refused. The array form takes three or four
// positions with the same types.
TEST(ContactReader, ContactElements) {
  struct Case {
    std::string text;
    std::optional<qc::Contact> expected;  // nullopt: refused
  };
  const qc::Contact abc{"a", "b", "c", true};
  const std::vector<Case> cases = {
      {R"({"id":"a","name":"b","number":"c"})", abc},
      {R"({"number":"c","blf":false,"name":"b","id":"a"})", qc::Contact{"a", "b", "c", false}},
      {R"({"id":"a","name":"","number":""})", qc::Contact{"a", "", "", true}},
      {R"({"id":"a","name":"b","number":"c","updated_at":1.5,"x":{"y":[1,{"z":null}]}})", abc},
      {R"({"id":"a","name":"b","number":"c","x":1,"x":2})", abc},  // unknown keys may repeat
      {R"(["a","b","c"])", abc},
      {R"(["a","b","c",false])", qc::Contact{"a", "b", "c", false}},
      {R"({"id":"a","name":"b","number":"c","blf":null})", std::nullopt},
      {R"({"id":"a","name":"b","number":"c","blf":0})", std::nullopt},
      {R"({"id":"a","name":"b","number":"c","blf":"false"})", std::nullopt},
      {R"({"id":null,"name":"b","number":"c"})", std::nullopt},
      {R"({"id":7,"name":"b","number":"c"})", std::nullopt},
      {R"({"id":"a","Name":"b","number":"c"})", std::nullopt},
      {R"({"id":"a","name":"b"})", std::nullopt},
      {R"({"id":"a","name":"b","number":"c","number":"c"})", std::nullopt},
      {R"(["a","b"])", std::nullopt},
      {R"(["a","b","c",true,1])", std::nullopt},
      {R"(["a","b","c","true"])", std::nullopt},
      {R"("a")", std::nullopt},
      {"null", std::nullopt},
      {"\xEF\xBB\xBF[\"a\",\"b\",\"c\"]", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = qc::parse_contact_element(c.text);
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
      EXPECT_EQ(*got, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(got.has_value()) << c.text;
    }
  }
}

// The op string must match exactly in lower case. Members that do not belong to the chosen op are
// skipped, so a put's id and a delete's contact do not matter. The array form is the op followed
// by the contact or the id, with no further positions.
TEST(ContactReader, OpElements) {
  struct Case {
    std::string text;
    std::optional<qc::Op> expected;
  };
  const qc::Op put = qc::PutOp{{"a", "b", "c", true}};
  const std::vector<Case> cases = {
      {R"({"op":"put","contact":{"id":"a","name":"b","number":"c"}})", put},
      {R"({"contact":["a","b","c"],"op":"put"})", put},
      {R"({"op":"put","contact":["a","b","c"],"id":"zzz"})", put},
      {R"({"op":"delete","id":"x"})", qc::DeleteOp{"x"}},
      {R"({"op":"delete","id":""})", qc::DeleteOp{""}},
      {R"({"op":"delete","id":"x","contact":{"id":"a"}})", qc::DeleteOp{"x"}},
      {R"(["delete","x"])", qc::DeleteOp{"x"}},
      {R"(["put",["a","b","c"]])", put},
      {R"({"op":"PUT","contact":["a","b","c"]})", std::nullopt},
      {R"({"contact":["a","b","c"]})", std::nullopt},
      {R"({"op":"put","op":"put","contact":["a","b","c"]})", std::nullopt},
      {R"({"op":1,"contact":["a","b","c"]})", std::nullopt},
      {R"({"op":"put"})", std::nullopt},
      {R"({"op":"put","id":"a"})", std::nullopt},
      {R"({"op":"delete"})", std::nullopt},
      {R"({"op":"delete","id":"x","id":"y"})", std::nullopt},
      {R"({"op":"delete","id":5})", std::nullopt},
      {R"(["put"])", std::nullopt},
      {R"(["delete","x","y"])", std::nullopt},
      {R"("put")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = qc::parse_op_element(c.text);
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
      EXPECT_EQ(*got, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(got.has_value()) << c.text;
    }
  }
}

// Gives depth opening brackets followed by the same number of closing ones; depth 2 gives [[]].
std::string nested_arrays(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

// A file must be one array of valid contacts with only whitespace around it, and one bad element
// refuses the whole file. Counting every bracket and brace, the deep rows nest 128 levels (outer
// array, contact, 126 arrays), which load, and 129 levels, which are refused.
TEST(ContactReader, Files) {
  struct Case {
    std::string text;
    std::optional<std::size_t> count;  // nullopt: the whole file is refused
  };
  const std::string a = R"({"id":"a","name":"b","number":"c"})";
  const std::vector<Case> cases = {
      {"[]", 0},
      {" \t\r\n[" + a + "," + a + "]\r\n ", 2},  // duplicates load unchanged
      {"[\r\n    " + a + "\r\n]", 1},
      {"[" + a + "]x", std::nullopt},
      {"[" + a + "][]", std::nullopt},
      {"[" + a + ",]", std::nullopt},
      {"[" + a + "] // note", std::nullopt},
      {"\xEF\xBB\xBF[" + a + "]", std::nullopt},
      {"{}", std::nullopt},
      {"null", std::nullopt},
      {"3", std::nullopt},
      {"\"[]\"", std::nullopt},
      {"", std::nullopt},
      {"[" + a + R"(,{"id":"a","name":"b"}])", std::nullopt},
      {"[\"\xff\"]", std::nullopt},
      // Depth: an unknown member nested inside a contact counts towards the limit.
      {R"([{"id":"a","name":"b","number":"c","x":)" + nested_arrays(126) + "}]", 1},
      {R"([{"id":"a","name":"b","number":"c","x":)" + nested_arrays(127) + "}]", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = qc::parse_contacts_file(c.text);
    if (c.count) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
      EXPECT_EQ(got->size(), *c.count);
    } else {
      EXPECT_FALSE(got.has_value()) << c.text;
    }
  }
  EXPECT_FALSE(qc::parse_pending_file(R"([{"op":"put"}])").has_value());
  // A hundred thousand nested arrays must come back as an error value.
  EXPECT_FALSE(qc::parse_pending_file(nested_arrays(100000)).has_value());
}

// The list needs contacts and an integer server_time within signed 64-bit range, so 1.0, 1e3, a
// string and 2^63 are refused. Unlike stored contacts, service contacts need both blf and an
// integer updated_at. The array form is [contacts, server_time], with five positions per contact.
TEST(ContactReader, ServiceList) {
  struct Case {
    std::string text;
    std::optional<std::vector<qc::Contact>> expected;
  };
  const std::string c1 = R"({"id":"a","name":"b","number":"c","blf":false,"updated_at":5})";
  const std::vector<qc::Contact> one = {{"a", "b", "c", false}};
  const std::vector<Case> cases = {
      {R"({"contacts":[)" + c1 + R"(],"server_time":0})", one},
      {R"({"server_time":-9223372036854775808,"contacts":[)" + c1 + "]}", one},
      {R"({"contacts":[],"server_time":9223372036854775807,"extra":{"deep":[[[[[[[1]]]]]]]}})",
       std::vector<qc::Contact>{}},
      {R"({"contacts":[{"id":"a","name":"b","number":"c","blf":false,"updated_at":5,"x":"y"}],"server_time":1})",
       one},
      {R"([[["a","b","c",false,5]],7])", one},
      {R"({"contacts":[)" + c1 + "]}", std::nullopt},
      {R"({"contacts":[)" + c1 + R"(],"server_time":1.0})", std::nullopt},
      {R"({"contacts":[)" + c1 + R"(],"server_time":1e3})", std::nullopt},
      {R"({"contacts":[)" + c1 + R"(],"server_time":9223372036854775808})", std::nullopt},
      {R"({"contacts":[)" + c1 + R"(],"server_time":"1"})", std::nullopt},
      {R"({"contacts":[],"contacts":[],"server_time":1})", std::nullopt},
      {R"({"contacts":[{"id":"a","name":"b","number":"c","blf":false,"updated_at":1.5}],"server_time":1})",
       std::nullopt},
      {R"({"contacts":[{"id":"a","name":"b","number":"c","blf":"true","updated_at":1}],"server_time":1})",
       std::nullopt},
      {R"({"contacts":[{"id":"a","name":"b","number":"c","blf":true}],"server_time":1})",
       std::nullopt},
      {R"({"contacts":[{"id":"a","id":"a","name":"b","number":"c","blf":true,"updated_at":1}],"server_time":1})",
       std::nullopt},
      {R"([[["a","b","c",false]],7])", std::nullopt},
      {R"([[],7,8])", std::nullopt},
      {"", std::nullopt},
      {"\xEF\xBB\xBF{\"contacts\":[],\"server_time\":1}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = qc::parse_service_contact_list(c.text);
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
      EXPECT_EQ(*got, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(got.has_value()) << c.text;
    }
  }
  // A skipped member may be nested beyond the limit that applies to stored files.
  auto deep = qc::parse_service_contact_list(R"({"contacts":[],"server_time":1,"x":)" +
                                             nested_arrays(5000) + "}");
  EXPECT_TRUE(deep.has_value());
}

}  // namespace
