// The page's JSON stores: names, the exact file form, and what a reader sees.
#include <gtest/gtest.h>

#include "settings/json_store.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace quellion;
using namespace quellion::settings;
using quellion::testing::LogCapture;
using quellion::testing::read_text;
using quellion::testing::TempDir;
using quellion::testing::write_text;

TEST(JsonStore, StoreNamesAreExact) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* file;  // nullptr: refused
  };
  const Case cases[] = {{"account", "account.json"},
                        {"calls", "calls.json"},
                        {"settings", "settings.json"},
                        {"Account", nullptr},
                        {"contacts", nullptr},
                        {"account ", nullptr},
                        {"", nullptr},
                        {"../account", nullptr},
                        {"settings.json", nullptr}};
  for (const auto& c : cases) {
    auto path = store_path(dir.path(), c.name);
    if (c.file) {
      ASSERT_TRUE(path.has_value()) << c.name;
      EXPECT_EQ(*path, dir.path() / c.file);
      continue;
    }
    ASSERT_FALSE(path.has_value()) << c.name;
    EXPECT_EQ(path.error(), std::string("unknown store ") + c.name);
    EXPECT_EQ(store_get(dir.path(), c.name).error(), path.error());
    EXPECT_EQ(store_set(dir.path(), c.name, Json::object()).error(), path.error());
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "a refused name reads or writes nothing";
}

TEST(JsonStore, FileFormIsByteExact) {
  TempDir dir;
  struct Case {
    Json value;
    const char* file;
  };
  const Case cases[] = {
      {Json::parse(R"({"zeta":1,"Alpha":{"b":[1,"x"],"a":{}},"émoji":"😀 \"q\"\n","list":[]})"),
       "{\n  \"Alpha\": {\n    \"a\": {},\n    \"b\": [\n      1,\n      \"x\"\n    ]\n  },\n  "
       "\"list\": [],\n"
       "  \"zeta\": 1,\n  \"émoji\": \"😀 \\\"q\\\"\\n\"\n}"},
      {Json::array(), "[]"},
      {Json(nullptr), "null"},
      {Json("text"), "\"text\""},
      {Json(2.5), "2.5"},
      {Json(false), "false"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store_set(dir.path(), "settings", c.value).has_value());
    EXPECT_EQ(read_text(dir / "settings.json"), c.file);
    auto back = store_get(dir.path(), "settings");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.value);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.tmp"));
}

TEST(JsonStore, ReadingEmptyMissingAndBrokenStores) {
  TempDir dir;
  EXPECT_EQ(store_get(dir.path(), "calls").value(), Json(nullptr)) << "never stored";

  struct Case {
    std::string content;
    bool error;  // false: null
  };
  const Case cases[] = {
      {"", true},    {"  {\"a\": 1}  \n", false}, {"{\"a\": 1} x", true},
      {"[1,", true}, {"\"\xff\xfe\"", false},  // not UTF-8: treated as unreadable
  };
  for (const auto& c : cases) {
    write_text(dir / "calls.json", c.content);
    auto r = store_get(dir.path(), "calls");
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.content;
      EXPECT_NE(r.error().find("line"), std::string::npos) << r.error();
      EXPECT_NE(r.error().find("column"), std::string::npos) << r.error();
    } else {
      ASSERT_TRUE(r.has_value()) << c.content << " -> " << r.error();
    }
  }
  write_text(dir / "calls.json", "\"\xff\"");
  EXPECT_EQ(store_get(dir.path(), "calls").value(), Json(nullptr));
}

// A document nested deeper than 128 levels is a read error, not a value that the reply and every
// later copy would have to recurse through.
TEST(JsonStore, DocumentsNestedTooDeeplyAreReadErrors) {
  TempDir dir;
  auto nested = [](std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  struct Case {
    std::size_t levels;
    bool error;
  };
  for (const Case c : {Case{128, false}, Case{129, true}, Case{100000, true}}) {
    write_text(dir / "settings.json", "{\"deep\": " + nested(c.levels - 1) + "}");
    auto r = store_get(dir.path(), "settings");
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << c.levels << ": " << r.error();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.levels;
    EXPECT_EQ(r.error(), "the document nests deeper than 128 levels");
  }
}

TEST(JsonStore, AFailedWriteKeepsTheOldDocument) {
  TempDir dir;
  ASSERT_TRUE(store_set(dir.path(), "account", Json{{"extension", "201"}}).has_value());
  // A folder where the temporary file must go: the write fails with the system's text.
  std::filesystem::create_directories(dir / "account.json.tmp" / "x");
  auto r = store_set(dir.path(), "account", Json{{"extension", "202"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(store_get(dir.path(), "account").value(), (Json{{"extension", "201"}}));
}

TEST(JsonStore, AnUnreadableDocumentIsMovedAsideBeforeAWriteReplacesIt) {
  namespace fs = std::filesystem;
  const Json next = Json::array({Json{{"id", "new"}}});
  struct Case {
    const char* what;
    std::string old;  // bytes of calls.json; "<dir>": a folder in its place
    bool moved;
  };
  const Case cases[] = {
      {"not JSON", "[{\"id\": \"r1\", \"number\": \"7001\"}, {\"id\"", true},
      {"empty", "", true},
      {"not UTF-8", "[\"\xff\xfe\"]", true},
      {"a folder", "<dir>", true},
      {"nested 100000 deep", std::string(100000, '[') + std::string(100000, ']'), true},
      {"a readable document", "[\n  {\n    \"id\": \"r1\"\n  }\n]", false},
      {"a readable null", "null", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const bool folder = c.old == "<dir>";
    if (folder)
      fs::create_directory(dir / "calls.json");
    else
      write_text(dir / "calls.json", c.old);
    LogCapture log;
    auto written = store_set(dir.path(), "calls", next);
    ASSERT_TRUE(written.has_value()) << c.what;
    EXPECT_EQ(*written, c.moved ? std::optional<std::string>("calls.json.bad") : std::nullopt)
        << c.what;
    EXPECT_EQ(store_get(dir.path(), "calls").value(), next) << c.what;
    EXPECT_EQ(log.matching({"WARN", "calls.json.bad"}).size(), c.moved ? 1u : 0u) << c.what << "\n"
                                                                                  << log.all();
    if (!c.moved) {
      EXPECT_FALSE(fs::exists(dir / "calls.json.bad")) << c.what;
      continue;
    }
    if (folder) {
      EXPECT_TRUE(fs::is_directory(dir / "calls.json.bad")) << c.what;
    } else {
      EXPECT_EQ(read_text(dir / "calls.json.bad"), c.old) << c.what;
    }
    // The next write finds a readable document: nothing more is moved or logged.
    auto again = store_set(dir.path(), "calls", Json::array());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, std::nullopt) << c.what;
    EXPECT_EQ(log.matching({"WARN"}).size(), 1u) << c.what << "\n" << log.all();
    if (!folder) {
      EXPECT_EQ(read_text(dir / "calls.json.bad"), c.old) << c.what;
    }
  }
}

// Valid JSON that the page cannot use as its store is kept aside and named like broken JSON; a
// document of the right shape, or null, is simply replaced.
TEST(JsonStore, ADocumentOfAnotherShapeIsMovedAsideBeforeAWriteReplacesIt) {
  struct Case {
    const char* store;
    std::string old;
    bool moved;
  };
  const Case cases[] = {
      {"calls", "{\n  \"calls\": [\n    {\n      \"id\": \"r1\"\n    }\n  ]\n}", true},
      {"calls", "[\n  {\n    \"id\": \"r1\"\n  },\n  7\n]", true},
      {"calls", "\"r1\"", true},
      {"account", "[\n  \"201\"\n]", true},
      {"settings", "[]", true},
      {"settings", "true", true},
      {"calls", "[]", false},
      {"account", "{\n  \"extension\": \"201\"\n}", false},
      {"settings", "null", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string file = std::string(c.store) + ".json";
    write_text(dir / file, c.old);
    const Json next = std::string_view(c.store) == "calls" ? Json::array() : Json::object();
    LogCapture log;
    auto written = store_set(dir.path(), c.store, next);
    ASSERT_TRUE(written.has_value()) << c.store << " " << c.old;
    EXPECT_EQ(*written, c.moved ? std::optional<std::string>(file + ".bad") : std::nullopt)
        << c.store << " " << c.old;
    EXPECT_EQ(store_get(dir.path(), c.store).value(), next) << c.old;
    EXPECT_EQ(log.matching({"WARN", file + ".bad"}).size(), c.moved ? 1u : 0u) << log.all();
    if (c.moved)
      EXPECT_EQ(read_text(dir / (file + ".bad")), c.old);
    else
      EXPECT_FALSE(std::filesystem::exists(dir / (file + ".bad"))) << c.old;
  }
}

TEST(JsonStore, AnUnreadableDocumentThatCannotBeMovedAsideIsNotReplaced) {
  TempDir dir;
  write_text(dir / "settings.json", "{\"micId\": ");
  // Every name a kept copy may take is taken: the move fails with the system's text.
  write_text(dir / "settings.json.bad", "");
  for (int n = 2; n <= 1000; ++n) write_text(dir / ("settings.json.bad." + std::to_string(n)), "");
  LogCapture log;
  auto r = store_set(dir.path(), "settings", Json::object());
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(read_text(dir / "settings.json"), "{\"micId\": ");
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.tmp"));
  EXPECT_EQ(log.matching({"WARN", "settings.json"}).size(), 1u) << log.all();
}

// Each write that moves a damaged document aside answers the name it was given, for the page to
// say where it went.
TEST(JsonStore, EarlierKeptCopiesAreKept) {
  TempDir dir;
  LogCapture log;
  const std::string damaged[] = {"[1,", "{\"a\"", "\xff"};
  const std::string kept_as[] = {"calls.json.bad", "calls.json.bad.2", "calls.json.bad.3"};
  for (std::size_t i = 0; i < std::size(damaged); ++i) {
    write_text(dir / "calls.json", damaged[i]);
    auto written = store_set(dir.path(), "calls", Json::array());
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(*written, kept_as[i]);
  }
  EXPECT_EQ(read_text(dir / "calls.json.bad"), damaged[0]);
  EXPECT_EQ(read_text(dir / "calls.json.bad.2"), damaged[1]);
  EXPECT_EQ(read_text(dir / "calls.json.bad.3"), damaged[2]);
  EXPECT_EQ(log.matching({"WARN", "calls.json.bad.3"}).size(), 1u) << log.all();
}

TEST(JsonStore, TextThatIsNotUtf8IsAWriterError) {
  TempDir dir;
  auto r = store_set(dir.path(), "settings", Json{{"k", std::string("\xc3\x28")}});
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
}

// The page reads the account where it connects, and a document it cannot use opens the settings
// dialog: the store sets such a document aside as it reads it, so the dialog has nothing to write
// while the user only looks, and names the copy at every read until an account is stored.
TEST(JsonStore, AnUnreadableAccountIsSetAsideAsItIsReadAndNamedUntilAnAccountIsStored) {
  namespace fs = std::filesystem;
  const std::string kept = "The account could not be read; the old file was kept as ";
  const std::string cases[] = {"{\n  \"authUser\": \"\",\n  \"extension\": \"20", "[\n  \"201\"\n]",
                               "{\"extension\": \"\xff\"}", ""};
  for (const auto& old : cases) {
    TempDir dir;
    write_text(dir / "account.json", old);
    LogCapture log;
    auto first = store_get(dir.path(), "account");
    ASSERT_FALSE(first.has_value()) << old;
    EXPECT_EQ(first.error(), kept + "account.json.bad.") << old;
    EXPECT_FALSE(fs::exists(dir / "account.json")) << old;
    EXPECT_EQ(read_text(dir / "account.json.bad"), old);
    EXPECT_EQ(log.matching({"WARN", "account.json.bad"}).size(), 1u) << log.all();

    // A later read (the next start) names the same copy and moves nothing.
    EXPECT_EQ(store_get(dir.path(), "account").error(), kept + "account.json.bad.") << old;
    EXPECT_FALSE(fs::exists(dir / "account.json.bad.2"));

    // An account stored again ends it; once that account is gone, nothing is named.
    auto stored = store_set(dir.path(), "account", Json{{"extension", "201"}});
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, std::nullopt);
    EXPECT_EQ(store_get(dir.path(), "account").value(), (Json{{"extension", "201"}}));
    fs::remove(dir / "account.json");
    EXPECT_EQ(store_get(dir.path(), "account").value(), Json(nullptr));
    EXPECT_EQ(read_text(dir / "account.json.bad"), old);

    // A document damaged again later is kept beside the first copy and named.
    write_text(dir / "account.json", "{");
    EXPECT_EQ(store_get(dir.path(), "account").error(), kept + "account.json.bad.2.");
  }
}
