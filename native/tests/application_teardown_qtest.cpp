// The program's tasks outlive its application (at the end of the program and at an update's
// restart): what they hold of it must stay safe once it is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "context/app_context.h"
#include "context/page_assets.h"
#include "framework/application.h"
#include "lib/runtime.h"

namespace fw = quellion::framework;
namespace rt = quellion::rt;

namespace {

std::unique_ptr<fw::App> build_app() {
  static int argc = 1;
  static char arg0[] = "application_teardown_qtest";
  static char* argv[] = {arg0, nullptr};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);  // no display needed for what is tested here
  fw::Builder builder;
  auto app = builder.build(
      argc, argv, quellion::context::build_app_context(quellion::context::make_page_assets()));
  if (!app) throw std::runtime_error(app.error());
  return std::move(*app);
}

void wait_until(const std::atomic<long>& counter, long at_least) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (counter.load() < at_least && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_GE(counter.load(), at_least);
}

}  // namespace

// Threads stand for pool threads that go on sending events and handing work to the main thread
// while, and after, the application is destroyed; nothing reaches it once it has gone.
TEST(AppTeardown, EventsAndMainThreadWorkAfterTheApplicationAreDropped) {
  auto app = build_app();
  std::shared_ptr<quellion::EventSink> sink = app->event_sink();
  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  std::vector<std::thread> tasks;
  for (int i = 0; i < 4; ++i) {
    tasks.emplace_back([&, i] {
      while (!stop.load()) {
        sink->emit("contacts-changed", nlohmann::json::array({i, "x"}));
        rt::post_to_main([] {});
        ++sent;
      }
    });
  }
  wait_until(sent, 1000);
  app.reset();
  long at_teardown = sent.load();
  wait_until(sent, at_teardown + 1000);
  stop = true;
  for (auto& t : tasks) t.join();
}

// After the runtime is stopped no task is resumed, so none can run during the teardown that
// follows.
TEST(AppTeardown, AStoppedRuntimeRunsNoTaskAnyMore) {
  std::atomic<long> steps{0};
  std::atomic<bool> stop{false};
  auto task = [](std::atomic<long>& steps,
                 std::atomic<bool>& stop) -> boost::asio::awaitable<void> {
    while (!stop.load()) {
      ++steps;
      co_await rt::sleep_for(std::chrono::milliseconds(1));
    }
  };
  for (int i = 0; i < 4; ++i) rt::spawn(task(steps, stop), "test task");
  wait_until(steps, 100);
  rt::shutdown();
  long at_stop = steps.load();
  // Time for several more steps of every task, had they still been scheduled.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(steps.load(), at_stop);
  stop = true;
}
