// The fair asynchronous lock under contention from several threads at once.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/async_lock.h"

namespace asio = boost::asio;
using quellion::rt::AsyncLock;

namespace {

// An io_context run by its own threads, stopped and joined when the test ends (also when it
// fails, so a hung round does not hang the whole suite).
struct Pool {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;
  explicit Pool(int n) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Pool() {
    io.stop();
    for (auto& t : threads) t.join();
  }
};

struct Shared {
  std::shared_ptr<AsyncLock> lock = AsyncLock::create();
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  std::atomic<long> rounds{0};
};

asio::awaitable<void> take_many(std::shared_ptr<Shared> shared, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto guard = co_await shared->lock->lock();
    if (shared->holders.fetch_add(1) != 0) shared->overlaps.fetch_add(1);
    // Every other round holds the lock across a suspension, so the next holder is handed the
    // lock from another thread than the one it waits on.
    if (i % 2 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    shared->holders.fetch_sub(1);
    guard.release();
    shared->rounds.fetch_add(1);
  }
}

// Many coroutines take the lock over and over on several threads: every round ends, and the lock
// never has two holders.
TEST(AsyncLock, ManyCoroutinesOnSeveralThreadsNeverShareItAndAllFinish) {
  constexpr int kThreads = 6;
  constexpr int kCoroutines = 16;
  constexpr int kRounds = 20000;
  auto shared = std::make_shared<Shared>();
  Pool pool(kThreads);
  std::vector<std::future<void>> done;
  for (int i = 0; i < kCoroutines; ++i)
    done.push_back(asio::co_spawn(pool.io, take_many(shared, kRounds), asio::use_future));
  // Generous for a loaded machine and a sanitizer build; a lost hand-over never ends at all.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  for (auto& d : done) {
    ASSERT_EQ(d.wait_until(deadline), std::future_status::ready)
        << "rounds done: " << shared->rounds.load() << " of " << kCoroutines * kRounds;
    d.get();
  }
  EXPECT_EQ(shared->rounds.load(), long{kCoroutines} * kRounds);
  EXPECT_EQ(shared->overlaps.load(), 0);
  EXPECT_TRUE(shared->lock->try_lock().has_value()) << "free again after the last holder";
}

// Waiters are admitted in the order they began to wait, and try_lock never jumps the queue.
TEST(AsyncLock, WaitersAreAdmittedInArrivalOrder) {
  Pool pool(1);
  auto lock = AsyncLock::create();
  auto first = lock->try_lock();
  ASSERT_TRUE(first.has_value());
  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::future<void>> done;
  auto waiter = [](std::shared_ptr<AsyncLock> lock, int id, std::mutex& m,
                   std::vector<int>& order) -> asio::awaitable<void> {
    auto guard = co_await lock->lock();
    std::lock_guard g(m);
    order.push_back(id);
  };
  for (int id = 0; id < 5; ++id) {
    done.push_back(asio::co_spawn(pool.io, waiter(lock, id, order_mutex, order), asio::use_future));
    // Each waiter is queued before the next one starts.
    std::promise<void> queued;
    asio::post(pool.io, [&queued] { queued.set_value(); });
    queued.get_future().wait();
  }
  EXPECT_FALSE(lock->try_lock().has_value());
  first->release();
  for (auto& d : done) ASSERT_EQ(d.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

}  // namespace
