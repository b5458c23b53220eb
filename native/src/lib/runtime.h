// The shared asynchronous runtime: one io_context run by a fixed pool of worker threads, a
// separate small pool for blocking calls, and the one road back to the main thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>

namespace quellion::rt {

namespace asio = boost::asio;

// The runtime, created on first use; its workers run until shutdown().
asio::io_context& io();
// Stops the runtime for good before the program tears down what tasks use: no task is resumed
// after it. It returns once the runtime's workers, the threads registered with at_shutdown() and
// the headless stand-in for the main thread have ended, so none of them runs while the process
// destroys its statics. Blocking calls under way are not waited for (an installer may run for
// minutes); their results are dropped. Call it from the main thread; calling it again does
// nothing more.
void shutdown();
// Registers how to stop and join threads of another area that run work of the runtime's tasks
// (the tunnel's relay threads); shutdown() calls it once, after the runtime's own workers have
// ended, in the reverse order of registration.
void at_shutdown(std::function<void()> stop);
// The pool for blocking calls (files, the credential store, the installer).
asio::thread_pool& blocking_pool();

// Hands work to the main thread. The application installs the poster at start and replaces it
// with one that drops the work when it goes; without one (headless tests) the work runs on a
// dedicated single thread, in order. A poster must not post itself.
void set_main_poster(std::function<void(std::function<void()>)> poster);
void post_to_main(std::function<void()> fn);

// Starts a detached task on the runtime. Exceptions that escape are logged, never rethrown.
void spawn(asio::awaitable<void> task, const char* what = "task");

namespace detail {
// A plain coroutine function, not a capturing coroutine lambda: g++ 12 destroys the captures of
// such a lambda one time too many (a shared_ptr captured by the function was released twice).
template <typename R, typename F>
asio::awaitable<R> call_blocking(F fn) {
  co_return fn();
}
}  // namespace detail

// Runs a blocking function on the blocking pool and resumes the awaiting coroutine with its result.
template <typename F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F fn) {
  using R = std::invoke_result_t<F>;
  auto executor = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(blocking_pool(), detail::call_blocking<R, F>(std::move(fn)),
                                    asio::bind_executor(executor, asio::use_awaitable));
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace quellion::rt
