// The command table and the dispatcher, headless: name matching, where each command runs, one
// reply per call, exceptions turned into the error text, and the table's commands against a
// fake shell and real stores in a temporary folder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/commands/dispatcher.h"
#include "build_config.h"
#include "support/command_call.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using quellion::Invocation;
using quellion::Json;
using quellion::OrderedJson;
using quellion::RawBody;
using quellion::Reply;
using quellion::app::AppState;
using quellion::app::Command;
using quellion::app::command_table;
using quellion::app::CommandContext;
using quellion::app::dispatch_command;
using quellion::app::match_command;
using quellion::app::RunsOn;
using quellion::testing::call_command;
using quellion::testing::read_text;
using quellion::testing::TempDir;
using quellion::testing::write_text;

namespace {

// The length-9 view holds app_info followed by a NUL byte, so matching must compare the whole view
// length rather than stop at a terminator.
TEST(Dispatcher, MatchesOnlyExactNames) {
  // Every name in the table matches itself.
  for (const auto& c : command_table()) {
    EXPECT_EQ(match_command(c.name, command_table()), &c) << c.name;
  }
  const char* unmatched[] = {
      "App_info", "app_info ", " app_info",  "app_inf", "app_",
      "",         "Store_get", "store_get ", "store",   "a_very_long_command_name_here"};
  for (const char* name : unmatched) {
    EXPECT_EQ(match_command(name, command_table()), nullptr) << name;
  }
  EXPECT_EQ(match_command(std::string_view("app_info\0", 9), command_table()), nullptr);
}

// The table holds exactly these nineteen commands, and each command fills only the body for its
// RunsOn kind: main_body for main-thread commands, task_body for task commands.
TEST(Dispatcher, TheTableIsTheWholeSurfaceAndSaysWhereEachCommandRuns) {
  const std::vector<std::pair<std::string, RunsOn>> expected = {
      {"app_info", RunsOn::main_thread},
      {"store_get", RunsOn::main_thread},
      {"store_set", RunsOn::main_thread},
      {"sip_password_get", RunsOn::main_thread},
      {"sip_password_set", RunsOn::main_thread},
      {"network_config", RunsOn::task},
      {"show_window", RunsOn::main_thread},
      {"set_tray_status", RunsOn::main_thread},
      {"open_support", RunsOn::main_thread},
      {"recordings_folder", RunsOn::main_thread},
      {"open_recordings", RunsOn::main_thread},
      {"save_recording", RunsOn::main_thread},
      {"contacts_list", RunsOn::main_thread},
      {"contacts_save", RunsOn::main_thread},
      {"contacts_delete", RunsOn::main_thread},
      {"contacts_sync", RunsOn::task},
      {"sms_request", RunsOn::task},
      {"check_update", RunsOn::task},
      {"install_update", RunsOn::task},
  };
  ASSERT_EQ(command_table().size(), expected.size());
  for (const auto& [name, runs_on] : expected) {
    const Command* c = match_command(name, command_table());
    ASSERT_NE(c, nullptr) << name;
    EXPECT_EQ(c->runs_on, runs_on) << name;
    EXPECT_EQ(c->main_body != nullptr, runs_on == RunsOn::main_thread) << name;
    EXPECT_EQ(c->task_body != nullptr, runs_on == RunsOn::task) << name;
  }
}

// Bodies of a test table, one per way a command can end.
Reply main_ok(const CommandContext&, const Invocation&) {
  return Json("ok");
}
Reply main_fails(const CommandContext&, const Invocation&) {
  return std::unexpected(std::string("no luck"));
}
Reply main_throws(const CommandContext&, const Invocation&) {
  throw std::runtime_error("main boom");
}
Reply main_throws_other(const CommandContext&, const Invocation&) {
  // Throwing a value that is not an exception exercises the dispatcher's catch-all, which answers
  // with the fixed text "the command failed".
  throw 42;
}
boost::asio::awaitable<Reply> task_ok(const CommandContext&, const Invocation& inv) {
  co_return Json(inv.name());
}
boost::asio::awaitable<Reply> task_throws(const CommandContext&, const Invocation&) {
  // The co_return below makes this function a coroutine, so the exception is raised while the body
  // runs under the dispatcher, not when the task is created.
  throw std::runtime_error("task boom");
  co_return Json(nullptr);
}
boost::asio::awaitable<Reply> task_throws_other(const CommandContext&, const Invocation&) {
  throw 42;
  co_return Json(nullptr);
}

// Each entry fills exactly one body pointer, matching its RunsOn kind, as the real table does.
constexpr Command kTestTable[] = {
    {"main_ok_", RunsOn::main_thread, &main_ok, nullptr},
    {"main_fails", RunsOn::main_thread, &main_fails, nullptr},
    {"main_throws", RunsOn::main_thread, &main_throws, nullptr},
    {"main_throws_int", RunsOn::main_thread, &main_throws_other, nullptr},
    {"task_ok_", RunsOn::task, nullptr, &task_ok},
    {"task_throws", RunsOn::task, nullptr, &task_throws},
    {"task_throws_int", RunsOn::task, nullptr, &task_throws_other},
};

// A main-thread command must be answered before dispatch_command returns, while a task command may
// be answered later. Either way exactly one reply arrives, and an exception becomes its what()
// text or, for a non-exception, "the command failed".
TEST(Dispatcher, EveryCallIsAnsweredExactlyOnceAndExceptionsBecomeTheErrorText) {
  struct Case {
    const char* name;
    bool answered_before_return;
    Reply reply;
  };
  const Case cases[] = {
      {"main_ok_", true, Json("ok")},
      {"main_fails", true, std::unexpected(std::string("no luck"))},
      {"main_throws", true, std::unexpected(std::string("main boom"))},
      {"main_throws_int", true, std::unexpected(std::string("the command failed"))},
      {"task_ok_", false, Json("task_ok_")},
      {"task_throws", false, std::unexpected(std::string("task boom"))},
      {"task_throws_int", false, std::unexpected(std::string("the command failed"))},
  };
  CommandContext ctx;
  for (const auto& c : cases) {
    // The counter is shared with the callback so a second reply would show up; only the first
    // reply fulfils the promise, because a second set_value on a std::promise throws.
    auto replies = std::make_shared<std::atomic<int>>(0);
    auto first = std::make_shared<std::promise<Reply>>();
    auto answered = first->get_future();
    Invocation inv(c.name, Json::object(), {}, "main", [replies, first](Reply r) {
      if (replies->fetch_add(1) == 0) first->set_value(std::move(r));
    });
    // A true result means the name matched and the dispatcher took the call.
    ASSERT_TRUE(dispatch_command(ctx, std::move(inv), kTestTable)) << c.name;
    if (c.answered_before_return) {
      EXPECT_EQ(replies->load(), 1) << c.name;
    }
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(30)), std::future_status::ready) << c.name;
    EXPECT_EQ(answered.get(), c.reply) << c.name;
    EXPECT_EQ(replies->load(), 1) << c.name;
  }
}

// An unmatched name makes dispatch_command return false and leaves the invocation unanswered, with
// its callback never run.
TEST(Dispatcher, AnUnknownNameIsLeftUnansweredForTheFramework) {
  int replies = 0;
  Invocation inv("no_such_command", Json::object(), {}, "main", [&](Reply) { ++replies; });
  EXPECT_FALSE(dispatch_command(CommandContext{}, std::move(inv), kTestTable));
  EXPECT_FALSE(inv.answered()) << "the framework still owns the call and answers it";
  EXPECT_EQ(replies, 0);
}

// A shell that records what the commands asked of it.
struct FakeShell : quellion::app::Shell {
  int shown = 0;
  std::vector<std::string> tooltips, urls;
  std::vector<fs::path> folders;
  bool can_open = true;
  void show_main_window() override { ++shown; }
  void set_tray_tooltip(std::string_view text) override { tooltips.emplace_back(text); }
  bool open_url(std::string_view url) override {
    urls.emplace_back(url);
    return can_open;
  }
  bool open_folder(const fs::path& folder) override {
    folders.push_back(folder);
    return can_open;
  }
  void restart_for_update() override {}
};

// Each test gets its own data and documents folders. The state points at the data folder, and the
// context reaches the state and the documents folder through lambdas that a test can replace.
struct Commands : ::testing::Test {
  TempDir data, docs;
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  CommandContext ctx;

  Commands() {
    state->data_dir = data.path();
    ctx.app_state = [s = state] { return s; };
    ctx.shell = shell;
    ctx.documents_dir = [d = docs.path()]() -> std::expected<fs::path, std::string> { return d; };
  }
  // Sends a name with a JSON or raw body and optional headers through the test helper and returns
  // the reply.
  Reply call(std::string name, std::variant<OrderedJson, RawBody> body = OrderedJson::object(),
             std::map<std::string, std::string> headers = {}) {
    return call_command(ctx, std::move(name), std::move(body), std::move(headers));
  }
};

// When app_state yields null, each listed command answers state_not_managed_error with its own
// name before reading its arguments, and nothing is written to the data folder.
TEST_F(Commands, WithoutTheSharedStateTheStateCommandsAnswerTheStateError) {
  ctx.app_state = [] { return std::shared_ptr<AppState>(); };
  for (const char* name : {"store_get", "store_set", "contacts_list", "contacts_save",
                           "contacts_delete", "network_config", "contacts_sync", "sms_request"}) {
    // Even with bad arguments, the state is looked up first.
    auto r = call(name, Json::object());
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error(), quellion::state_not_managed_error(name));
  }
  EXPECT_TRUE(fs::is_empty(data.path()));
}

// store_set needs both name and value, and a missing member is named in backticks in the error. A
// null value is stored as the text null. store_get answers null for a known store with no file and
// an error for an unknown name.
TEST_F(Commands, StoresReadTheirArgumentsAndAnswer) {
  auto missing = call("store_set", Json{{"name", "calls"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("`value`"), std::string::npos) << missing.error();
  EXPECT_FALSE(fs::exists(data / "calls.json")) << "an argument error writes nothing";

  EXPECT_EQ(call("store_set", Json{{"name", "calls"}, {"value", nullptr}}), Json(nullptr));
  EXPECT_EQ(read_text(data / "calls.json"), "null");
  EXPECT_EQ(call("store_set", Json{{"name", "calls"}, {"value", {1, 2}}}), Json(nullptr));
  EXPECT_EQ(call("store_get", Json{{"name", "calls"}}), (Json{1, 2}));
  EXPECT_EQ(call("store_get", Json{{"name", "account"}}), Json(nullptr));
  EXPECT_EQ(call("store_get", Json{{"name", "nope"}}),
            Reply(std::unexpected(std::string("unknown store nope"))));

  // A damaged document is moved aside before the write, next to an earlier kept copy: the reply
  // names the file it went to.
  write_text(data / "calls.json", "[1,");
  write_text(data / "calls.json.bad", "earlier");
  // calls.json.bad is already taken, so the damaged text goes to calls.json.bad.2 and the earlier
  // copy is left alone.
  EXPECT_EQ(call("store_set", Json{{"name", "calls"}, {"value", Json::array()}}),
            (Json{{"kept_as", "calls.json.bad.2"}}));
  EXPECT_EQ(read_text(data / "calls.json.bad"), "earlier");
  EXPECT_EQ(read_text(data / "calls.json.bad.2"), "[1,");
}

// The tooltip is the product name, a colon and the status, and a non-string status is refused
// without adding a tooltip. open_support passes the support URL each time and answers an error
// when the shell cannot open it, though the URL is still recorded.
TEST_F(Commands, ShellCommandsReachTheShell) {
  EXPECT_EQ(call("show_window"), Json(nullptr));
  EXPECT_EQ(shell->shown, 1);

  EXPECT_EQ(call("set_tray_status", Json{{"status", "Registered"}}), Json(nullptr));
  EXPECT_FALSE(call("set_tray_status", Json{{"status", 3}}).has_value());
  EXPECT_EQ(shell->tooltips,
            std::vector<std::string>{std::string(quellion::build::kProductName) + ": Registered"});

  EXPECT_EQ(call("open_support"), Json(nullptr));
  shell->can_open = false;
  EXPECT_EQ(call("open_support"), Reply(std::unexpected(std::string("Cannot start xdg-open"))));
  EXPECT_EQ(shell->urls, std::vector<std::string>(2, quellion::build::kSupportUrl));

  auto info = call("app_info");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(*info, (Json{{"product_name", quellion::build::kProductName},
                         {"support_url", quellion::build::kSupportUrl},
                         {"version", quellion::build::kVersion}}));
}

// What the bridge sends for each reply, byte for byte: objects keep the order each reply
// documents, not the ascending key order of a sorted map.
TEST_F(Commands, RepliesReachThePageWithTheirMembersInTheDocumentedOrder) {
  namespace qs = quellion::service;
  // The state gets a contact store and an unprovisioned provisioning object, and
  // start_contact_sync is replaced with a no-op, so any sync the commands start does nothing.
  state->contact_store = quellion::contacts::load_contact_store(data.path());
  state->provisioning = std::make_shared<qs::Provisioning>(data / "account.json", nullptr);
  ctx.start_contact_sync = [](quellion::contacts::SyncContext) {};
  const std::string app_info = std::string(R"({"product_name":")") + quellion::build::kProductName +
                               R"(","support_url":")" + quellion::build::kSupportUrl +
                               R"(","version":")" + quellion::build::kVersion + R"("})";
  EXPECT_EQ(quellion::reply_text(call("app_info")), app_info);

  auto saved = call("contacts_save", Json{{"name", "Zed"}, {"number", "201"}, {"blf", true}});
  ASSERT_TRUE(saved.has_value()) << saved.error();
  // contacts_save generates the id, so the expected texts are built around it.
  const std::string id = (*saved)["id"];
  const std::string zed = R"({"id":")" + id + R"(","name":"Zed","number":"201","blf":true})";
  EXPECT_EQ(quellion::reply_text(saved), zed);
  EXPECT_EQ(quellion::reply_text(call("contacts_list")), "[" + zed + "]");
  // Not provisioned: the offline result, without a request.
  EXPECT_EQ(quellion::reply_text(call("contacts_sync")),
            R"({"contacts":[)" + zed + R"(],"online":false,"changed":false})");

  state->provisioning->set_provisioned(
      qs::NetworkProfile{qs::NetworkMode::direct,
                         "pbx.example",
                         "wss://pbx.example/ws",
                         {qs::IceServer{{"turn:t.example:3478"}, "u", "c"}},
                         std::nullopt,
                         true},
      "token");
  // The reply gives the mode as a string and lists, after the profile's ICE server, a second entry
  // that holds only a urls member.
  EXPECT_EQ(quellion::reply_text(call("network_config")),
            R"({"mode":"direct","sip_domain":"pbx.example","wss_url":"wss://pbx.example/ws",)"
            R"("ice_servers":[{"urls":["turn:t.example:3478"],"username":"u","credential":"c"},)"
            R"({"urls":["stun:stun.l.google.com:19302"]}],"relay_only":true})");

  // An error is a JSON string.
  EXPECT_EQ(quellion::reply_text(call("store_get", Json{{"name", "x\"y"}})),
            R"("unknown store x\"y")");
}

// Absent, null, empty and blank dir values all open the same default folder, which exists
// afterwards, and recordings_folder reports that same path.
TEST_F(Commands, RecordingsFolderAbsentNullOrEmptyOpensTheDefault) {
  const Json no_dir[] = {Json::object(), Json{{"dir", nullptr}}, Json{{"dir", ""}},
                         Json{{"dir", "  "}}};
  for (const auto& args : no_dir) EXPECT_EQ(call("open_recordings", args), Json(nullptr));
  ASSERT_EQ(shell->folders.size(), std::size(no_dir));
  for (const auto& f : shell->folders) EXPECT_EQ(f, shell->folders.front());
  EXPECT_TRUE(fs::is_directory(shell->folders.front()));
  EXPECT_EQ(call("recordings_folder"), Json(shell->folders.front().string()));

  shell->can_open = false;
  EXPECT_EQ(call("open_recordings"), Reply(std::unexpected(std::string("Cannot start xdg-open"))));
}

// A JSON body is refused. Raw bytes are written under the x-dir folder with the x-file-name name,
// creating the calls folder, which did not exist before, and the reply is the full path.
TEST_F(Commands, RecordingsAreSavedFromRawBytesOnly) {
  EXPECT_EQ(call("save_recording", Json::object()),
            Reply(std::unexpected(std::string("recording must be sent as binary"))));
  auto saved = call("save_recording", RawBody{"RIFF"},
                    {{"x-file-name", "call.wav"}, {"x-dir", (docs / "calls").string()}});
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(*saved, Json((docs / "calls" / "call.wav").string()));
  EXPECT_EQ(read_text(docs / "calls" / "call.wav"), "RIFF");
}

}  // namespace
