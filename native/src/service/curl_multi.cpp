#include "service/curl_multi.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "lib/log.h"
#include "lib/runtime.h"

namespace quellion::service {

namespace {

constexpr std::string_view kTarget = "quellion_lib::tunnel";

// How long the thread sleeps when curl has nothing to wait for; any work posted wakes it sooner.
constexpr int kIdleWaitMs = 60'000;

// The clients' threads that run, so that the runtime's shut-down ends them: none may call into
// curl or post a result while the process destroys its statics.
struct Threads {
  std::mutex mutex;
  std::vector<CurlMulti*> running;
  bool shut_down = false;

  void stop_all() {
    std::lock_guard lock(mutex);
    shut_down = true;
    for (CurlMulti* multi : running) multi->stop();
  }
};

Threads& threads() {
  // Never destroyed: the shut-down may come after the last client has gone, or never.
  static auto* made = [] {
    auto* threads = new Threads();
    rt::at_shutdown([threads] { threads->stop_all(); });
    return threads;
  }();
  return *made;
}

}  // namespace

CurlMulti::CurlMulti(Finished finished) : finished_(std::move(finished)) {}

CurlMulti::~CurlMulti() {
  {
    Threads& all = threads();
    std::lock_guard lock(all.mutex);
    std::erase(all.running, this);
  }
  stop();
  // The thread has ended: the handle is this thread's now. This closes the kept connections.
  if (multi_) curl_multi_cleanup(multi_);
}

std::expected<void, std::string> CurlMulti::init() {
  multi_ = curl_multi_init();
  if (!multi_) return std::unexpected("libcurl multi handle could not be created");
  // Work reaches the thread by this wake-up: a multi handle without one would never see it.
  if (curl_multi_wakeup(multi_) != CURLM_OK)
    return std::unexpected("libcurl multi handle cannot be woken up");
  Threads& all = threads();
  std::lock_guard lock(all.mutex);
  if (all.shut_down) return std::unexpected("the runtime has shut down");
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("the HTTP client's thread could not be started: ") +
                           e.what());
  }
  all.running.push_back(this);
  return {};
}

void CurlMulti::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  curl_multi_wakeup(multi_);
}

CURLMcode CurlMulti::add(CURL* easy) {
  return curl_multi_add_handle(multi_, easy);
}

void CurlMulti::remove(CURL* easy) {
  curl_multi_remove_handle(multi_, easy);
}

void CurlMulti::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  if (multi_) curl_multi_wakeup(multi_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// Lets curl do what it can without waiting and reports what it finished, then runs the posted
// work (new transfers) and lets curl start them, then waits in curl_multi_poll for its sockets,
// its clock or a wake-up. The transfers under way come first: answers that have arrived and
// limits that have run out are dealt with and reported before a burst of new transfers opens its
// connections.
void CurlMulti::run() {
  for (;;) {
    std::vector<std::function<void()>> work;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      work.swap(queue_);
    }
    try {
      perform();
      if (!work.empty()) {
        for (auto& w : work) w();
        perform();
      }
    } catch (const std::exception& e) {
      // The work catches its own failures; this is a last guard, the thread must go on.
      log::warn(kTarget, "HTTP client thread: {}", e.what());
    }
    curl_multi_poll(multi_, nullptr, 0, kIdleWaitMs, nullptr);
  }
}

void CurlMulti::perform() {
  int running = 0;
  curl_multi_perform(multi_, &running);
  report_finished();
}

void CurlMulti::report_finished() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    finished_(message->easy_handle, message->data.result);
  }
}

}  // namespace quellion::service
