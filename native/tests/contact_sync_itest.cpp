// Synchronisation against the fake phone service on loopback.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "contacts/contact_edits.h"
#include "contacts/contact_sync.h"
#include "lib/runtime.h"
#include "service/http_client.h"
#include "support/fake_service.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qc = quellion::contacts;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using nlohmann::json;
using quellion::testing::FakeService;
using quellion::testing::LogCapture;
using quellion::testing::read_text;
using quellion::testing::TempDir;
using quellion::testing::write_text;

namespace {

using Outcome = std::expected<qc::ContactsSyncResult, std::string>;

// Both ids are thirteen characters with a hyphen, so they pass the contact id rules; the two
// contacts differ in every field, blf included.
const qc::Contact kAnn{"aaaaaaaa-0001", "Ann", "201", true};
const qc::Contact kBob{"bbbbbbbb-0002", "Bob", "202", false};

// The service's form of a contact adds updated_at, which is 1 unless given.
json service_contact(const qc::Contact& c, long long updated = 1) {
  return {{"id", c.id},
          {"name", c.name},
          {"number", c.number},
          {"blf", c.blf},
          {"updated_at", updated}};
}

// Each test gets a running fake service, a temporary data directory and a real HTTP client;
// has_profile and token are read by access() when a run starts.
struct SyncFixture : ::testing::Test {
  FakeService service;
  TempDir dir;
  std::shared_ptr<qc::ContactStore> store;
  std::shared_ptr<quellion::service::HttpClient> client = *quellion::service::build_http_client();
  bool has_profile = true;
  // Declared after service, since its initialiser asks the running service for its valid token.
  std::optional<std::string> token = service.token();

  // Replaces the store pointer, while a run already started keeps the store it was given.
  void load() { store = qc::load_contact_store(dir.path()); }
  // Writes the seed through persist_contacts, so both files exist before the run and a reload
  // reads the same state.
  void set_local(std::vector<qc::Contact> contacts, std::vector<qc::Op> pending = {}) {
    load();
    auto data = store->lock_data();
    data->contacts = std::move(contacts);
    data->pending = std::move(pending);
    store->persist_contacts(*data);
  }
  // Writing "1" to contacts.synced.v2 makes runs skip the first-sync upload, so only queued ops
  // are pushed.
  void mark_synced() { write_text(dir / "contacts.synced.v2", "1"); }

  // The profile flag and token are copied into the lambdas now, so changing them affects only runs
  // started afterwards.
  qc::ServiceAccess access() {
    return {[p = has_profile] { return p; }, [t = token] { return t; }, client, service.base_url()};
  }
  // Spawns run_contact_sync on the runtime's io context and returns a future, letting tests hold a
  // request, change the store and release it mid-run.
  std::future<Outcome> start() {
    if (!store) load();
    return asio::co_spawn(quellion::rt::io(), qc::run_contact_sync(store, access()),
                          asio::use_future);
  }
  // Waits at most 30 seconds and throws, so a stuck run fails the test instead of hanging it.
  Outcome sync() {
    auto f = start();
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
      throw std::runtime_error("synchronisation did not end");
    return f.get();
  }
  qc::ContactData data() {
    auto d = store->lock_data();
    return *d;
  }
  // "METHOD target" of every request, in order.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& r : service.requests())
      out.push_back(r["method"].get<std::string>() + " " + r["target"].get<std::string>());
    return out;
  }
};

const std::string kList = "GET /v1/desktop/contacts";
std::string put(const qc::Contact& c) {
  return "PUT /v1/desktop/contacts/" + c.id;
}
std::string del(const std::string& id) {
  return "DELETE /v1/desktop/contacts/" + id;
}

// Headers are recorded as [name, value] pairs; the lookup is exact-case and yields an empty string
// when the header is missing.
std::string header(const json& request, std::string_view name) {
  for (const auto& h : request["headers"])
    if (h[0].get<std::string>() == name) return h[1];
  return {};
}

// Round 0 has a token but no profile, and round 1 a profile but no token. Either way the run
// answers the local list as offline and unchanged, sends no request and leaves the queue file and
// marker alone.
TEST_F(SyncFixture, WithoutProfileOrTokenItStaysOffline) {
  for (int which = 0; which < 2; ++which) {
    has_profile = which != 0;
    token = which == 0 ? service.token() : std::optional<std::string>();
    set_local({kAnn});
    auto before = read_text(dir / "contacts.pending.json");
    auto r = sync();
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->online);
    EXPECT_FALSE(r->changed);
    EXPECT_EQ(r->contacts, std::vector<qc::Contact>{kAnn});
    EXPECT_EQ(read_text(dir / "contacts.pending.json"), before);
    EXPECT_FALSE(fs::exists(dir / "contacts.synced.v2"));
  }
  EXPECT_TRUE(calls().empty());
}

// Without the marker the run probes with GET, queues and pushes a PutOp for each contact, then
// pulls. The contact with id "short" is not uploaded, which gives 4 requests: probe, two PUTs and
// pull.
TEST_F(SyncFixture, FirstSyncUploadsOnceAndWritesTheMarker) {
  set_local({kAnn, kBob, {"short", "Bad id", "1", true}});
  LogCapture log;
  auto r = sync();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->online);
  EXPECT_EQ(calls(), (std::vector<std::string>{kList, put(kAnn), put(kBob), kList}));
  EXPECT_EQ(read_text(dir / "contacts.synced.v2"), "1");
  EXPECT_TRUE(data().pending.empty());
  EXPECT_EQ(read_text(dir / "contacts.pending.json"), "[]");
  // The service's list wins once nothing is queued: the contact with the bad id is gone.
  EXPECT_TRUE(r->changed);
  EXPECT_EQ(r->contacts, (std::vector<qc::Contact>{kAnn, kBob}));
  EXPECT_EQ(read_text(dir / "contacts.json"), qc::contacts_file_text({kAnn, kBob}));

  auto reqs = service.requests();
  const json& first_put = reqs[1];
  // PUT bodies carry only name, number and blf in that order, since the id travels in the path.
  EXPECT_EQ(first_put["body"], R"({"name":"Ann","number":"201","blf":true})");
  EXPECT_EQ(header(first_put, "Content-Type"), "application/json");
  for (const auto& req : reqs) {
    EXPECT_EQ(header(req, "Authorization"), "Bearer " + service.token());
    EXPECT_EQ(header(req, "User-Agent"), "quellion/0.4.0");
  }
  // The bearer token must not appear in any log line.
  EXPECT_EQ(log.all().find(service.token()), std::string::npos) << log.all();

  // Later runs do not upload again.
  auto again = sync();
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->changed);
  // Four requests from the first run plus a probe and a pull, because nothing is uploaded again
  // once the marker exists.
  EXPECT_EQ(calls().size(), 6u);
}

// The upload puts PutOps for contacts without queued ops in front of the existing queue, which
// keeps its order; kAnn already has a PutOp and gets no second one. The scripted 503 stops the run
// at the first push, leaving all four ops and no marker.
TEST_F(SyncFixture, UploadSkipsContactsWithQueuedChangesAndGoesFirst) {
  qc::Contact carl{"cccccccc-0003", "Carl", "203", true};
  set_local({kAnn, kBob, carl}, {qc::DeleteOp{"xxxxxxxx-0009"}, qc::PutOp{kAnn}});
  // Stop the run at the first push so the queue can be inspected.
  service.script({{"method", "PUT"}, {"status", 503}});
  auto r = sync();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->online);
  EXPECT_EQ(data().pending, (std::vector<qc::Op>{qc::PutOp{kBob}, qc::PutOp{carl},
                                                 qc::DeleteOp{"xxxxxxxx-0009"}, qc::PutOp{kAnn}}));
  EXPECT_FALSE(fs::exists(dir / "contacts.synced.v2"));
}

TEST_F(SyncFixture, LaterSyncsPushLocalChangesAndPullTheServiceList) {
  mark_synced();
  qc::Contact dora{"dddddddd-0004", "dora", "204", true};
  // The service already holds dora and kBob, and the local save of kAnn becomes the single queued
  // PUT.
  service.set_contacts(json::array({service_contact(dora), service_contact(kBob)}));
  load();
  ASSERT_TRUE(qc::save_contact(*store, kAnn.id, kAnn.name, kAnn.number, kAnn.blf).has_value());
  auto r = sync();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(calls(), (std::vector<std::string>{kList, put(kAnn), kList}));
  EXPECT_TRUE(r->online);
  EXPECT_TRUE(r->changed);
  // The pulled list, which now includes kAnn, replaces the local one and is written to
  // contacts.json.
  EXPECT_EQ(r->contacts, (std::vector<qc::Contact>{kAnn, kBob, dora}));
  EXPECT_EQ(read_text(dir / "contacts.json"), qc::contacts_file_text({kAnn, kBob, dora}));

  qc::delete_contact(*store, kBob.id);
  auto after_delete = sync();
  ASSERT_TRUE(after_delete.has_value());
  // The delete is sent as DELETE just before the pull, and the service ends with kAnn and dora.
  EXPECT_EQ(calls().back(), kList);
  EXPECT_EQ(calls()[calls().size() - 2], del(kBob.id));
  EXPECT_EQ(service.contacts().size(), 2u);
}

TEST_F(SyncFixture, TheSameListInAnotherOrderChangesNothing) {
  mark_synced();
  service.set_contacts(json::array({service_contact(kAnn), service_contact(kBob)}));
  set_local({kBob, kAnn});
  // With the same contacts in another order, changed stays false, the local order is answered and
  // contacts.json is not rewritten, as its modification time shows.
  auto before = fs::last_write_time(dir / "contacts.json");
  auto r = sync();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->online);
  EXPECT_FALSE(r->changed);
  EXPECT_EQ(r->contacts, (std::vector<qc::Contact>{kBob, kAnn}));
  EXPECT_EQ(fs::last_write_time(dir / "contacts.json"), before);
}

// A refused probe stops after 1 request, a refused push after probe and PUT, and a refused pull
// after probe, PUT and pull. Each answers kSyncRefusedError instead of an offline result.
TEST_F(SyncFixture, RefusalsGiveTheRefusalTextAndKeepTheQueue) {
  struct Case {
    const char* what;
    json script;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"probe 401", {{"method", "GET"}, {"status", 401}}, 1},
      {"probe 403", {{"method", "GET"}, {"status", 403}}, 1},
      {"push 401", {{"method", "PUT"}, {"status", 401}}, 2},
      {"pull 403", {{"method", "GET"}, {"status", 403}, {"times", 2}}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service.reset();
    mark_synced();
    set_local({kAnn}, {qc::PutOp{kAnn}});
    // Scripts a successful probe first so the 403 lands on the pull; the probe's body "ignored"
    // does not make it fail.
    if (std::string(c.what) == "pull 403") {
      service.script({{"method", "GET"}, {"status", 200}, {"body", "ignored"}});
    }
    service.script(c.script);
    auto r = sync();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), qc::kSyncRefusedError);
    EXPECT_EQ(calls().size(), c.requests);
    // When the refusal comes before the PUT is answered the queued op stays; in the pull case it
    // has been sent and its fate is not checked.
    if (c.requests < 3) {
      EXPECT_EQ(data().pending.size(), 1u);
    }
  }
  // A wrong token is refused by the service itself.
  service.reset();
  token = "wrong";
  auto r = sync();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), qc::kSyncRefusedError);
}

// Temporary answers keep the change first in the queue for the next run; others drop it.
TEST_F(SyncFixture, PushAnswersKeepOrDropTheChange) {
  struct Case {
    int status;
    bool kept;
    const char* warning;  // for a dropped change
  };
  // 408, 429, 500 and 503 end the run offline and keep the PutOp first. Redirects, 404, 409 and
  // the unnamed 499 drop it with a warning built from the status and its reason phrase, after
  // which the DELETE and the pull still run.
  const std::vector<Case> cases = {
      {503, true, nullptr},
      {500, true, nullptr},
      {429, true, nullptr},
      {408, true, nullptr},
      {301, false, "contact sync dropped a change: HTTP 301 Moved Permanently"},
      {302, false, "contact sync dropped a change: HTTP 302 Found"},
      {307, false, "contact sync dropped a change: HTTP 307 Temporary Redirect"},
      {308, false, "contact sync dropped a change: HTTP 308 Permanent Redirect"},
      {409, false, "contact sync dropped a change: HTTP 409 Conflict"},
      {404, false, "contact sync dropped a change: HTTP 404 Not Found"},
      {499, false, "contact sync dropped a change: HTTP 499 <unknown status code>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    service.reset();
    mark_synced();
    service.set_contacts(json::array({service_contact(kBob)}));
    set_local({kAnn, kBob}, {qc::PutOp{kAnn}, qc::DeleteOp{kBob.id}});
    json script = {{"method", "PUT"}, {"status", c.status}};
    // Redirects carry a Location on another port, and the expected calls show the run does not
    // follow it.
    if (c.status / 100 == 3) script["headers"] = {{"Location", "http://127.0.0.1:1/elsewhere"}};
    service.script(script);
    LogCapture log;
    auto r = sync();
    ASSERT_TRUE(r.has_value()) << r.error();
    if (c.kept) {
      EXPECT_FALSE(r->online);
      EXPECT_EQ(calls(), (std::vector<std::string>{kList, put(kAnn)}));
      EXPECT_EQ(data().pending, (std::vector<qc::Op>{qc::PutOp{kAnn}, qc::DeleteOp{kBob.id}}));
      EXPECT_TRUE(log.matching({"WARN"}).empty()) << log.all();
      // The next run sends it again.
      auto next = sync();
      ASSERT_TRUE(next.has_value());
      EXPECT_TRUE(next->online);
      EXPECT_TRUE(data().pending.empty());
      // After the retry kAnn is added and kBob deleted, leaving one contact on the service.
      EXPECT_EQ(service.contacts().size(), 1u);
    } else {
      EXPECT_TRUE(r->online);
      EXPECT_EQ(calls(), (std::vector<std::string>{kList, put(kAnn), del(kBob.id), kList}));
      EXPECT_TRUE(data().pending.empty());
      auto warnings = log.matching({"WARN", "quellion_lib::contacts", c.warning});
      EXPECT_EQ(warnings.size(), 1u) << log.all();
    }
  }
}

// A probe that does not succeed changes nothing; a pull that does not succeed comes after the
// queue has drained and the marker was written.
TEST_F(SyncFixture, ProbeAndPullAnswersThatAreNotSuccessAreOffline) {
  struct Case {
    int status;
    bool at_pull;
  };
  // A 500, 404, 429 or 302 on the probe sends only the probe, keeps the pending file's bytes and
  // writes no marker. A 503, 404 or 429 on the pull comes after the queue drained and the marker
  // was written, yet the run still answers offline and unchanged with the local list.
  const std::vector<Case> cases = {{500, false}, {404, false}, {429, false}, {302, false},
                                   {503, true},  {404, true},  {429, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.at_pull ? " at the pull" : " at the probe"));
    service.reset();
    // Removing the marker makes every row a first sync, so a successful probe is followed by the
    // upload PUT of kAnn.
    fs::remove(dir / "contacts.synced.v2");
    set_local({kAnn});
    auto before = read_text(dir / "contacts.pending.json");
    if (c.at_pull) service.script({{"method", "GET"}, {"status", 200}, {"body", "[]"}});
    service.script({{"method", "GET"}, {"status", c.status}, {"body", "{}"}});
    auto r = sync();
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_FALSE(r->online);
    EXPECT_FALSE(r->changed);
    EXPECT_EQ(r->contacts, std::vector<qc::Contact>{kAnn});
    if (c.at_pull) {
      EXPECT_EQ(calls(), (std::vector<std::string>{kList, put(kAnn), kList}));
      EXPECT_TRUE(data().pending.empty());
      EXPECT_EQ(read_text(dir / "contacts.synced.v2"), "1");
    } else {
      EXPECT_EQ(calls(), std::vector<std::string>{kList});
      EXPECT_EQ(read_text(dir / "contacts.pending.json"), before);
      EXPECT_FALSE(fs::exists(dir / "contacts.synced.v2"));
    }
  }
}

TEST_F(SyncFixture, TransportFailuresAreOffline) {
  mark_synced();
  set_local({kAnn}, {qc::PutOp{kAnn}});
  qc::ServiceAccess a = access();
  // A loopback port with nothing listening gives a transport failure, which counts as offline
  // rather than as an error and keeps the queued op.
  a.base_url = "http://127.0.0.1:" + std::to_string(quellion::testing::unused_loopback_port());
  auto f = asio::co_spawn(quellion::rt::io(), qc::run_contact_sync(store, a), asio::use_future);
  ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto r = f.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->online);
  EXPECT_EQ(data().pending.size(), 1u);
}

TEST_F(SyncFixture, UnaddressableIdsAreDroppedWithAWarningAndNeverSent) {
  mark_synced();
  // Slash, question mark and space are percent-encoded in the path, while the ops with ids "",
  // ".." and "." are dropped with one warning each and never sent.
  qc::Contact odd{"a/b?c d", "Odd", "1", true};
  set_local({}, {qc::DeleteOp{""}, qc::DeleteOp{".."}, qc::PutOp{{".", "Dot", "1", true}},
                 qc::PutOp{odd}});
  LogCapture log;
  auto r = sync();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(calls(),
            (std::vector<std::string>{kList, "PUT /v1/desktop/contacts/a%2Fb%3Fc%20d", kList}));
  EXPECT_TRUE(data().pending.empty());
  EXPECT_EQ(
      log.matching({"WARN", "quellion_lib::contacts", "contact sync dropped a change"}).size(), 3u)
      << log.all();
  ASSERT_EQ(service.contacts().size(), 1u);
  EXPECT_EQ(service.contacts()[0]["id"], odd.id);
}

TEST_F(SyncFixture, PullBodiesThatCannotBeReadAreErrors) {
  // These bodies are refused by the reader: non-JSON, an object with contacts but no server_time,
  // a fractional updated_at, and an empty body answered with 204. Each gives kDecodeError and
  // leaves the local list as it was.
  const std::vector<json> bodies = {
      "not json",
      R"({"contacts":[]})",
      R"({"contacts":[{"id":"a","name":"b","number":"c","blf":true,"updated_at":1.5}],"server_time":1})",
      "",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.dump());
    service.reset();
    mark_synced();
    set_local({kAnn});
    service.script({{"method", "GET"}, {"status", 200}, {"body", "[]"}});  // probe
    json pull = {
        {"method", "GET"}, {"status", body.get<std::string>().empty() ? 204 : 200}, {"body", body}};
    service.script(pull);
    auto r = sync();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), qc::kDecodeError);
    EXPECT_EQ(data().contacts, std::vector<qc::Contact>{kAnn});
  }
}

TEST_F(SyncFixture, ChunkedArrayFormIsAccepted) {
  mark_synced();
  set_local({});
  // A probe, then a chunked pull in array form: a list of [id, name, number, blf, updated_at] rows
  // followed by the server time.
  service.script({{"method", "GET"}, {"status", 200}, {"body", "[]"}});
  service.script(
      {{"method", "GET"},
       {"status", 200},
       {"chunked", true},
       {"body",
        R"([[["bbbbbbbb-0002","Bob","202",false,5],["aaaaaaaa-0001","Ann","201",true,6]],7])"}});
  auto r = sync();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->changed);
  // The expected order differs from the order of the rows in the body.
  EXPECT_EQ(r->contacts, (std::vector<qc::Contact>{kAnn, kBob}));
}

// A change saved while the previous change of the same contact is on its way is sent too.
TEST_F(SyncFixture, AChangeSavedWhileItsPredecessorIsInFlightIsNotLost) {
  mark_synced();
  set_local({kAnn}, {qc::PutOp{kAnn}});
  // hold keeps the first PUT unanswered until release, so the save below lands while that op is
  // being sent.
  service.script({{"method", "PUT"}, {"hold", "first-put"}});
  auto running = start();
  ASSERT_TRUE(service.wait_for_requests("PUT", "/v1/desktop/contacts/" + kAnn.id));
  ASSERT_TRUE(qc::save_contact(*store, kAnn.id, "Ann Two", "209", true).has_value());
  service.release("first-put");
  ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto r = running.get();
  ASSERT_TRUE(r.has_value()) << r.error();
  // The newer PutOp queued during the first PUT goes out as a second PUT, so the service ends with
  // the saved name.
  EXPECT_EQ(calls(), (std::vector<std::string>{kList, put(kAnn), put(kAnn), kList}));
  EXPECT_TRUE(data().pending.empty());
  ASSERT_EQ(service.contacts().size(), 1u);
  EXPECT_EQ(service.contacts()[0]["name"], "Ann Two");
  EXPECT_EQ(r->contacts, (std::vector<qc::Contact>{{kAnn.id, "Ann Two", "209", true}}));
}

TEST_F(SyncFixture, ADeleteWhileThePutIsInFlightIsSentAndNotUndoneByThePull) {
  mark_synced();
  set_local({kAnn}, {qc::PutOp{kAnn}});
  // The delete queued while the PUT is held is sent before the pull, so the pull has nothing to
  // bring back.
  service.script({{"method", "PUT"}, {"hold", "put"}});
  auto running = start();
  ASSERT_TRUE(service.wait_for_requests("PUT", "/v1/desktop/contacts/" + kAnn.id));
  qc::delete_contact(*store, kAnn.id);
  service.release("put");
  ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto r = running.get();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(calls(), (std::vector<std::string>{kList, put(kAnn), del(kAnn.id), kList}));
  EXPECT_TRUE(r->contacts.empty());
  EXPECT_TRUE(service.contacts().empty());
}

TEST_F(SyncFixture, ASaveDuringThePullKeepsTheLocalList) {
  mark_synced();
  service.set_contacts(json::array({service_contact(kBob)}));
  set_local({kAnn});
  service.script({{"method", "GET"}, {"status", 200}, {"body", "[]"}});  // probe
  service.script({{"method", "GET"}, {"hold", "pull"}});
  auto running = start();
  // The second GET is the pull, so waiting for two GETs makes the save happen while the pull is
  // held.
  ASSERT_TRUE(service.wait_for_requests("GET", "/v1/desktop/contacts", 2));
  ASSERT_TRUE(qc::save_contact(*store, "cccccccc-0003", "Carl", "203", true).has_value());
  service.release("pull");
  ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto r = running.get();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(r->online);
  // Because an op is queued when the pull answers, the local list of kAnn and the new contact is
  // kept, changed is false, and the op waits for the next run.
  EXPECT_FALSE(r->changed);
  EXPECT_EQ(r->contacts.size(), 2u);
  EXPECT_EQ(data().pending.size(), 1u);
}

TEST_F(SyncFixture, RunsStartedTogetherRunOneAfterTheOther) {
  mark_synced();
  set_local({});
  // The first run's probe is held, so that run keeps the lock.
  service.script({{"method", "GET"}, {"hold", "first"}});
  auto first = start();
  ASSERT_TRUE(service.wait_for_requests("GET", "/v1/desktop/contacts"));
  auto second = start();
  // The second run waits for the lock: no request of its own while the first is held.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(calls().size(), 1u);
  service.release("first");
  ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(second.get().has_value());
  // Two probes and two pulls, since nothing is queued.
  EXPECT_EQ(calls().size(), 4u);
}

// Runs started together on the runtime's worker threads hand the lock over from one thread to
// another: every one of them ends. Without a token a run holds the lock only for a moment, so the
// hand-overs come thick and fast; with one, each run probes and pulls.
TEST_F(SyncFixture, RunsStartedSeveralAtATimeAllEnd) {
  mark_synced();
  service.set_contacts(json::array({service_contact(kAnn)}));
  set_local({kAnn});
  struct Case {
    const char* what;
    bool with_token;
    int rounds;
  };
  const Case cases[] = {{"offline at once", false, 5000}, {"against the service", true, 30}};
  constexpr int kAtOnce = 3;
  for (const auto& c : cases) {
    // Set before the rounds, because access() copies the token into each run as it starts.
    token = c.with_token ? std::optional<std::string>(service.token()) : std::nullopt;
    const auto before = calls().size();
    for (int round = 0; round < c.rounds; ++round) {
      std::vector<std::future<Outcome>> runs;
      for (int i = 0; i < kAtOnce; ++i) runs.push_back(start());
      for (auto& run : runs) {
        ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready)
            << c.what << ", round " << round;
        auto r = run.get();
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(r->online, c.with_token) << c.what;
      }
    }
    // Online, each run probes and pulls, so 30 rounds of 3 runs send 180 requests; offline, none
    // are sent.
    EXPECT_EQ(calls().size() - before, std::size_t(c.with_token ? c.rounds * kAtOnce * 2 : 0))
        << c.what;
  }
}

}  // namespace
