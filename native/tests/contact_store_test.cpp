/*
 * Tests how ContactStore loads and persists its two files in a temporary directory.
 * load_contact_store reads contacts.json and contacts.pending.json, and persist_contacts, given
 * data locked through lock_data, writes both through the temporary siblings contacts.tmp and
 * contacts.pending.tmp. The cases pin the exact byte layout and round trip, and that nothing is
 * written before the first persist. They also check that hand-edited array forms load, that an
 * unreadable file is renamed to a .bad name with one warning, and that a failed write of one file
 * still writes the other.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "contacts/contact_store.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qc = quellion::contacts;
namespace fs = std::filesystem;
using quellion::testing::LogCapture;
using quellion::testing::read_text;
using quellion::testing::TempDir;
using quellion::testing::write_text;

namespace {

// Expected bytes: two-space indent, quote and newline escaped, the non-ASCII letter kept as
// itself, and no newline after the closing bracket.
const std::string kContactsText =
    "[\n"
    "  {\n"
    "    \"id\": \"id-00001\",\n"
    "    \"name\": \"Émile \\\"E\\\"\\n\",\n"
    "    \"number\": \"201\",\n"
    "    \"blf\": true\n"
    "  }\n"
    "]";
// A delete op is written as an object with op "delete" and the id.
const std::string kPendingText =
    "[\n"
    "  {\n"
    "    \"op\": \"delete\",\n"
    "    \"id\": \"gone-0001\"\n"
    "  }\n"
    "]";

TEST(ContactStore, FirstStartCreatesNothingUntilTheFirstChange) {
  TempDir dir;
  auto store = qc::load_contact_store(dir.path());
  // Loading a directory without files yields an empty list and creates nothing.
  EXPECT_TRUE(store->snapshot_contacts().empty());
  EXPECT_TRUE(fs::is_empty(dir.path()));
  {
    auto data = store->lock_data();
    store->persist_contacts(*data);
  }
  // Persisting empty data writes "[]" to both files, leaves no temporary sibling behind and
  // creates no synced marker.
  EXPECT_EQ(read_text(dir / "contacts.json"), "[]");
  EXPECT_EQ(read_text(dir / "contacts.pending.json"), "[]");
  EXPECT_FALSE(fs::exists(dir / "contacts.tmp"));
  EXPECT_FALSE(fs::exists(dir / "contacts.pending.tmp"));
  EXPECT_FALSE(fs::exists(dir / "contacts.synced.v2"));
}

TEST(ContactStore, WritesTheFileLayoutByteForByte) {
  TempDir dir;
  auto store = qc::load_contact_store(dir.path());
  {
    auto data = store->lock_data();
    data->contacts.push_back({"id-00001", "Émile \"E\"\n", "201", true});
    data->pending.push_back(qc::DeleteOp{"gone-0001"});
    store->persist_contacts(*data);
  }
  EXPECT_EQ(read_text(dir / "contacts.json"), kContactsText);
  EXPECT_EQ(read_text(dir / "contacts.pending.json"), kPendingText);

  auto again = qc::load_contact_store(dir.path());
  auto data = again->lock_data();
  ASSERT_EQ(data->contacts.size(), 1u);
  EXPECT_EQ(data->contacts[0].name, "Émile \"E\"\n");
  ASSERT_EQ(data->pending.size(), 1u);
  EXPECT_EQ(data->pending[0], qc::Op(qc::DeleteOp{"gone-0001"}));
}

TEST(ContactStore, LoadsHandEditedFilesAndKeepsContentsUnchecked) {
  TempDir dir;
  std::string many = "[";
  // 2001 contacts in the array form [id, name, number, blf] with a CRLF after the array all load,
  // even though the save command refuses more than 2000; the short id and empty fields are not
  // checked.
  for (int i = 0; i < 2001; ++i) many += std::string(i ? "," : "") + R"(["x","","",false])";
  many += "]\r\n";
  write_text(dir / "contacts.json", many);
  // A delete in array form with an empty id, and a leftover contacts.tmp with unreadable contents,
  // both load without complaint.
  write_text(dir / "contacts.pending.json", "[\r\n      [\"delete\", \"\"]\r\n]");
  write_text(dir / "contacts.tmp", "garbage");
  auto store = qc::load_contact_store(dir.path());
  auto data = store->lock_data();
  EXPECT_EQ(data->contacts.size(), 2001u);
  EXPECT_EQ(data->pending.size(), 1u);
}

// An unusable file is moved aside before anything can overwrite it; the other file is unaffected.
TEST(ContactStore, UnusableFilesAreMovedAsideWithAWarning) {
  struct Case {
    const char* what;
    std::string contacts;
    std::string pending;
    bool contacts_bad;
    bool pending_bad;
  };
  // A single bad element rejects the whole contacts file, so the list comes back empty rather than
  // partial; "PUT" with only an id is not a usable queue entry.
  const std::vector<Case> cases = {
      {"byte-order mark", "\xEF\xBB\xBF" + kContactsText, kPendingText, true, false},
      {"not an array", "{}", kPendingText, true, false},
      {"one bad element", R"([{"id":"a","name":"b","number":"c"},{"id":"a","name":"b"}])",
       kPendingText, true, false},
      {"trailing text", kContactsText + "x", kPendingText, true, false},
      {"invalid UTF-8", "[[\"a\",\"\xC3\",\"c\"]]", kPendingText, true, false},
      {"bad queue", kContactsText, R"([{"op":"PUT","id":"x"}])", false, true},
      {"both bad", "null", "3", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_text(dir / "contacts.json", c.contacts);
    write_text(dir / "contacts.pending.json", c.pending);
    LogCapture log;
    auto store = qc::load_contact_store(dir.path());
    {
      auto data = store->lock_data();
      EXPECT_EQ(data->contacts.empty(), c.contacts_bad);
      EXPECT_EQ(data->pending.empty(), c.pending_bad);
      // Persisting right after load shows that the moved copy survives the rewrite of the file it
      // came from.
      store->persist_contacts(*data);
    }
    EXPECT_EQ(fs::exists(dir / "contacts.json.bad"), c.contacts_bad);
    EXPECT_EQ(fs::exists(dir / "contacts.pending.json.bad"), c.pending_bad);
    if (c.contacts_bad) {
      // The .bad copy holds exactly the bytes that were in the file.
      EXPECT_EQ(read_text(dir / "contacts.json.bad"), c.contacts);
    }
    if (c.pending_bad) {
      EXPECT_EQ(read_text(dir / "contacts.pending.json.bad"), c.pending);
    }
    auto warnings = log.matching({"WARN", "quellion_lib::contacts", ".bad"});
    // One warning per file moved aside, none otherwise.
    EXPECT_EQ(warnings.size(), (c.contacts_bad ? 1u : 0u) + (c.pending_bad ? 1u : 0u)) << log.all();
  }
}

// An existing contacts.json.bad is never overwritten: the new damaged file goes to
// contacts.json.bad.2, and the warning names that path.
TEST(ContactStore, AnEarlierKeptCopyIsKept) {
  TempDir dir;
  write_text(dir / "contacts.json.bad", "the first damaged list");
  write_text(dir / "contacts.json", "{}");
  LogCapture log;
  auto store = qc::load_contact_store(dir.path());
  EXPECT_TRUE(store->snapshot_contacts().empty());
  EXPECT_EQ(read_text(dir / "contacts.json.bad"), "the first damaged list");
  EXPECT_EQ(read_text(dir / "contacts.json.bad.2"), "{}");
  EXPECT_EQ(log.matching({"WARN", "contacts.json.bad.2"}).size(), 1u) << log.all();
}

// A directory named contacts.json cannot be read as the list, so it is moved aside as a whole to
// contacts.json.bad.
TEST(ContactStore, AFolderInPlaceOfTheFileIsMovedAside) {
  TempDir dir;
  fs::create_directory(dir / "contacts.json");
  LogCapture log;
  auto store = qc::load_contact_store(dir.path());
  EXPECT_TRUE(store->snapshot_contacts().empty());
  EXPECT_TRUE(fs::is_directory(dir / "contacts.json.bad"));
  EXPECT_FALSE(log.matching({"WARN", "contacts.json"}).empty());
}

// With contacts.tmp blocked, the old contacts.json stays byte for byte while the queue file still
// gets the new delete, and one warning names contacts.json.
TEST(ContactStore, AFailedWriteOfOneFileStillWritesTheOtherAndWarns) {
  TempDir dir;
  write_text(dir / "contacts.json", kContactsText);
  auto store = qc::load_contact_store(dir.path());
  fs::create_directory(dir / "contacts.tmp");  // the temporary sibling cannot be opened
  LogCapture log;
  {
    auto data = store->lock_data();
    data->contacts.clear();
    data->pending.push_back(qc::DeleteOp{"id-00001"});
    store->persist_contacts(*data);
  }
  EXPECT_EQ(read_text(dir / "contacts.json"), kContactsText);
  EXPECT_EQ(read_text(dir / "contacts.pending.json"),
            "[\n  {\n    \"op\": \"delete\",\n    \"id\": \"id-00001\"\n  }\n]");
  EXPECT_EQ(log.matching({"WARN", "quellion_lib::contacts", "contacts.json"}).size(), 1u)
      << log.all();
}

}  // namespace
