/*
 * Exercises the contact command handlers contacts_save, contacts_delete and contacts_list through
 * a Fixture. The Fixture puts a fresh ContactStore from a temporary directory into a
 * CommandContext and counts requested syncs instead of running them. A test seeds memory with
 * set(), calls a handler, then checks the reply, a copy of ContactData, the sync counter,
 * contacts.json and contacts.pending.json. Rejected calls must leave memory, files and counter
 * untouched, while accepted ones rewrite the pending queue by fixed rules and start one sync.
 * Directories placed on the temporary file names make writes fail on purpose.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/commands/contacts.h"
#include "contacts/contact_edits.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qc = quellion::contacts;
namespace fs = std::filesystem;
using quellion::Invocation;
using quellion::Json;
using quellion::testing::read_text;
using quellion::testing::TempDir;

namespace {

// Builds the invocation a handler expects, with "main" as the fourth argument and a reply callback
// that drops its input; tests read the handler's returned Reply instead.
Invocation call(const char* name, Json args) {
  return Invocation(name, std::move(args), {}, "main", [](quellion::Reply) {});
}

// Members are initialised in declaration order, so dir exists before store reads its path and ctx
// is built last from both; declaring ctx earlier would make context() read members not yet
// initialised.
struct Fixture {
  TempDir dir;
  std::shared_ptr<qc::ContactStore> store = qc::load_contact_store(dir.path());
  int syncs = 0;
  quellion::app::CommandContext ctx = context();

  quellion::app::CommandContext context() {
    auto state = std::make_shared<quellion::app::AppState>();
    state->contact_store = store;
    state->data_dir = dir.path();
    quellion::app::CommandContext c;
    c.app_state = [state] { return state; };
    // The lambda keeps this, so a Fixture must stay where it was constructed; each accepted change
    // bumps syncs once, which tests compare against 0 or 1.
    c.start_contact_sync = [this](qc::SyncContext) { ++syncs; };
    return c;
  }
  quellion::Reply save(Json args) {
    return quellion::app::contacts_save(ctx, call("contacts_save", args));
  }
  quellion::Reply remove(Json args) {
    return quellion::app::contacts_delete(ctx, call("contacts_delete", args));
  }
  quellion::Reply list() { return quellion::app::contacts_list(ctx, call("contacts_list", {})); }
  // Returns a copy taken while the lock_data guard is alive, so assertions run on a snapshot after
  // the guard is gone.
  qc::ContactData data() {
    auto d = store->lock_data();
    return *d;
  }
  // Replaces contacts and queue in memory only, without persist_contacts, so the files stay absent
  // until a handler writes them.
  void set(std::vector<qc::Contact> contacts, std::vector<qc::Op> pending) {
    auto d = store->lock_data();
    d->contacts = std::move(contacts);
    d->pending = std::move(pending);
  }
};

std::string repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

// Each row is one save, and a non-empty expected text is the exact error reply. Rows with two bad
// fields pin the check order as name, then number, then id: an empty name with number "20 1"
// answers kNameError. A name of 80 two-byte characters passes and 81 fails, and a 64-digit number
// passes and 65 fails. Whitespace-only names fail, as do numbers containing a space, tab or
// no-break space.
TEST(ContactCommands, ValidationTextsAndTheirOrder) {
  struct Case {
    Json id;  // null: absent
    std::string name;
    std::string number;
    std::string expected;  // empty: accepted
  };
  const std::string ok_id = "abcd-1234";
  // Ids pass at 8 and 64 characters and fail at 7 and 65. They fail with an underscore, dot,
  // leading space or non-ASCII letter, while hyphens and upper case pass, and the empty id asks
  // for a new one.
  const std::vector<Case> cases = {
      {nullptr, repeat("é", 80), "201", ""},
      {nullptr, repeat("é", 81), "201", qc::kNameError},
      {nullptr, "", "201", qc::kNameError},
      {nullptr, " \t\u3000 ", "201", qc::kNameError},
      {nullptr, "Ann", repeat("1", 64), ""},
      {nullptr, "Ann", repeat("1", 65), qc::kNumberError},
      {nullptr, "Ann", "", qc::kNumberError},
      {nullptr, "Ann", "20 1", qc::kNumberError},
      {nullptr, "Ann", "20\t1", qc::kNumberError},
      {nullptr, "Ann", "20\u00a01", qc::kNumberError},
      {nullptr, "", "20 1", qc::kNameError},
      {"bad", "", "201", qc::kNameError},
      {"bad", "Ann", "", qc::kNumberError},
      {"bad", "Ann", "201", qc::kIdError},
      {"abcdefg", "Ann", "201", qc::kIdError},
      {std::string(65, 'a'), "Ann", "201", qc::kIdError},
      {"abcd_efgh", "Ann", "201", qc::kIdError},
      {"abcd.efgh", "Ann", "201", qc::kIdError},
      {" abcdefgh", "Ann", "201", qc::kIdError},
      {"abcdéfgh", "Ann", "201", qc::kIdError},
      {"abcdefgh", "Ann", "201", ""},
      {std::string(64, 'Z'), "Ann", "201", ""},
      {"", "Ann", "201", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " / " + c.number + " / " + c.id.dump());
    // A new Fixture per row keeps an accepted row from showing up in the next row's contact count.
    Fixture f;
    Json args = {{"name", c.name}, {"number", c.number}, {"blf", true}};
    if (!c.id.is_null()) args["id"] = c.id;
    auto reply = f.save(args);
    if (c.expected.empty()) {
      ASSERT_TRUE(reply.has_value()) << reply.error();
      EXPECT_EQ(f.data().contacts.size(), 1u);
      EXPECT_EQ(f.syncs, 1);
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error(), c.expected);
      EXPECT_TRUE(f.data().contacts.empty());
      EXPECT_EQ(f.syncs, 0);
      // A rejected save must not create contacts.json at all, not even an empty list.
      EXPECT_FALSE(fs::exists(f.dir / "contacts.json"));
    }
  }
}

// A missing or string blf, a numeric name, a null number and a numeric id are all refused before
// anything is queued or a sync starts.
TEST(ContactCommands, ArgumentErrorsChangeNothing) {
  const std::vector<Json> cases = {
      {{"name", "Ann"}, {"number", "201"}},
      {{"name", "Ann"}, {"number", "201"}, {"blf", "true"}},
      {{"name", 5}, {"number", "201"}, {"blf", true}},
      {{"name", "Ann"}, {"number", nullptr}, {"blf", true}},
      {{"id", 12345678}, {"name", "Ann"}, {"number", "201"}, {"blf", true}},
  };
  for (const auto& args : cases) {
    Fixture f;
    auto reply = f.save(args);
    EXPECT_FALSE(reply.has_value()) << args.dump();
    EXPECT_TRUE(f.data().pending.empty());
    EXPECT_EQ(f.syncs, 0);
  }
  Fixture f;
  // Delete is refused the same way when id is absent or not a string.
  EXPECT_FALSE(f.remove(Json::object()).has_value());
  EXPECT_FALSE(f.remove({{"id", 5}}).has_value());
  EXPECT_EQ(f.syncs, 0);
}

// Trimming removes leading and trailing whitespace, including the ideographic space and a newline,
// while the id keeps its upper-case letter. The reply is the stored contact as compact JSON in id,
// name, number, blf order, and the file is an array of it with two-space indent and no final
// newline.
TEST(ContactCommands, SaveTrimsAndAnswersTheStoredContact) {
  Fixture f;
  auto reply =
      f.save({{"id", "Abcd-1234"}, {"name", "\u3000 Ann \n"}, {"number", " 201 "}, {"blf", false}});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(quellion::reply_text(reply),
            R"({"id":"Abcd-1234","name":"Ann","number":"201","blf":false})");
  EXPECT_EQ(read_text(f.dir / "contacts.json"),
            "[\n  {\n    \"id\": \"Abcd-1234\",\n    \"name\": \"Ann\",\n    \"number\": \"201\",\n"
            "    \"blf\": false\n  }\n]");
  auto list = f.list();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->size(), 1u);
}

// The regex requires version nibble 4 and a variant nibble of 8, 9, a or b, all lower case; three
// saves without a usable id give three different ids and three contacts.
TEST(ContactCommands, NewIdsAreDistinctLowerCaseVersion4Uuids) {
  Fixture f;
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> ids;
  // Absent, null and empty all ask for a new id.
  for (std::optional<Json> id :
       {std::optional<Json>(), std::optional<Json>(Json(nullptr)), std::optional<Json>(Json(""))}) {
    Json args = {{"name", "Ann"}, {"number", "201"}, {"blf", true}};
    if (id) args["id"] = *id;
    auto reply = f.save(args);
    ASSERT_TRUE(reply.has_value());
    std::string got = (*reply)["id"];
    EXPECT_TRUE(std::regex_match(got, uuid)) << got;
    EXPECT_TRUE(qc::is_valid_contact_id(got));
    ids.insert(got);
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(f.data().contacts.size(), 3u);
}

// Helpers for the queue table: every contact has number "1" and blf true, so only id and name tell
// entries apart.
qc::Contact contact(const char* id, const char* name = "N") {
  return {id, name, "1", true};
}
qc::Op put(const char* id, const char* name = "N") {
  return qc::PutOp{contact(id, name)};
}
qc::Op del(const char* id) {
  return qc::DeleteOp{id};
}

// A save replaces the first contact with its id in place, or appends one, then drops every earlier
// queued op of that id and appends one PutOp. A delete removes every contact with its id and drops
// earlier PutOps of that id, but keeps earlier DeleteOps. It appends a DeleteOp even for an
// unknown or empty id, so {put(A), del(A), put(B)} after deleting A becomes {del(A), put(B),
// del(A)}.
TEST(ContactCommands, QueueRules) {
  const char* A = "aaaaaaaa";
  const char* B = "bbbbbbbb";
  struct Case {
    const char* what;
    std::vector<qc::Contact> contacts;
    std::vector<qc::Op> pending;
    bool save;  // else delete
    std::string id;
    std::vector<qc::Contact> contacts_after;
    std::vector<qc::Op> pending_after;
  };
  const std::vector<Case> cases = {
      {"save replaces in place",
       {contact(A, "old"), contact(B)},
       {},
       true,
       A,
       {contact(A, "New"), contact(B)},
       {put(A, "New")}},
      {"save of an unknown id appends",
       {contact(B)},
       {},
       true,
       A,
       {contact(B), contact(A, "New")},
       {put(A, "New")}},
      {"save drops every older change of the id",
       {contact(A)},
       {put(A), del(B), del(A)},
       true,
       A,
       {contact(A, "New")},
       {del(B), put(A, "New")}},
      {"save brings back a deleted contact",
       {},
       {del(A)},
       true,
       A,
       {contact(A, "New")},
       {put(A, "New")}},
      {"save replaces only the first duplicate",
       {contact(A, "x"), contact(A, "y")},
       {},
       true,
       A,
       {contact(A, "New"), contact(A, "y")},
       {put(A, "New")}},
      {"delete keeps earlier deletes",
       {contact(A)},
       {put(A), del(A), put(B)},
       false,
       A,
       {},
       {del(A), put(B), del(A)}},
      {"delete removes every duplicate",
       {contact(A, "x"), contact(B), contact(A, "y")},
       {},
       false,
       A,
       {contact(B)},
       {del(A)}},
      {"delete of an unknown id is queued", {contact(B)}, {}, false, A, {contact(B)}, {del(A)}},
      {"delete of the empty id is queued", {}, {}, false, "", {}, {del("")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.set(c.contacts, c.pending);
    // The saved fields match contact(A, "New"), so the expected rows compare with ==.
    quellion::Reply reply =
        c.save ? f.save({{"id", c.id}, {"name", "New"}, {"number", "1"}, {"blf", true}})
               : f.remove({{"id", c.id}});
    ASSERT_TRUE(reply.has_value()) << reply.error();
    if (!c.save) {
      // A successful delete answers JSON null rather than the removed contact.
      EXPECT_TRUE(reply->is_null());
    }
    auto data = f.data();
    EXPECT_EQ(data.contacts, c.contacts_after);
    EXPECT_EQ(data.pending, c.pending_after);
    EXPECT_EQ(f.syncs, 1);
    // Both files are rewritten after every accepted command and must equal the library's own
    // renderings of the expected state.
    EXPECT_EQ(read_text(f.dir / "contacts.pending.json"), qc::pending_file_text(c.pending_after));
    EXPECT_EQ(read_text(f.dir / "contacts.json"), qc::contacts_file_text(c.contacts_after));
  }
}

// 2000 contacts fill the list. A save without id is refused with kListFullError and leaves queue,
// files and counter untouched, but saving an existing id still succeeds.
TEST(ContactCommands, AFullListRefusesNewContactsButNotEdits) {
  Fixture f;
  std::vector<qc::Contact> full;
  for (int i = 0; i < 2000; ++i)
    full.push_back({"id-" + std::to_string(100000 + i), "N", "1", true});
  f.set(full, {});
  auto refused = f.save({{"name", "Ann"}, {"number", "201"}, {"blf", true}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), qc::kListFullError);
  EXPECT_EQ(f.syncs, 0);
  EXPECT_TRUE(f.data().pending.empty());
  EXPECT_FALSE(fs::exists(f.dir / "contacts.json"));

  auto edited = f.save({{"id", "id-101999"}, {"name", "Ann"}, {"number", "201"}, {"blf", true}});
  ASSERT_TRUE(edited.has_value());
  // The edited contact keeps its place at the end instead of being appended again.
  EXPECT_EQ(f.data().contacts.back().name, "Ann");
  EXPECT_EQ(f.syncs, 1);
}

TEST(ContactCommands, AFailedWriteStillAnswersAndWarns) {
  Fixture f;
  // Directories on both temporary names make both writes fail, while the in-memory change, the
  // reply and the sync still happen.
  fs::create_directory(f.dir / "contacts.tmp");
  fs::create_directory(f.dir / "contacts.pending.tmp");
  quellion::testing::LogCapture log;
  auto reply = f.save({{"name", "Ann"}, {"number", "201"}, {"blf", true}});
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(f.data().pending.size(), 1u);
  EXPECT_EQ(f.syncs, 1);
  // The list is not written without its queue, so only the queue's failure is reported.
  EXPECT_EQ(log.matching({"WARN", "quellion_lib::contacts"}).size(), 1u) << log.all();
  EXPECT_EQ(log.matching({"WARN", "quellion_lib::contacts", "contacts.pending.json"}).size(), 1u)
      << log.all();
}

// Ids whose state in `disk` differs from `synced` with no queued change that would send it.
std::vector<std::string> unqueued_edits(const std::vector<qc::Contact>& synced,
                                        const qc::ContactData& disk) {
  // A contact on disk counts as changed when no synced entry equals it in every field, and it then
  // needs a PutOp holding exactly that contact. A synced contact whose id no longer appears needs
  // a DeleteOp of that id.
  auto queued = [&](const qc::Op& op) {
    return std::find(disk.pending.begin(), disk.pending.end(), op) != disk.pending.end();
  };
  std::vector<std::string> ids;
  for (const auto& c : disk.contacts) {
    bool unchanged = std::find(synced.begin(), synced.end(), c) != synced.end();
    if (!unchanged && !queued(qc::PutOp{c})) ids.push_back(c.id);
  }
  for (const auto& s : synced) {
    bool listed = std::any_of(disk.contacts.begin(), disk.contacts.end(),
                              [&](const qc::Contact& c) { return c.id == s.id; });
    if (!listed && !queued(qc::DeleteOp{s.id})) ids.push_back(s.id);
  }
  return ids;
}

// A write that fails stands for a crash between the two writes: whichever one it hits, the files
// never show an edit that is not queued too, so no edit is undone by the next pull.
TEST(ContactCommands, AnEditOnDiskIsAlwaysQueuedWhicheverWriteFails) {
  const qc::Contact ann{"aaaaaaaa-0001", "Ann", "201", false};
  struct Case {
    const char* blocked;  // the temporary sibling that cannot be created
    bool remove;
  };
  const Case cases[] = {{"contacts.pending.tmp", false},
                        {"contacts.pending.tmp", true},
                        {"contacts.tmp", false},
                        {"contacts.tmp", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.blocked) + (c.remove ? ", delete" : ", save"));
    TempDir dir;
    {
      // Seeds the disk with one contact and drops this store and its guard before the store under
      // test reloads from the files.
      auto store = qc::load_contact_store(dir.path());
      auto data = store->lock_data();
      data->contacts = {ann};
      store->persist_contacts(*data);
    }
    auto store = qc::load_contact_store(dir.path());
    // Blocks one temporary sibling so exactly one of the two writes fails.
    fs::create_directory(dir / c.blocked);
    quellion::testing::LogCapture log;
    if (c.remove) {
      qc::delete_contact(*store, ann.id);
    } else {
      ASSERT_TRUE(qc::save_contact(*store, ann.id, "Ann B", "202", true).has_value());
    }
    // A second store loaded from the same directory sees only what reached the files.
    auto reloaded = qc::load_contact_store(dir.path());
    auto disk = reloaded->lock_data();
    EXPECT_EQ(unqueued_edits({ann}, *disk), std::vector<std::string>{});
    // Memory keeps the edit and its change whatever reached the disk.
    auto memory = store->lock_data();
    EXPECT_EQ(unqueued_edits({ann}, *memory), std::vector<std::string>{});
    // Exactly one op, the save or delete just made, whichever write failed.
    EXPECT_EQ(memory->pending.size(), 1u);
  }
}

// An empty store lists as an empty JSON array; otherwise entries come in store order, not sorted
// by name or id.
TEST(ContactCommands, ListAnswersStoreOrder) {
  Fixture f;
  EXPECT_EQ(*f.list(), Json::array());
  f.set({contact("zzzzzzzz", "Zed"), contact("aaaaaaaa", "Ann")}, {});
  auto list = f.list();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0]["name"], "Zed");
  EXPECT_EQ((*list)[1]["name"], "Ann");
}

}  // namespace
