#include "lib/runtime.h"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/log.h"

namespace quellion::rt {
namespace {

struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> workers;
  Runtime() {
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    for (unsigned i = 0; i < n; ++i) workers.emplace_back([this] { io.run(); });
  }
};

// Set once each part exists, so that shutdown() stops only what was started (and starts nothing).
std::atomic<Runtime*> started_runtime{nullptr};
std::atomic<asio::thread_pool*> started_blocking_pool{nullptr};
std::atomic<asio::thread_pool*> started_main_stand_in{nullptr};

// Notes in `started` what a function-local static was just made of.
template <class T>
T* recorded(std::atomic<T*>& started, T* created) {
  started.store(created);
  return created;
}

Runtime& runtime() {
  // Never destroyed: a stopped runtime only stops running tasks, whose handlers stay queued.
  static auto* r = recorded(started_runtime, new Runtime());
  return *r;
}

struct Stoppers {
  std::mutex mutex;
  std::vector<std::function<void()>> stop;  // in the order of registration
  bool shut_down = false;
};

Stoppers& stoppers() {
  static auto* s = new Stoppers();
  return *s;
}

struct MainPoster {
  std::mutex mutex;
  std::function<void(std::function<void()>)> poster;
};

MainPoster& main_poster() {
  static auto* p = new MainPoster();
  return *p;
}

// Headless: one thread stands in for the main thread, so order is kept.
asio::thread_pool& main_stand_in() {
  static auto* pool = recorded(started_main_stand_in, new asio::thread_pool(1));
  return *pool;
}

// Stops a pool and waits for its threads, unless this thread is one of them.
void stop_and_join(asio::thread_pool* pool) {
  if (!pool) return;
  pool->stop();
  if (!pool->get_executor().running_in_this_thread()) pool->join();
}

}  // namespace

asio::io_context& io() {
  return runtime().io;
}

void shutdown() {
  std::vector<std::function<void()>> stop;
  {
    std::lock_guard lock(stoppers().mutex);
    if (stoppers().shut_down) return;
    stoppers().shut_down = true;
    stop.swap(stoppers().stop);
  }
  // The workers first: they are what starts work on the other threads.
  if (Runtime* r = started_runtime.load()) {
    r->io.stop();
    for (auto& w : r->workers) {
      if (w.joinable() && w.get_id() != std::this_thread::get_id()) w.join();
    }
  }
  if (asio::thread_pool* pool = started_blocking_pool.load()) pool->stop();
  for (auto it = stop.rbegin(); it != stop.rend(); ++it) (*it)();
  stop_and_join(started_main_stand_in.load());
}

void at_shutdown(std::function<void()> stop) {
  bool now = false;
  {
    std::lock_guard lock(stoppers().mutex);
    if (stoppers().shut_down)
      now = true;
    else
      stoppers().stop.push_back(stop);
  }
  // Registered after the runtime has stopped: stopped at once, as shutdown() would have.
  if (now) stop();
}

asio::thread_pool& blocking_pool() {
  static auto* pool = recorded(started_blocking_pool, new asio::thread_pool(4));
  return *pool;
}

void set_main_poster(std::function<void(std::function<void()>)> poster) {
  std::lock_guard lock(main_poster().mutex);
  main_poster().poster = std::move(poster);
}

void post_to_main(std::function<void()> fn) {
  {
    // Posted under the lock, so once set_main_poster() has replaced a poster no thread still
    // posts through the old one (it may reach a Qt application that is being destroyed).
    std::lock_guard lock(main_poster().mutex);
    if (main_poster().poster) {
      main_poster().poster(std::move(fn));
      return;
    }
  }
  asio::post(main_stand_in(), std::move(fn));
}

void spawn(asio::awaitable<void> task, const char* what) {
  asio::co_spawn(io(), std::move(task), [what](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::warn("quellion_lib", "{} failed: {}", what, ex.what());
    } catch (...) {
      log::warn("quellion_lib", "{} failed", what);
    }
  });
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace quellion::rt
