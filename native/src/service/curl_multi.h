// libcurl's multi interface on a thread of its own, for the HTTP client (service/http_client.cpp).
// The thread waits in curl_multi_poll for whatever curl waits for, so curl opens, watches and
// closes its connections' sockets all by itself: nothing here keeps or names a socket, and a
// number that curl has let go (whichever way it closed it) cannot be acted on. Work reaches the
// thread through a queue and curl's own wake-up; every call into curl happens on that thread, so
// no curl handle is ever used by two threads at once.
#pragma once

#include <curl/curl.h>

#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quellion::service {

class CurlMulti {
 public:
  // Called on the thread for each transfer that curl has finished, with its result.
  using Finished = std::function<void(CURL* easy, CURLcode result)>;

  explicit CurlMulti(Finished finished);
  // Stops and joins the thread, then ends curl's work. Never on the thread itself: what runs
  // there never lets go of the last owner of this object.
  ~CurlMulti();
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

  // Creates the multi handle and starts the thread.
  std::expected<void, std::string> init();

  // From any thread: runs `work` on the thread, soon. After the runtime's shut-down nothing runs
  // any more.
  void post(std::function<void()> work);

  // On the thread.
  CURLMcode add(CURL* easy);
  void remove(CURL* easy);

  // Ends the thread for good; work posted but not run is kept, never run. Called by the runtime's
  // shut-down and by the destructor.
  void stop();

 private:
  void run();
  // One pass of curl over its transfers, then what it finished is reported.
  void perform();
  void report_finished();

  Finished finished_;
  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;  // over queue_ and stopping_
  std::vector<std::function<void()>> queue_;
  bool stopping_ = false;
};

}  // namespace quellion::service
