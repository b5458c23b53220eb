// libcurl's multi interface driven by the runtime, for the HTTP client (service/http_client.cpp):
// curl says which sockets it waits on and when it next needs the clock; Asio waits for those on
// one strand of the runtime's io_context and hands the events back to curl. Every call into curl
// happens on that strand, so no curl handle is ever used by two threads at once.
#pragma once

#include <curl/curl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

namespace quellion::service {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

class CurlMulti {
 public:
  // Called on the strand for each transfer that curl has finished, with its result.
  using Finished = std::function<void(CURL* easy, CURLcode result)>;

  // `owner` owns this object (as a member): a wait that ends after the owner has gone does
  // nothing, so the waits hold only a weak reference to it.
  CurlMulti(Strand strand, std::weak_ptr<const void> owner, Finished finished);
  // Runs on the strand or once nothing can be on it any more (no transfer left).
  ~CurlMulti();
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

  std::expected<void, std::string> init();

  // On the strand. add() also hands the transfer's socket closing to this object.
  CURLMcode add(CURL* easy);
  void remove(CURL* easy);

 private:
  // A socket curl waits on, watched through an Asio socket that does not own it.
  struct Watch {
    explicit Watch(const Strand& strand) : socket(strand) {}
    boost::asio::ip::tcp::socket socket;
    int wanted = 0;  // CURL_POLL_IN, CURL_POLL_OUT or both
    bool reading = false;
    bool writing = false;
  };

  static int on_close(void* self_ptr, curl_socket_t fd);
  static int on_socket(CURL*, curl_socket_t fd, int what, void* self_ptr, void*);
  static int on_timer(CURLM*, long timeout_ms, void* self_ptr);
  void forget(curl_socket_t fd);
  auto ready_handler(curl_socket_t fd, const std::shared_ptr<Watch>& watch, int poll, int event);
  void arm(curl_socket_t fd, const std::shared_ptr<Watch>& watch);
  void act(curl_socket_t fd, int event);

  Strand strand_;
  std::weak_ptr<const void> owner_;
  Finished finished_;
  boost::asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
};

}  // namespace quellion::service
