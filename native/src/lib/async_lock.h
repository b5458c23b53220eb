// A fair (first come, first served) asynchronous mutex for coroutines on the runtime.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace quellion::rt {

class AsyncLock : public std::enable_shared_from_this<AsyncLock> {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<AsyncLock> lock) : lock_(std::move(lock)) {}
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& o) noexcept {
      release();
      lock_ = std::move(o.lock_);
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (auto l = std::move(lock_)) l->unlock();
    }

   private:
    std::shared_ptr<AsyncLock> lock_;
  };

  static std::shared_ptr<AsyncLock> create() { return std::shared_ptr<AsyncLock>(new AsyncLock()); }

  // Waits for the lock in arrival order.
  boost::asio::awaitable<Guard> lock();
  // Takes the lock only when it is free at once.
  std::optional<Guard> try_lock();

 private:
  AsyncLock() = default;
  // The hand-over meets the waiter on another thread: unlock() may send while lock() is only
  // starting to receive, so the channel must be the one that locks its own state.
  using Waiter = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  void unlock();

  std::mutex mutex_;
  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace quellion::rt
