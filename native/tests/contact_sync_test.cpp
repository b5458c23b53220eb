/*
 * Table-driven checks of the pure sync helpers: how an HTTP status from a push becomes an outcome,
 * how a contact id becomes an item address or none, how contacts sort by a lower-case name key
 * with ties kept in input order, the compact JSON form of a sync result, and the ids of pending
 * operations in queue order. Each table runs every row and tags a failure with its input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contacts/contact_sync.h"

namespace qc = quellion::contacts;

namespace {

TEST(ContactSync, PushStatusTable) {
  using O = qc::PushOutcome;
  // The rows show the mapping: 2xx is accepted, 401 and 403 are refused, 408, 429 and 5xx are
  // retried, and every other row is dropped, including redirects, the other 4xx codes, 101 and
  // 600.
  struct Case {
    int status;
    O outcome;
  };
  const std::vector<Case> cases = {
      {200, O::accepted}, {201, O::accepted}, {204, O::accepted}, {299, O::accepted},
      {401, O::refused},  {403, O::refused},  {429, O::retry},    {408, O::retry},
      {500, O::retry},    {503, O::retry},    {599, O::retry},    {301, O::dropped},
      {302, O::dropped},  {307, O::dropped},  {308, O::dropped},  {400, O::dropped},
      {404, O::dropped},  {409, O::dropped},  {410, O::dropped},  {422, O::dropped},
      {499, O::dropped},  {600, O::dropped},  {101, O::dropped},
  };
  for (const auto& c : cases) EXPECT_EQ(qc::classify_push_status(c.status), c.outcome) << c.status;
}

TEST(ContactSync, ItemAddresses) {
  const std::string base = "http://h/v1/desktop/contacts";
  struct Case {
    std::string id;
    std::optional<std::string> address;
  };
  // The id is percent-encoded as a single path segment, so space, ? and # are escaped and the
  // slash in ../../sms becomes %2F; an existing %2e is re-encoded as %252e, é becomes its UTF-8
  // bytes, empty, . and .. have no address, and ... is kept as is.
  const std::vector<Case> cases = {
      {"6f1c2b9e-4d3a-4b8e-9a7f-0c1d2e3f4a5b", base + "/6f1c2b9e-4d3a-4b8e-9a7f-0c1d2e3f4a5b"},
      {"a b?c#d", base + "/a%20b%3Fc%23d"},
      {"../../sms", base + "/..%2F..%2Fsms"},
      {"a%2e", base + "/a%252e"},
      {"é", base + "/%C3%A9"},
      {"...", base + "/..."},
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(qc::item_address(base, c.id), c.address) << c.id;
}

// Gives each contact the id id-<i> for input position i, sorts, and returns name#i, so a row shows
// both the order and whether names with equal keys kept their input order.
std::vector<std::string> names_sorted(std::vector<std::string> names) {
  std::vector<qc::Contact> list;
  for (std::size_t i = 0; i < names.size(); ++i)
    list.push_back({"id-" + std::to_string(i), names[i], "1", true});
  qc::sort_by_name(list);
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.name + "#" + c.id.substr(3));
  return out;
}

TEST(ContactSync, NameOrder) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;  // name#original position
  };
  // The key ignores case but not accents (é sorts after z), a shorter prefix sorts first (a before
  // ab), and equal keys such as Bob and bob or b, B, b stay in input order, so the sort is stable.
  const std::vector<Case> cases = {
      {{"Zoe", "émile", "adam", "Bob", "bob"}, {"adam#2", "Bob#3", "bob#4", "Zoe#0", "émile#1"}},
      {{"zoe", "émile"}, {"zoe#0", "émile#1"}},
      {{"ab", "a", "A"}, {"a#1", "A#2", "ab#0"}},
      {{"b", "B", "b"}, {"b#0", "B#1", "b#2"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names_sorted(c.in), c.out);
}

// Names map through full Unicode lower-casing, which can lengthen the key: İ becomes i followed by
// a combining dot above.
TEST(ContactSync, SortKeyIsTheFullLowerCaseMapping) {
  EXPECT_EQ(qc::name_sort_key("ÉMILE"), "émile");
  EXPECT_EQ(qc::name_sort_key("İ"), "i\u0307");
  EXPECT_EQ(qc::name_sort_key("ΟΔΟΣ"), "οδος");  // final sigma at the end of the word
  EXPECT_EQ(qc::name_sort_key("ΣΑ"), "σα");
  EXPECT_EQ(qc::name_sort_key("I"), "i");  // no Turkish rule
}

// The JSON members come in the order contacts, online, changed, and each contact in the order id,
// name, number, blf.
TEST(ContactSync, ResultForm) {
  qc::ContactsSyncResult r{{{"id-00001", "A", "1", false}}, true, false};
  EXPECT_EQ(
      qc::sync_result_to_json(r).dump(),
      R"({"contacts":[{"id":"id-00001","name":"A","number":"1","blf":false}],"online":true,"changed":false})");
}

// The result has one id per operation in queue order, with duplicates kept: a put gives its
// contact's id and a delete gives its own id.
TEST(ContactSync, PendingOpIds) {
  std::vector<qc::Op> ops = {qc::PutOp{{"a", "n", "1", true}}, qc::DeleteOp{"b"},
                             qc::DeleteOp{"a"}};
  EXPECT_EQ(qc::pending_op_ids(ops), (std::vector<std::string>{"a", "b", "a"}));
}

}  // namespace
