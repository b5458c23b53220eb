#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <memory>

#include "lib/runtime.h"

namespace asio = boost::asio;

namespace {

// The function handed to the blocking pool owns what it captured exactly once: g++ 12 released
// the captures of a capturing coroutine lambda twice, freeing a request still in use.
TEST(RunBlocking, CapturesAreReleasedExactlyOnce) {
  auto owned = std::make_shared<int>(7);
  std::weak_ptr<int> watch = owned;
  auto task = [](std::shared_ptr<int> p) -> asio::awaitable<long> {
    auto fn = [p] { return static_cast<long>(*p); };
    long value = co_await quellion::rt::run_blocking(std::move(fn));
    co_return value + p.use_count();
  };
  auto f = asio::co_spawn(quellion::rt::io(), task(owned), asio::use_future);
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), 7 + 2);  // the task's copy and ours
  EXPECT_EQ(owned.use_count(), 1);
  owned.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
