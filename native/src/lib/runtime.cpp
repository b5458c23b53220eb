#include "lib/runtime.h"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/log.h"

namespace quellion::rt {
namespace {

struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::mutex workers_mutex;
  std::vector<std::thread> workers;
  Runtime() {
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    for (unsigned i = 0; i < n; ++i) workers.emplace_back([this] { io.run(); });
  }
};

Runtime& runtime() {
  static auto* r = new Runtime();  // never destroyed: a stopped runtime only stops running tasks
  return *r;
}

struct MainPoster {
  std::mutex mutex;
  std::function<void(std::function<void()>)> poster;
};

MainPoster& main_poster() {
  static auto* p = new MainPoster();
  return *p;
}

}  // namespace

asio::io_context& io() {
  return runtime().io;
}

void shutdown() {
  auto& r = runtime();
  r.io.stop();
  blocking_pool().stop();
  std::lock_guard lock(r.workers_mutex);
  for (auto& w : r.workers) {
    if (w.joinable() && w.get_id() != std::this_thread::get_id()) w.join();
  }
}

asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(4);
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
  // Headless: one strand stands in for the main thread, so order is kept.
  static auto* fallback = new asio::thread_pool(1);
  asio::post(*fallback, std::move(fn));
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
