#include "tunnel/relay_threads.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "lib/log.h"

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
      t->thread.detach();
      threads_.push_back(std::move(t));
    }
  }

  asio::any_io_executor next() {
    auto i = next_.fetch_add(1, std::memory_order_relaxed) % threads_.size();
    return threads_[i]->io.get_executor();
  }

 private:
  std::vector<std::unique_ptr<RelayThread>> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace

asio::any_io_executor next_relay_executor() {
  // Never destroyed: relays may still run while the process exits.
  static auto* threads = new RelayThreads();
  return threads->next();
}

}  // namespace quellion::tunnel
