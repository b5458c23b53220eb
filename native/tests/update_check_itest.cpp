// The update check against the fake phone service on loopback: what the service answers, what
// the request carries, the time limit and the periodic background check.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/runtime.h"
#include "service/http_client.h"
#include "support/command_call.h"
#include "support/eventually.h"
#include "support/fake_service.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"
#include "updates/update_check.h"

namespace qu = quellion::updates;
namespace asio = boost::asio;
using nlohmann::json;
using quellion::Reply;
using quellion::testing::eventually;
using quellion::testing::FakeService;
using quellion::testing::LogCapture;

namespace {

// Runs the "check_update" page command, and the background check loop, against a fake update
// service on loopback. Each call goes through an UpdateContext that the fixture fills with the
// service's base URL, current version 0.4.0, the plain-HTTP switch, the recording sink and a
// shared HTTP client. Each test first sets what the service answers, then reads back the reply
// text, the service's recorded requests, the sink's events or the captured log lines. The tests
// cover replies and error texts, the request's target and headers, its time limit, the refusal of
// plain HTTP, and the loop's events and warnings.
const std::string kManifestTarget = "/v1/apps/windows/update/linux/x86_64/0.4.0";

using quellion::testing::RecordingSink;

// Builds a manifest with an entry only for linux-x86_64. A null notes leaves the key out, and the
// reply then shows "notes":null.
json manifest(std::string version, json notes = "Better audio") {
  json m = {
      {"version", std::move(version)},
      {"platforms", {{"linux-x86_64", {{"url", "http://127.0.0.1:9/p"}, {"signature", "s"}}}}}};
  if (!notes.is_null()) m["notes"] = std::move(notes);
  return m;
}

struct CheckFixture : ::testing::Test {
  FakeService service;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<quellion::service::HttpClient> http = *quellion::service::build_http_client();

  qu::UpdateContext context() {
    qu::UpdateContext ctx;
    ctx.base_url = service.base_url();
    ctx.settings.current_version = "0.4.0";
    ctx.settings.allow_insecure_transport = true;  // the fake service speaks plain HTTP
    ctx.events = sink;
    ctx.http_client = http;
    return ctx;
  }

  // The reply as the page receives it.
  Reply check(qu::UpdateContext ctx) {
    // The settings travel inside a command context and the command is called by name, so the reply
    // is the text the page would get.
    quellion::app::CommandContext commands;
    commands.updates = std::move(ctx);
    return quellion::testing::call_command(commands, "check_update");
  }
  Reply check() { return check(context()); }
};

TEST_F(CheckFixture, AnswersNullOrTheOfferedUpdate) {
  struct Case {
    std::string name;
    json update;         // what the service answers
    std::string answer;  // the reply's text as the page receives it: null, or the UpdateInfo
  };
  // A leading "v" is stripped from the offered version, and a 201 counts like a 200. No update
  // (the "204" row), or a version equal to or older than 0.4.0, gives null.
  const std::vector<Case> cases = {
      {"204", nullptr, "null"},
      {"newer",
       {{"manifest", manifest("v0.5.0")}},
       R"({"version":"0.5.0","notes":"Better audio"})"},
      {"newer, created",
       {{"status", 201}, {"manifest", manifest("0.5.0", nullptr)}},
       R"({"version":"0.5.0","notes":null})"},
      {"equal", {{"manifest", manifest("0.4.0")}}, "null"},
      {"older", {{"manifest", manifest("0.3.1")}}, "null"},
  };
  for (const auto& c : cases) {
    service.set_update(c.update);
    auto reply = check();
    ASSERT_TRUE(reply) << c.name << ": " << reply.error();
    EXPECT_EQ(quellion::reply_text(reply), c.answer) << c.name;
  }
  // A page command sends no event.
  EXPECT_TRUE(sink->events().empty());
}

TEST_F(CheckFixture, FailsWithTheFacilitysText) {
  struct Case {
    std::string name;
    json update;
    std::string error;  // the start of the answer
  };
  // Only the start of each error is compared. A failing status is reported with its reason phrase
  // even when a manifest is also served, and a 100000-deep nesting is refused with the 128-level
  // limit named.
  const std::vector<Case> cases = {
      {"server error",
       {{"status", 500}, {"manifest", manifest("0.5.0")}},
       "Could not fetch a valid release: the update service answered 500 Internal Server Error"},
      {"not found",
       {{"status", 404}, {"manifest", ""}},
       "Could not fetch a valid release: the update service answered 404 Not Found"},
      {"not json", {{"manifest", "<html>"}}, "The update manifest is not valid: "},
      {"nested 100000 deep",
       {{"manifest", std::string(100000, '[') + std::string(100000, ']')}},
       "The update manifest is not valid: it nests deeper than 128 levels"},
      {"no platform entry",
       {{"manifest",
         {{"version", "0.5.0"},
          {"platforms", {{"windows-x86_64", {{"url", "u"}, {"signature", "s"}}}}}}}},
       "The update manifest has no entry for the platform linux-x86_64"},
  };
  for (const auto& c : cases) {
    service.set_update(c.update);
    auto reply = check();
    ASSERT_FALSE(reply) << c.name;
    EXPECT_TRUE(reply.error().starts_with(c.error)) << c.name << ": " << reply.error();
  }
}

TEST_F(CheckFixture, AsksForJsonWithoutCredentialOrUserAgent) {
  service.set_update(nullptr);
  ASSERT_TRUE(check());
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  // The target ends with the platform and the current version 0.4.0 given in the context.
  EXPECT_EQ(requests[0]["target"], kManifestTarget);
  std::map<std::string, std::string> headers;
  // Headers are recorded as name/value pairs; in this map a repeated name keeps only its last
  // value.
  for (const auto& h : requests[0]["headers"]) headers[h[0]] = h[1];
  EXPECT_EQ(headers["Accept"], "application/json");
  EXPECT_FALSE(headers.contains("Authorization"));
  EXPECT_FALSE(headers.contains("User-Agent"));
}

TEST_F(CheckFixture, TheRequestHasATimeLimit) {
  service.script({{"method", "GET"}, {"path", "/v1/apps/"}, {"hold", "never"}});
  auto ctx = context();
  // Only these 300 ms can end the call. The error is expected to carry the HTTP client's "error
  // sending request for url" text.
  ctx.request_timeout = std::chrono::milliseconds(300);
  // The service holds the request until it is released below: only the limit can end it.
  auto reply = check(ctx);
  ASSERT_FALSE(reply);
  EXPECT_NE(reply.error().find("error sending request for url"), std::string::npos)
      << reply.error();
  // Lets the held request go once the check has already given up on it.
  service.release("never");
}

TEST_F(CheckFixture, PlainHttpIsRefusedWithoutTheTestSwitch) {
  service.set_update({{"manifest", manifest("0.5.0")}});
  auto ctx = context();
  ctx.settings.allow_insecure_transport = false;
  auto reply = check(ctx);
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("The update address must use https: ")) << reply.error();
  // The refusal comes before any request, so the service recorded none.
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(CheckFixture, TheLoopAnnouncesEachFindAndLogsFailures) {
  LogCapture logs;
  service.set_update({{"manifest", manifest("0.5.0", nullptr)}});
  qu::UpdateSchedule schedule{std::chrono::milliseconds(200), std::chrono::milliseconds(100)};
  auto started = std::chrono::steady_clock::now();
  quellion::rt::spawn(qu::update_check_loop(context(), schedule), "update check loop");
  // The same newer version is announced at each check, not only the first, so two events arrive
  // while 0.5.0 stays on offer.
  ASSERT_TRUE(eventually([&] { return sink->events().size() >= 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
  for (const auto& [event, payload] : sink->events()) {
    EXPECT_EQ(event, "update-available");
    EXPECT_EQ(quellion::payload_text(payload), R"({"version":"0.5.0","notes":null})");
  }

  service.set_update({{"status", 503}, {"manifest", ""}});
  // A failed check does not end the loop. It logs a WARN line under the quellion_lib::updates
  // target naming the status, and later checks go on, which the last part relies on.
  ASSERT_TRUE(eventually([&] { return !logs.matching({"update check failed: "}).empty(); }));
  auto line = logs.matching({"update check failed: "})[0];
  EXPECT_NE(line.find("WARN"), std::string::npos) << line;
  EXPECT_NE(line.find("quellion_lib::updates"), std::string::npos) << line;
  EXPECT_NE(line.find("503 Service Unavailable"), std::string::npos) << line;

  // Nothing newer: no further event.
  service.set_update({{"manifest", manifest("0.4.0")}});
  // With 0.4.0 offered, at least two more requests must reach the service while the event count
  // stays unchanged.
  auto count = sink->events().size();
  auto checks = service.requests().size();
  ASSERT_TRUE(eventually([&] { return service.requests().size() >= checks + 2; }));
  EXPECT_EQ(sink->events().size(), count);
}

}  // namespace
