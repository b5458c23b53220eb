#include "service/curl_multi.h"

#include "lib/log.h"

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
  if (multi_) {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
    curl_multi_cleanup(multi_);  // closes the kept connections through on_close
  }
  // What curl did not close is no longer curl's.
  for (auto& [fd, owned] : owned_) {
    owned->open = false;
    boost::system::error_code ignored;
    owned->socket.close(ignored);
  }
  owned_.clear();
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
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &CurlMulti::on_open);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &CurlMulti::on_close);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
  return curl_multi_add_handle(multi_, easy);
}

void CurlMulti::remove(CURL* easy) {
  curl_multi_remove_handle(multi_, easy);
}

// Every connection's socket is opened here, in place of curl's own socket(), and stays this
// object's until curl closes it through on_close.
curl_socket_t CurlMulti::on_open(void* self_ptr, curlsocktype purpose, curl_sockaddr* address) {
  auto* self = static_cast<CurlMulti*>(self_ptr);
  const asio::generic::stream_protocol protocol(address->family, address->protocol);
  if (purpose != CURLSOCKTYPE_IPCXN || address->socktype != protocol.type()) return CURL_SOCKET_BAD;
  auto owned = std::make_shared<Owned>(self->strand_);
  boost::system::error_code ec;
  owned->socket.open(protocol, ec);
  if (ec) {
    log::warn(kTarget, "cannot open an HTTP connection: {}", ec.message());
    return CURL_SOCKET_BAD;
  }
  owned->fd = static_cast<curl_socket_t>(owned->socket.native_handle());
  self->owned_[owned->fd] = owned;
  return owned->fd;
}

// The watch ends before the socket is closed, so its number is released only once nothing here
// refers to it any more.
int CurlMulti::on_close(void* self_ptr, curl_socket_t fd) {
  auto* self = static_cast<CurlMulti*>(self_ptr);
  auto it = self->owned_.find(fd);
  if (it == self->owned_.end()) return 1;  // not a socket of ours: not ours to close
  std::shared_ptr<Owned> owned = std::move(it->second);
  self->owned_.erase(it);
  owned->open = false;
  boost::system::error_code ec;
  owned->socket.close(ec);  // also ends its pending waits
  return ec ? 1 : 0;
}

// curl names sockets by number, and may name one after it has closed it (a late
// CURL_POLL_REMOVE), or one it did not open through on_open (its name lookup's wake-up socket).
// Only a socket open in owned_ is acted on: its number cannot have been reused. Any other is left
// alone; curl keeps its own clock running while a lookup is under way, so the lookup's end is
// still seen.
int CurlMulti::on_socket(CURL*, curl_socket_t fd, int what, void* self_ptr, void*) {
  auto* self = static_cast<CurlMulti*>(self_ptr);
  auto it = self->owned_.find(fd);
  if (it == self->owned_.end()) return 0;
  // A wait already under way stays; when it ends, it does nothing unless curl wants it again.
  it->second->wanted = what == CURL_POLL_REMOVE ? 0 : what;
  self->arm(it->second);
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

auto CurlMulti::ready_handler(const std::shared_ptr<Owned>& owned, int poll, int event) {
  return [owner = owner_, self = this, weak_owned = std::weak_ptr<Owned>(owned), poll,
          event](boost::system::error_code ec) {
    auto alive = owner.lock();
    auto owned = weak_owned.lock();
    if (!alive || !owned) return;  // the client is gone, or curl closed the socket
    (poll == CURL_POLL_IN ? owned->reading : owned->writing) = false;
    if (ec || !owned->open || !(owned->wanted & poll)) return;
    self->act(owned->fd, event);
    if (owned->open) self->arm(owned);  // curl may have closed it meanwhile
  };
}

// Waits for what curl wants of the socket, once per direction at a time.
void CurlMulti::arm(const std::shared_ptr<Owned>& owned) {
  using Socket = asio::generic::stream_protocol::socket;
  if ((owned->wanted & CURL_POLL_IN) && !owned->reading) {
    owned->reading = true;
    owned->socket.async_wait(Socket::wait_read,
                             ready_handler(owned, CURL_POLL_IN, CURL_CSELECT_IN));
  }
  if ((owned->wanted & CURL_POLL_OUT) && !owned->writing) {
    owned->writing = true;
    owned->socket.async_wait(Socket::wait_write,
                             ready_handler(owned, CURL_POLL_OUT, CURL_CSELECT_OUT));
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
