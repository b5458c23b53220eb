/*
 * lock takes a free lock at once, or queues a one-slot channel and waits on it; unlock hands the
 * lock to the front waiter while held_ stays true, so a try_lock in between cannot take it.
 */
#include "lib/async_lock.h"

#include <boost/asio/this_coro.hpp>

namespace quellion::rt {

boost::asio::awaitable<AsyncLock::Guard> AsyncLock::lock() {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard g(mutex_);
    if (!held_) {
      held_ = true;
      co_return Guard(shared_from_this());
    }
    // One slot lets unlock's try_send succeed even before this coroutine starts to receive.
    waiter = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor, 1);
    waiters_.push_back(waiter);
  }
  // Ownership is handed over directly by unlock(), so nobody can overtake a waiter.
  co_await waiter->async_receive(boost::asio::use_awaitable);
  co_return Guard(shared_from_this());
}

std::optional<AsyncLock::Guard> AsyncLock::try_lock() {
  std::lock_guard g(mutex_);
  if (held_) return std::nullopt;
  held_ = true;
  return Guard(shared_from_this());
}

void AsyncLock::unlock() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard g(mutex_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    next = waiters_.front();
    waiters_.pop_front();
  }
  // Sent after the mutex is released; held_ stays true because ownership passes straight to the
  // waiter.
  next->try_send(boost::system::error_code{});
}

}  // namespace quellion::rt
