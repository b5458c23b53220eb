// libcurl's multi interface driven by the runtime, for the HTTP client (service/http_client.cpp):
// curl says which sockets it waits on and when it next needs the clock; Asio waits for those on
// one strand of the runtime's io_context and hands the events back to curl. Every call into curl
// happens on that strand, so no curl handle is ever used by two threads at once.
//
// curl opens and closes its connections' sockets through this object, which owns each one until
// curl lets it go. Only a socket it owns is ever watched or named to curl, so a number that curl
// has released (and the system may have given to someone else) is never acted on, whatever order
// curl reports closes and removals in.
#pragma once

#include <curl/curl.h>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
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

  // On the strand. add() also hands the transfer's socket opening and closing to this object.
  CURLMcode add(CURL* easy);
  void remove(CURL* easy);

 private:
  // A socket opened for curl and held open until curl closes it: while it exists, its number
  // cannot belong to anything else.
  struct Owned {
    explicit Owned(const Strand& strand) : socket(strand) {}
    boost::asio::generic::stream_protocol::socket socket;
    curl_socket_t fd = CURL_SOCKET_BAD;
    int wanted = 0;  // CURL_POLL_IN, CURL_POLL_OUT or both; 0 while curl does not wait on it
    bool reading = false;
    bool writing = false;
    bool open = true;
  };

  static curl_socket_t on_open(void* self_ptr, curlsocktype purpose, curl_sockaddr* address);
  static int on_close(void* self_ptr, curl_socket_t fd);
  static int on_socket(CURL*, curl_socket_t fd, int what, void* self_ptr, void*);
  static int on_timer(CURLM*, long timeout_ms, void* self_ptr);
  auto ready_handler(const std::shared_ptr<Owned>& owned, int poll, int event);
  void arm(const std::shared_ptr<Owned>& owned);
  void act(curl_socket_t fd, int event);

  Strand strand_;
  std::weak_ptr<const void> owner_;
  Finished finished_;
  boost::asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  // The sockets curl has opened and not yet closed, by number: the number of an open socket
  // names it alone.
  std::unordered_map<curl_socket_t, std::shared_ptr<Owned>> owned_;
};

}  // namespace quellion::service
