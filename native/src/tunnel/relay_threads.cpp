#include "tunnel/relay_threads.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/log.h"
#include "lib/runtime.h"

namespace quellion::tunnel {

namespace asio = boost::asio;

namespace {

struct RelayThread {
  // One thread per context: no locking inside it.
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread;
};

class RelayThreads {
 public:
  RelayThreads() {
    const unsigned n = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
    for (unsigned i = 0; i < n; ++i) {
      auto t = std::make_unique<RelayThread>();
      t->thread = std::thread([io = &t->io] {
        for (;;) {
          try {
            io->run();
            return;
          } catch (const std::exception& e) {
            // Relays catch their own failures; this is a last guard, the thread must go on.
            log::warn("quellion_lib::tunnel", "relay thread: {}", e.what());
          }
        }
      });
      threads_.push_back(std::move(t));
    }
  }

  asio::any_io_executor next() {
    std::lock_guard lock(mutex_);
    if (threads_.empty()) return stopped_.get_executor();
    auto i = next_.fetch_add(1, std::memory_order_relaxed) % threads_.size();
    return threads_[i]->io.get_executor();
  }

  // Ends every relay. Runs after the runtime's workers have ended, so no relay starts meanwhile.
  // The threads stop and are joined; then each context is destroyed, which destroys the relays'
  // pending operations and with them the relays: their sockets close (the page and the gateway
  // see the connection end) and what they hold is released here, before the process tears down.
  void stop() {
    std::vector<std::unique_ptr<RelayThread>> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t->io.stop();
    for (auto& t : threads) t->thread.join();
    threads.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<RelayThread>> threads_;
  std::atomic<std::size_t> next_{0};
  // Handed out after stop(): a relay accepted then is never run.
  asio::io_context stopped_;
};

}  // namespace

asio::any_io_executor next_relay_executor() {
  // Never destroyed: stopped and emptied by the runtime's shut-down.
  static auto* threads = [] {
    auto* created = new RelayThreads();
    rt::at_shutdown([created] { created->stop(); });
    return created;
  }();
  return threads->next();
}

}  // namespace quellion::tunnel
