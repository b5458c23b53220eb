// The update facility's pure parts: the update address, placeholders, the manifest rules,
// Content-Length and status texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "updates/update_check.h"
#include "updates/updater.h"

namespace qu = quellion::updates;
using nlohmann::json;

namespace {

// Only the current version is set, to 0.4.0; every other field keeps its default. The tests below
// rely on those defaults: the target comes from the platform layer and the timeout is 30 seconds.
qu::UpdaterSettings settings() {
  qu::UpdaterSettings s;
  s.current_version = "0.4.0";
  return s;
}

// Pairs a base address with settings(). build_updater appends the fixed update path to this base,
// so the base is given without a trailing slash.
qu::UpdateContext context(std::string base) {
  qu::UpdateContext ctx;
  ctx.base_url = std::move(base);
  ctx.settings = settings();
  return ctx;
}

// The platform layer names the platform: "windows" on Windows, "linux" on this build.
TEST(UpdateAddress, ThePlatformIsThePlatformLayers) {
  // The default target is whatever the platform layer reports, so each build checks it against its
  // own literal name.
  EXPECT_EQ(settings().target, quellion::os::platform_name());
#ifdef _WIN32
  EXPECT_EQ(settings().target, "windows");
#else
  EXPECT_EQ(settings().target, "linux");
#endif
}

// Two forms are filled: literal {{name}} and its percent-encoded form %7B%7Bname%7D%7D. The
// version is percent-encoded when inserted, so "+" becomes %2B and the control byte \x01 becomes
// %01.
TEST(UpdateAddress, PlaceholdersAreFilledInBothForms) {
  struct Case {
    std::string endpoint, version, filled;
  };
  // The "windows" in the first path is fixed path text and is not the target. A placeholder used
  // twice is filled both times. Unknown names such as {{other}}, and single-brace {target}, are
  // left exactly as written.
  const std::vector<Case> cases = {
      {"https://s/v1/apps/windows/update/{{target}}/{{arch}}/{{current_version}}", "0.4.0",
       "https://s/v1/apps/windows/update/linux/x86_64/0.4.0"},
      {"https://s/u/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D", "0.4.0",
       "https://s/u/linux/x86_64/0.4.0"},
      {"https://s/u?v={{current_version}}&t={{target}}&again={{target}}", "1.0.0+b.1",
       "https://s/u?v=1.0.0%2Bb.1&t=linux&again=linux"},
      {"https://s/u/{{current_version}}", std::string("1.0.0-\x01", 7), "https://s/u/1.0.0-%01"},
      {"https://s/u/{{other}}/{target}", "0.4.0", "https://s/u/{{other}}/{target}"},
  };
  // Target and arch are passed in directly rather than taken from settings, so these expected
  // addresses hold on every build platform.
  for (const auto& c : cases)
    EXPECT_EQ(qu::fill_placeholders(c.endpoint, "linux", "x86_64", c.version), c.filled)
        << c.endpoint;
}

TEST(UpdateAddress, BuildUpdaterJoinsTheBaseAndRefusesWhatIsNotHttps) {
  auto ok = qu::build_updater(context("https://phone.example.com"));
  ASSERT_TRUE(ok) << ok.error();
  // The joined endpoint keeps its placeholders unfilled; filling them is fill_placeholders' job.
  EXPECT_EQ(ok->endpoint,
            "https://phone.example.com/v1/apps/windows/update/{{target}}/{{arch}}/"
            "{{current_version}}");
  EXPECT_EQ(ok->settings.timeout, std::chrono::seconds(30));

  struct Case {
    std::string base, error;
  };
  // Addresses that cannot be parsed fail with "bad update address: " and the parser's reason. An
  // empty base and a host without a scheme both give "Bad scheme". The https check runs after
  // joining, so its message quotes the whole joined address.
  const std::vector<Case> cases = {
      {"", "bad update address: Bad scheme"},
      {"phone.example.com", "bad update address: Bad scheme"},
      {"https://[::1", "bad update address: Bad IPv6 address"},
      {"http://localhost:4000",
       "The update address must use https: "
       "http://localhost:4000/v1/apps/windows/update/{{target}}/{{arch}}/{{current_version}}"},
      {"ftp://phone.example.com",
       "The update address must use https: "
       "ftp://phone.example.com/v1/apps/windows/update/{{target}}/{{arch}}/{{current_version}}"},
  };
  for (const auto& c : cases) {
    auto refused = qu::build_updater(context(c.base));
    ASSERT_FALSE(refused) << c.base;
    EXPECT_EQ(refused.error(), c.error) << c.base;
  }

  // Plain HTTP only when the test switch says so.
  auto ctx = context("http://127.0.0.1:9");
  // With allow_insecure_transport set, the same http scheme that the localhost case refuses is
  // accepted.
  ctx.settings.allow_insecure_transport = true;
  EXPECT_TRUE(qu::build_updater(ctx));
}

// The base manifest offers 0.5.0, newer than the 0.4.0 in settings(), with packages for
// linux-x86_64 and windows-x86_64. Each key in extra replaces the top-level key of that name, and
// a null value removes it; for example, {{"notes", nullptr}} yields a manifest without notes.
json manifest(json extra) {
  json m = {{"version", "0.5.0"},
            {"notes", "Faster calls"},
            {"pub_date", "2024-05-01T12:00:00Z"},
            {"platforms",
             {{"linux-x86_64", {{"url", "https://cdn/p"}, {"signature", "sig"}}},
              {"windows-x86_64", {{"url", "https://cdn/w"}, {"signature", "wsig"}}}}}};
  // Replacement is shallow, so passing "platforms" swaps out the whole platform object rather than
  // merging into it.
  for (auto& [k, v] : extra.items()) {
    if (v.is_null())
      m.erase(k);
    else
      m[k] = v;
  }
  return m;
}

TEST(UpdateManifest, NewerVersionsOnlyAndThisPlatformsPackage) {
  struct Case {
    std::string name;
    std::string body;
    std::string version;  // empty: no update
    std::optional<std::string> notes;
    std::string url;
  };
  // The cases pin down these rules. A leading "v" is dropped, and "name" stands in when "version"
  // is absent. Absent notes give nullopt, while empty notes stay "". The date is optional and may
  // carry an offset, a leap second (60) and fractions. A single top-level url and signature serve
  // every platform. 0.5.0-rc.1 is newer than 0.4.0, but 0.4.0-rc.1 and 0.4.0+7 are not. An older
  // manifest is not faulted for lacking this platform.
  const std::vector<Case> cases = {
      {"newer", manifest({}).dump(), "0.5.0", "Faster calls", "https://cdn/p"},
      {"leading v", manifest({{"version", "v0.5.0"}}).dump(), "0.5.0", "Faster calls",
       "https://cdn/p"},
      {"under name",
       [] {
         auto m = manifest({{"version", nullptr}});
         m["name"] = "v0.5.0";
         return m.dump();
       }(),
       "0.5.0", "Faster calls", "https://cdn/p"},
      {"no notes", manifest({{"notes", nullptr}}).dump(), "0.5.0", std::nullopt, "https://cdn/p"},
      {"empty notes", manifest({{"notes", ""}}).dump(), "0.5.0", "", "https://cdn/p"},
      {"no date", manifest({{"pub_date", nullptr}}).dump(), "0.5.0", "Faster calls",
       "https://cdn/p"},
      {"offset date", manifest({{"pub_date", "2024-02-29T23:59:60.25+02:00"}}).dump(), "0.5.0",
       "Faster calls", "https://cdn/p"},
      {"one package for all",
       json{{"version", "1.0.0"}, {"url", "https://cdn/all"}, {"signature", "s"}}.dump(), "1.0.0",
       std::nullopt, "https://cdn/all"},
      {"pre-release of the next", manifest({{"version", "0.5.0-rc.1"}}).dump(), "0.5.0-rc.1",
       "Faster calls", "https://cdn/p"},
      {"equal", manifest({{"version", "0.4.0"}}).dump(), "", std::nullopt, ""},
      {"equal with build", manifest({{"version", "0.4.0+7"}}).dump(), "", std::nullopt, ""},
      {"older", manifest({{"version", "0.3.9"}}).dump(), "", std::nullopt, ""},
      {"pre-release of this", manifest({{"version", "0.4.0-rc.1"}}).dump(), "", std::nullopt, ""},
      {"older, other platforms only",
       json{{"version", "0.1.0"},
            {"platforms", {{"windows-x86_64", {{"url", "u"}, {"signature", "s"}}}}}}
           .dump(),
       "", std::nullopt, ""},
  };
  // The result has two layers: the outer layer carries a read error, and an empty inner value
  // means no update.
  for (const auto& c : cases) {
    auto r = qu::read_manifest(c.body, settings());
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    if (c.version.empty()) {
      EXPECT_FALSE(*r) << c.name;
      continue;
    }
    ASSERT_TRUE(*r) << c.name;
    EXPECT_EQ((*r)->version, c.version) << c.name;
    EXPECT_EQ((*r)->notes, c.notes) << c.name;
    EXPECT_EQ((*r)->url, c.url) << c.name;
  }
}

TEST(UpdateManifest, RefusesWhatIsNotAUsableManifest) {
  const std::string invalid = "The update manifest is not valid: ";
  struct Case {
    std::string name, body, error;
  };
  // "2023-02-29" is refused because 2023 has no such day. A missing entry for this platform is
  // reported only for a newer version, and that message lacks the "not valid" prefix. When neither
  // platforms nor a top-level package exist, the error names the manifest itself.
  const std::vector<Case> cases = {
      {"array", "[]", invalid + "it is not a JSON object"},
      {"no version", manifest({{"version", nullptr}}).dump(), invalid + "it has no version"},
      {"version not text", manifest({{"version", 5}}).dump(),
       invalid + "\"version\" is not a string"},
      {"not semver", manifest({{"version", "0.5"}}).dump(),
       invalid + "\"0.5\" is not a semantic version"},
      {"notes not text", manifest({{"notes", json::array()}}).dump(),
       invalid + "\"notes\" is not a string"},
      {"bad date", manifest({{"pub_date", "yesterday"}}).dump(),
       invalid + "\"pub_date\" is not a date and time"},
      {"no such day", manifest({{"pub_date", "2023-02-29T00:00:00Z"}}).dump(),
       invalid + "\"pub_date\" is not a date and time"},
      {"platforms not object", manifest({{"platforms", "linux"}}).dump(),
       invalid + "\"platforms\" is not an object"},
      {"entry without signature",
       manifest({{"platforms", {{"linux-x86_64", {{"url", "https://cdn/p"}}}}}}).dump(),
       invalid + "the entry \"linux-x86_64\" lacks \"url\" or \"signature\""},
      {"no package at all", json{{"version", "0.5.0"}}.dump(),
       invalid + "the manifest lacks \"url\" or \"signature\""},
      {"newer without this platform",
       manifest({{"platforms", {{"windows-x86_64", {{"url", "u"}, {"signature", "s"}}}}}}).dump(),
       "The update manifest has no entry for the platform linux-x86_64"},
  };
  for (const auto& c : cases) {
    auto r = qu::read_manifest(c.body, settings());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // The parser's own message follows the prefix here, so only the prefix is checked.
  auto broken = qu::read_manifest("{\"version\":", settings());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with(invalid)) << broken.error();
}

TEST(UpdateDownload, ContentLength) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> total;
  };
  // One leading "+" is allowed, and the full uint64 range is accepted. One past UINT64_MAX
  // overflows and is refused. Signs other than a single "+", empty text, exponents and surrounding
  // spaces are all refused.
  const std::vector<Case> cases = {
      {"10000", 10000},
      {"+10000", 10000},
      {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {"", std::nullopt},
      {"1e3", std::nullopt},
      {" 12", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(qu::parse_content_length(c.value), c.total) << c.value;
}

TEST(UpdateInfo, CompactFormKeepsVersionFirstAndNullNotes) {
  EXPECT_EQ(qu::update_info_text({"0.5.0", std::nullopt}), R"({"version":"0.5.0","notes":null})");
  EXPECT_EQ(qu::update_info_text({"0.5.0", "Line \"one\"\n\u00e9"}),
            "{\"version\":\"0.5.0\",\"notes\":\"Line \\\"one\\\"\\n\u00e9\"}");
  // The JSON form dumps to the same text as update_info_text, including the key order.
  EXPECT_EQ(qu::update_info_json({"0.5.0", std::nullopt}).dump(),
            R"({"version":"0.5.0","notes":null})");
}

}  // namespace
