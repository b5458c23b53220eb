// What starts a synchronisation and what follows it, against the fake phone service.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "contacts/contact_edits.h"
#include "contacts/contact_sync_triggers.h"
#include "lib/invocation.h"
#include "lib/runtime.h"
#include "service/http_client.h"
#include "support/eventually.h"
#include "support/fake_service.h"
#include "support/log_capture.h"
#include "support/recording_sink.h"
#include "support/temp_dir.h"

namespace qc = quellion::contacts;
namespace asio = boost::asio;
using nlohmann::json;
using quellion::testing::eventually;
using quellion::testing::FakeService;
using quellion::testing::LogCapture;
using quellion::testing::TempDir;
using quellion::testing::write_text;

namespace {

using quellion::testing::RecordingSink;

// Each test gets a fresh fake service, a temporary data folder and a sink that records emitted
// events; tests may replace or reset token before building a context.
struct TriggerFixture : ::testing::Test {
  FakeService service;
  TempDir dir;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<qc::ContactStore> store;
  // Starts as the fake service's valid token.
  std::optional<std::string> token = service.token();

  // Loops never end; once the test is over their runs find no profile and stay offline.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);

  // The marker file is written before the store is loaded, so the loader sees it.
  TriggerFixture() {
    write_text(dir / "contacts.synced.v2", "1");
    store = qc::load_contact_store(dir.path());
  }
  // The flag is held by a shared pointer, so the lambdas that loops capture can still read it
  // after the fixture is gone.
  ~TriggerFixture() override { *alive = false; }
  qc::SyncContext context() {
    // The lambdas capture copies: alive by shared pointer, and token by value at the moment
    // context() runs, so changing token later does not affect a context that was already built.
    qc::ServiceAccess access{[a = alive] { return a->load(); }, [t = token] { return t; },
                             *quellion::service::build_http_client(), service.base_url()};
    return {store, access, sink};
  }
  // Adds the bool result of each method comparison, so the total is the number of recorded
  // requests with that method.
  std::size_t count(std::string_view method) {
    std::size_t n = 0;
    for (const auto& r : service.requests()) n += r["method"] == method;
    return n;
  }
};

// Runs the command coroutine on the runtime's io context, waits up to 30 seconds for it, and turns
// the outcome into the reply the command would send: either the error text or the result's JSON.
quellion::Reply run_command(qc::SyncContext ctx) {
  auto f = asio::co_spawn(quellion::rt::io(), qc::contacts_sync(std::move(ctx)), asio::use_future);
  if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    throw std::runtime_error("contacts_sync did not answer");
  auto outcome = f.get();
  if (!outcome) return std::unexpected(outcome.error());
  return qc::sync_result_to_json(*outcome);
}

// The first sync pulls a list that differs from the empty local one, so it emits one
// contacts-changed event carrying that list and the reply says changed; a second sync with the
// same list reports unchanged and emits nothing.
TEST_F(TriggerFixture, ACommandThatChangesTheListSendsTheEventThenAnswers) {
  service.set_contacts(json::array({{{"id", "bbbbbbbb"},
                                     {"name", "Bob"},
                                     {"number", "202"},
                                     {"blf", false},
                                     {"updated_at", 1}}}));
  auto reply = run_command(context());
  ASSERT_TRUE(reply.has_value()) << reply.error();
  json list =
      json::array({{{"id", "bbbbbbbb"}, {"name", "Bob"}, {"number", "202"}, {"blf", false}}});
  // The texts the page receives: every object in its documented member order.
  const std::string list_text = R"([{"id":"bbbbbbbb","name":"Bob","number":"202","blf":false}])";
  EXPECT_EQ(quellion::reply_text(reply),
            R"({"contacts":)" + list_text + R"(,"online":true,"changed":true})");
  auto events = sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "contacts-changed");
  EXPECT_EQ(quellion::payload_text(events[0].second), list_text);
  EXPECT_EQ(json(events[0].second), list);

  // The same list again: no event.
  auto same = run_command(context());
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ((*same)["changed"], false);
  EXPECT_EQ(sink->events().size(), 1u);
}

// With no token, the sync answers the locally saved contact as offline and unchanged, and no
// request reaches the service.
TEST_F(TriggerFixture, OfflineAnswersTheLocalListWithoutRequests) {
  ASSERT_TRUE(qc::save_contact(*store, std::nullopt, "Ann", "201", true).has_value());
  token.reset();
  auto reply = run_command(context());
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["online"], false);
  EXPECT_EQ((*reply)["changed"], false);
  EXPECT_EQ((*reply)["contacts"].size(), 1u);
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(sink->events().empty());
}

// A wrong token makes the command fail with kSyncRefusedError, while the background form logs that
// text exactly once as a warning, never writes the token to the log, and emits no event.
TEST_F(TriggerFixture, RefusalAnswersTheTextOrWarnsInTheBackground) {
  token = "wrong";
  auto reply = run_command(context());
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), qc::kSyncRefusedError);

  LogCapture log;
  auto f =
      asio::co_spawn(quellion::rt::io(), qc::background_contact_sync(context()), asio::use_future);
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto lines =
      log.matching({"WARN", "quellion_lib", std::string("contact sync: ") + qc::kSyncRefusedError});
  EXPECT_EQ(lines.size(), 1u) << log.all();
  EXPECT_EQ(log.all().find("wrong"), std::string::npos);
  EXPECT_TRUE(sink->events().empty());
}

// The context is built before the save, and the background sync still pushes the pending put; the
// test waits until the service holds the contact with the saved id and the pending queue is empty.
TEST_F(TriggerFixture, ABackgroundSyncSendsALocalEdit) {
  auto ctx = context();
  auto saved = qc::save_contact(*store, std::nullopt, "Ann", "201", true);
  ASSERT_TRUE(saved.has_value());
  qc::spawn_background_sync(ctx);
  ASSERT_TRUE(eventually([&] { return service.contacts().size() == 1; }));
  EXPECT_EQ(service.contacts()[0]["id"], saved->id);
  ASSERT_TRUE(eventually([&] {
    auto d = store->lock_data();
    return d->pending.empty();
  }));
  // The service now holds the same list: no event.
  EXPECT_TRUE(sink->events().empty());
}

// With a 300 ms first delay and a 150 ms period, the first GET must come at least 300 ms after
// spawning, and six GETs mean three syncs have run.
TEST_F(TriggerFixture, TheLoopStartsAfterTheFirstDelayAndThenEveryPeriod) {
  // Each synchronisation makes two GET requests (probe and pull).
  qc::SyncSchedule schedule{std::chrono::milliseconds(300), std::chrono::milliseconds(150)};
  auto started = std::chrono::steady_clock::now();
  quellion::rt::spawn(qc::contacts_sync_loop(context(), schedule), "contact sync loop");
  ASSERT_TRUE(eventually([&] { return count("GET") >= 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  ASSERT_TRUE(eventually([&] { return count("GET") >= 6; }));
}

// A run that lasts longer than the period does not hold back the next start; runs queue up.
TEST_F(TriggerFixture, ALongRunDoesNotDropTheNextStarts) {
  // The fake service holds GET requests under the name slow until release("slow"), so the first
  // sync blocks on its first request.
  service.script({{"method", "GET"}, {"hold", "slow"}});
  qc::SyncSchedule schedule{std::chrono::milliseconds(10), std::chrono::milliseconds(50)};
  quellion::rt::spawn(qc::contacts_sync_loop(context(), schedule), "contact sync loop");
  ASSERT_TRUE(eventually([&] { return count("GET") >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // several periods pass while held
  // One GET after several periods shows that runs do not overlap; the starts wait behind the held
  // run instead.
  EXPECT_EQ(count("GET"), 1u);
  service.release("slow");
  // The first run and at least four queued ones (two requests each).
  ASSERT_TRUE(eventually([&] { return count("GET") >= 10; }));
}

}  // namespace
