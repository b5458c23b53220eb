/*
 * Runs an io_context on one background thread that accepts loopback connections and spawns a
 * detached coroutine for each one. Each session reads the request head and counts it. When a
 * threshold is set, it then parks on a timer until enough heads have arrived. Next it asks the
 * Delay function how long to wait and writes a fixed 200 reply, or waits five minutes and ends
 * without writing. The constructor binds port 0 and starts the thread, and the destructor stops
 * the context and joins it.
 */
#include "support/delayed_http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <thread>
#include <vector>

namespace quellion::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

struct DelayedHttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  Delay delay;
  std::size_t answer_when_waiting = 0;
  // Atomic because requests() reads it from the test's thread while sessions increment it on the
  // server's thread.
  std::atomic<std::size_t> heads{0};
  // The sessions held until enough heads have arrived (only touched on the server's thread).
  std::vector<asio::steady_timer*> held;
  std::thread thread;

  // The session whose head brings the count to answer_when_waiting cancels every parked timer, so
  // all held sessions go on together. Earlier sessions park on a timer that never expires on its
  // own. The as_tuple token turns the cancellation into a returned error instead of a thrown one.
  asio::awaitable<void> wait_for_the_others() {
    if (heads.load() >= answer_when_waiting) {
      for (auto* timer : held) timer->cancel();
      held.clear();
      co_return;
    }
    // Example: with answer_when_waiting 3, the first two sessions park here and the third cancels
    // both.
    asio::steady_timer timer(io, asio::steady_timer::time_point::max());
    // The timer lives in this coroutine's frame, which stays alive while suspended on it, so the
    // pointer is valid until the cancel wakes it.
    held.push_back(&timer);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<void> session(tcp::socket socket) {
    try {
      asio::streambuf buf;
      std::size_t n = co_await asio::async_read_until(socket, buf, "\r\n\r\n", asio::use_awaitable);
      // Only the bytes up to and including the blank line form the head; anything read past it
      // stays in buf unused.
      std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
      ++heads;
      if (answer_when_waiting > 0) co_await wait_for_the_others();
      auto wait = delay(head);
      asio::steady_timer timer(io, wait ? *wait : std::chrono::minutes(5));
      co_await timer.async_wait(asio::use_awaitable);
      // With no delay the session ends here without writing any reply.
      if (!wait) co_return;
      static constexpr std::string_view kReply =
          "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
      co_await asio::async_write(socket, asio::buffer(kReply), asio::use_awaitable);
    } catch (const std::exception&) {
      // The client went away: nothing more to do.
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }
};

DelayedHttpServer::DelayedHttpServer(Delay delay, std::size_t answer_when_waiting)
    : impl_(std::make_unique<Impl>()) {
  impl_->delay = std::move(delay);
  impl_->answer_when_waiting = answer_when_waiting;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

DelayedHttpServer::~DelayedHttpServer() {
  // Stopping abandons sessions still waiting on their timers, so the join does not wait for them.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string DelayedHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::size_t DelayedHttpServer::requests() const {
  return impl_->heads.load();
}

}  // namespace quellion::testing
