#include "service/curl_multi.h"

#include "lib/log.h"
#include "os/net.h"

namespace quellion::service {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "quellion_lib::tunnel";

}  // namespace

CurlMulti::CurlMulti(Strand strand, std::weak_ptr<const void> owner, Finished finished)
    : strand_(std::move(strand)),
      owner_(std::move(owner)),
      finished_(std::move(finished)),
      timer_(strand_) {}

CurlMulti::~CurlMulti() {
  for (auto& [fd, watch] : watches_) {
    boost::system::error_code ignored;
    watch->socket.release(ignored);  // curl owns and closes its sockets
  }
  watches_.clear();
  if (multi_) {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
    curl_multi_cleanup(multi_);
  }
}

std::expected<void, std::string> CurlMulti::init() {
  multi_ = curl_multi_init();
  if (!multi_) return std::unexpected("libcurl multi handle could not be created");
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlMulti::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlMulti::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  return {};
}

CURLMcode CurlMulti::add(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlMulti::on_close);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
  return curl_multi_add_handle(multi_, easy);
}

void CurlMulti::remove(CURL* easy) {
  curl_multi_remove_handle(multi_, easy);
}

// curl closes its sockets here, and each is let go of first. curl may say that it no longer
// waits on a socket (CURL_POLL_REMOVE) only after it has closed it, when a new connection may
// already have its number: the old watch would then be taken for the new socket, whose events
// never arrive (the request waits with nothing received until its limit), and the late
// removal would end the new socket's watch.
int CurlMulti::on_close(void* self_ptr, curl_socket_t fd) {
  static_cast<CurlMulti*>(self_ptr)->forget(fd);
  return os::close_socket(static_cast<os::NativeSocket>(fd)) ? 0 : 1;
}

int CurlMulti::on_socket(CURL*, curl_socket_t fd, int what, void* self_ptr, void*) {
  auto* self = static_cast<CurlMulti*>(self_ptr);
  if (what == CURL_POLL_REMOVE) {
    // curl says so before it closes the socket, so its number is still ours to let go of.
    self->forget(fd);
    return 0;
  }
  auto& watch = self->watches_[fd];
  if (!watch) {
    watch = std::make_shared<Watch>(self->strand_);
    boost::system::error_code ec;
    // The protocol only matters to operations on the socket; waiting needs none.
    watch->socket.assign(asio::ip::tcp::v4(), fd, ec);
    if (ec) {
      log::warn(kTarget, "cannot watch an HTTP connection: {}", ec.message());
      self->watches_.erase(fd);
      return 0;
    }
  }
  watch->wanted = what;
  self->arm(fd, watch);
  return 0;
}

int CurlMulti::on_timer(CURLM*, long timeout_ms, void* self_ptr) {
  auto* self = static_cast<CurlMulti*>(self_ptr);
  if (timeout_ms < 0) {
    self->timer_.cancel();
    return 0;
  }
  // Never call back into curl from inside its own callback: even a zero wait goes through
  // the timer.
  self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  self->timer_.async_wait([owner = self->owner_, self](boost::system::error_code ec) {
    if (ec) return;
    if (auto alive = owner.lock()) self->act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

void CurlMulti::forget(curl_socket_t fd) {
  auto it = watches_.find(fd);
  if (it == watches_.end()) return;
  boost::system::error_code ignored;
  it->second->socket.release(ignored);  // also ends its pending waits
  watches_.erase(it);
}

auto CurlMulti::ready_handler(curl_socket_t fd, const std::shared_ptr<Watch>& watch, int poll,
                              int event) {
  return [owner = owner_, self = this, weak_watch = std::weak_ptr<Watch>(watch), fd, poll,
          event](boost::system::error_code ec) {
    auto alive = owner.lock();
    auto watch = weak_watch.lock();
    if (!alive || !watch) return;  // the client is gone, or curl let go of the socket
    (poll == CURL_POLL_IN ? watch->reading : watch->writing) = false;
    if (ec || !(watch->wanted & poll)) return;
    self->act(fd, event);
    // curl may have let go of the socket, or handed its number to a new one, meanwhile.
    if (auto it = self->watches_.find(fd); it != self->watches_.end() && it->second == watch)
      self->arm(fd, watch);
  };
}

// Waits for what curl wants of the socket, once per direction at a time.
void CurlMulti::arm(curl_socket_t fd, const std::shared_ptr<Watch>& watch) {
  if ((watch->wanted & CURL_POLL_IN) && !watch->reading) {
    watch->reading = true;
    watch->socket.async_wait(asio::ip::tcp::socket::wait_read,
                             ready_handler(fd, watch, CURL_POLL_IN, CURL_CSELECT_IN));
  }
  if ((watch->wanted & CURL_POLL_OUT) && !watch->writing) {
    watch->writing = true;
    watch->socket.async_wait(asio::ip::tcp::socket::wait_write,
                             ready_handler(fd, watch, CURL_POLL_OUT, CURL_CSELECT_OUT));
  }
}

// Lets curl work on a socket event (or on the clock), then reports the transfers it finished.
void CurlMulti::act(curl_socket_t fd, int event) {
  int running = 0;
  curl_multi_socket_action(multi_, fd, event, &running);
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    finished_(message->easy_handle, message->data.result);
  }
}

}  // namespace quellion::service
