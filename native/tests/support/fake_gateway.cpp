/*
 * Runs a loopback WebSocket server on its own io thread that plays the gateway. Each accepted
 * connection, optionally over TLS, is checked for the bearer token and a target ending in /t/sip
 * or /t/turn, then refused with 401 or 404 or upgraded. Every connection is recorded in a shared
 * list guarded by a mutex and watched through a condition variable. Once a connection is open, its
 * Controls closures let the test thread send, ping, close, drop, write raw bytes or count unread
 * bytes; each posts to the io thread, and writes and closes go through a per-connection Outbox so
 * that only one runs at a time. The page side is synchronous: PageWebSocket and PageTcp each drive
 * a private io_context through run_bounded, which closes the socket when an operation outlasts its
 * wait.
 */
#include "support/fake_gateway.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace quellion::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Default limit for each blocking page-side operation passed through run_bounded.
constexpr auto kWait = std::chrono::seconds(10);
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Compares only the part before any '?', so "/x/t/sip?a=1" matches "/t/sip" while "/t/sip/x" does
// not.
bool target_ends_with(std::string_view target, std::string_view path) {
  auto query = target.find('?');
  return target.substr(0, query).ends_with(path);
}

}  // namespace

// Names compare without regard to case; when a header repeats, the first value wins.
std::optional<std::string> FakeGateway::Connection::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (beast::iequals(n, name)) return v;
  return std::nullopt;
}

struct FakeGateway::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  Options options;
  std::uint16_t port = 0;
  std::thread thread;

  // Guards connections and controls; changed is notified after each update so that wait_until can
  // check again.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // One entry per accepted socket, in accept order. Entries are only ever added, so an index keeps
  // naming the same socket.
  std::vector<Connection> connections;
  // Writes and closes of one connection, one after another (Beast allows one at a time).
  struct Outbox {
    // Each queued operation is given a done callback that it must call when its asynchronous work
    // completes; that call starts the next operation.
    std::deque<std::function<void(std::function<void()>)>> queue;
    // True from when an operation starts until the queue is found empty; read and written only on
    // the io thread.
    bool busy = false;
  };
  // Closures bound to one open stream, stored after the upgrade; until then they are empty, which
  // every public control method checks before calling.
  struct Controls {
    std::function<void(Message)> send;
    std::function<void(websocket::close_reason)> close;
    std::function<void()> drop;
    std::function<void(std::string)> ping;
    std::function<void(std::string)> raw;
    std::function<std::size_t()> unread;
  };
  // Parallel to connections: the same index names the same socket.
  std::vector<Controls> controls;

  // Changes one entry under the lock, then notifies after releasing it, so woken waiters do not
  // block straight away on the mutex.
  template <typename F>
  void update(std::size_t index, F&& f) {
    {
      std::lock_guard lock(mutex);
      f(connections[index]);
    }
    changed.notify_all();
  }

  // On the io thread.
  void pump(std::shared_ptr<Outbox> box) {
    // Ends the chain; the next enqueue starts a new one.
    if (box->queue.empty()) {
      box->busy = false;
      return;
    }
    box->busy = true;
    auto op = std::move(box->queue.front());
    box->queue.pop_front();
    // The done callback re-enters pump, so operations run strictly one after another even though
    // each one completes asynchronously.
    op([this, box] { pump(box); });
  }
  void enqueue(std::shared_ptr<Outbox> box, std::function<void(std::function<void()>)> op) {
    // Posting moves the queue change onto the io thread, so the box is only touched from that one
    // thread.
    asio::post(io, [this, box, op = std::move(op)] {
      box->queue.push_back(op);
      if (!box->busy) pump(box);
    });
  }

  template <typename Ws>
  Controls make_controls(std::shared_ptr<Ws> ws, std::shared_ptr<Outbox> box) {
    Controls c;
    c.send = [this, ws, box](Message m) {
      // Shared, so the payload outlives the asynchronous write; the completion handler keeps it
      // alive.
      auto message = std::make_shared<Message>(std::move(m));
      enqueue(box, [ws, message](std::function<void()> done) {
        // The frame type is set just before the write starts; because operations are serialized,
        // no other queued write can change it in between.
        ws->binary(message->binary);
        ws->async_write(asio::buffer(message->payload),
                        [message, done](error_code, std::size_t) { done(); });
      });
    };
    c.close = [this, ws, box](websocket::close_reason reason) {
      enqueue(box, [ws, reason](std::function<void()> done) {
        // Completion of the close, whether or not it succeeded, releases the queue.
        ws->async_close(reason, [ws, done](error_code) { done(); });
      });
    };
    // Bypasses the outbox: closes the TCP socket at once without a closing handshake, even when
    // writes are still queued.
    c.drop = [this, ws] { asio::post(io, [ws] { beast::get_lowest_layer(*ws).close(); }); };
    c.ping = [this, ws, box](std::string payload) {
      // Kept in shared storage that the pending ping refers to until its handler runs.
      auto data = std::make_shared<websocket::ping_data>(payload);
      enqueue(box, [ws, data](std::function<void()> done) {
        ws->async_ping(*data, [data, done](error_code) { done(); });
      });
    };
    c.raw = [this, ws, box](std::string bytes) {
      auto data = std::make_shared<std::string>(std::move(bytes));
      enqueue(box, [ws, data](std::function<void()> done) {
        // Writes to the TCP layer beneath the WebSocket framing, so the test can put bytes on the
        // wire that the stream itself would never frame.
        asio::async_write(beast::get_lowest_layer(*ws), asio::buffer(*data),
                          [data, done](error_code, std::size_t) { done(); });
      });
    };
    // Blocks the calling thread until the io thread reports how many received bytes the socket
    // holds. Called from the io thread itself, the posted task could never run and this would not
    // return.
    c.unread = [this, ws] {
      std::promise<std::size_t> result;
      asio::post(io, [&] {
        error_code ignored;
        result.set_value(beast::get_lowest_layer(*ws).socket().available(ignored));
      });
      return result.get_future().get();
    };
    return c;
  }

  template <typename Ws>
  asio::awaitable<void> session(std::shared_ptr<Ws> ws, std::size_t index) {
    auto token = asio::as_tuple(asio::use_awaitable);
    // TLS connections handshake first; if that fails, the connection is marked ended without any
    // HTTP exchange.
    if constexpr (std::is_same_v<Ws, TlsWs>) {
      auto [tls_error] =
          co_await ws->next_layer().async_handshake(asio::ssl::stream_base::server, token);
      if (tls_error) {
        update(index, [](Connection& c) { c.ended = true; });
        co_return;
      }
    }
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    // Reads only the upgrade request; empty_body fits because a handshake request carries no body.
    auto [read_error, n] = co_await http::async_read(ws->next_layer(), buffer, parser, token);
    if (read_error) {
      update(index, [](Connection& c) { c.ended = true; });
      co_return;
    }
    auto request = parser.release();
    int status = 101;
    std::string target(request.target());
    // The token is checked before the path, so a wrong token on a wrong path still gets 401.
    if (request[http::field::authorization] != "Bearer " + options.token)
      status = 401;
    else if (!target_ends_with(target, "/t/sip") && !target_ends_with(target, "/t/turn"))
      status = 404;
    // Target and headers are recorded even for refused requests. Only a refusal sets the status
    // here, because 101 is published later, once the controls exist.
    update(index, [&](Connection& c) {
      c.target = target;
      for (const auto& field : request)
        c.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      if (status != 101) c.status = status;
    });
    // A refusal gets a short HTTP response, then the socket is closed without any WebSocket
    // handshake.
    if (status != 101) {
      http::response<http::string_body> refusal{static_cast<http::status>(status),
                                                request.version()};
      refusal.body() = "refused";
      refusal.keep_alive(false);
      refusal.prepare_payload();
      co_await http::async_write(ws->next_layer(), refusal, token);
      beast::get_lowest_layer(*ws).close();
      update(index, [](Connection& c) { c.ended = true; });
      co_return;
    }
    // The sub-protocol sent back depends on the route; when none is configured, the response has
    // no Sec-WebSocket-Protocol field.
    auto answer = target_ends_with(target, "/t/sip") ? options.sip_protocol : options.turn_protocol;
    ws->set_option(websocket::stream_base::decorator([answer](websocket::response_type& res) {
      if (answer) res.set(http::field::sec_websocket_protocol, *answer);
    }));
    // Caps incoming messages at 64 MiB (64 << 20 = 67108864 bytes).
    ws->read_message_max(64u << 20);
    // Seen when it arrives, whether or not the answer to it can still be written. The stream
    // keeps this callback, so it must not keep the stream (that would be a cycle no one frees):
    // only a read of the stream runs it.
    ws->control_callback(
        [this, stream = ws.get(), index](websocket::frame_type kind, beast::string_view) {
          // Pings are counted as well; pongs are ignored.
          if (kind == websocket::frame_type::ping) update(index, [](Connection& c) { ++c.pings; });
          if (kind != websocket::frame_type::close) return;
          update(index, [&](Connection& c) {
            c.close_received = true;
            c.close = stream->reason();
          });
        });
    // Completes the upgrade from the request already read, so the stream does not read it a second
    // time.
    auto [accept_error] = co_await ws->async_accept(request, token);
    if (accept_error) {
      update(index, [](Connection& c) { c.ended = true; });
      co_return;
    }
    // Controls are stored before the status becomes 101, so a test that waits for 101 always finds
    // them in place.
    auto box = std::make_shared<Outbox>();
    auto controls_of_this = make_controls(ws, box);
    {
      std::lock_guard lock(mutex);
      controls[index] = controls_of_this;
    }
    // Open only now: from here on the test may speak on it.
    update(index, [](Connection& c) { c.status = 101; });
    // With stall_reads no further reads happen. Incoming data piles up in the socket's receive
    // buffer, which unread_bytes can measure.
    if (options.stall_reads) co_return;  // the controls keep the connection
    for (;;) {
      beast::flat_buffer message;
      // Any read error, including the end of a closing handshake, leaves the loop and marks the
      // connection ended.
      auto [error, size] = co_await ws->async_read(message, token);
      if (error) break;
      Message m{ws->got_binary(), beast::buffers_to_string(message.data())};
      // Recording and echoing are independent; an echo goes through the same outbox as the test's
      // own sends.
      if (options.record) update(index, [&](Connection& c) { c.messages.push_back(m); });
      if (options.echo) controls_of_this.send(m);
    }
    update(index, [](Connection& c) { c.ended = true; });
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      // An accept error ends the loop, and no further connections are taken.
      auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      // Like a real gateway: no Nagle delay, so its replies do not wait on the relay's ACKs.
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::size_t index;
      {
        std::lock_guard lock(mutex);
        // The index is reserved under the lock before the session starts, so both vectors grow
        // together and entries follow accept order.
        index = connections.size();
        connections.emplace_back();
        controls.emplace_back();
      }
      if (options.tls) {
        // The stream type is chosen at run time; session is a template over both kinds.
        auto ws = std::make_shared<TlsWs>(beast::tcp_stream(std::move(socket)), tls);
        asio::co_spawn(io, session(ws, index), asio::detached);
      } else {
        auto ws = std::make_shared<PlainWs>(beast::tcp_stream(std::move(socket)));
        asio::co_spawn(io, session(ws, index), asio::detached);
      }
    }
  }
};

FakeGateway::FakeGateway(Options options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.tls) {
    // The certificate and key are loaded before listening, so bad files throw from the
    // constructor.
    impl_->tls.use_certificate_chain_file(impl_->options.tls->server_cert.string());
    impl_->tls.use_private_key_file(impl_->options.tls->server_key.string(),
                                    asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  if (impl_->options.stall_reads)
    impl_->acceptor.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // Raw pointer capture: the destructor joins the thread while Impl still exists.
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeGateway::~FakeGateway() {
  // Open sessions end with a closing handshake, so relays still connected end normally.
  auto open = connections();
  for (std::size_t i = 0; i < open.size(); ++i)
    if (open[i].status == 101 && !open[i].ended)
      close(i, websocket::close_reason(websocket::close_code::going_away));
  // With stall_reads no session reads any more, so none would ever see the Close answered or be
  // marked ended; waiting would only use up the five seconds.
  if (!impl_->options.stall_reads)
    wait_until([](auto& all) { return std::ranges::all_of(all, [](auto& c) { return c.ended; }); },
               std::chrono::seconds(5));
  // After the stop, handlers still queued never run.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t FakeGateway::port() const {
  return impl_->port;
}

std::string FakeGateway::url() const {
  // The scheme follows tls: wss for TLS, ws otherwise, with no path.
  return (impl_->options.tls ? "wss://127.0.0.1:" : "ws://127.0.0.1:") +
         std::to_string(impl_->port);
}

const std::string& FakeGateway::token() const {
  return impl_->options.token;
}

std::vector<FakeGateway::Connection> FakeGateway::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

// Calls condition under the lock at the start and after each notify, until it holds or the timeout
// passes; returns whether it held. The condition runs with the lock held, so it must not call
// methods that take the same mutex.
bool FakeGateway::wait_until(const std::function<bool(const std::vector<Connection>&)>& condition,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return condition(impl_->connections); });
}

// The closure is looked up under the lock but called after releasing it. For a connection that is
// not open yet the closure is empty and nothing is sent; close, ping, send_raw and drop below
// follow the same pattern.
void FakeGateway::send(std::size_t index, Message message) {
  std::function<void(Message)> send;
  {
    std::lock_guard lock(impl_->mutex);
    send = impl_->controls.at(index).send;
  }
  if (send) send(std::move(message));
}

void FakeGateway::close(std::size_t index, websocket::close_reason reason) {
  std::function<void(websocket::close_reason)> close;
  {
    std::lock_guard lock(impl_->mutex);
    close = impl_->controls.at(index).close;
  }
  if (close) close(reason);
}

void FakeGateway::ping(std::size_t index, std::string payload) {
  std::function<void(std::string)> ping;
  {
    std::lock_guard lock(impl_->mutex);
    ping = impl_->controls.at(index).ping;
  }
  if (ping) ping(std::move(payload));
}

void FakeGateway::send_raw(std::size_t index, std::string bytes) {
  std::function<void(std::string)> raw;
  {
    std::lock_guard lock(impl_->mutex);
    raw = impl_->controls.at(index).raw;
  }
  if (raw) raw(std::move(bytes));
}

// 0 for a connection that is not open yet; otherwise blocks until the io thread answers.
std::size_t FakeGateway::unread_bytes(std::size_t index) const {
  std::function<std::size_t()> unread;
  {
    std::lock_guard lock(impl_->mutex);
    unread = impl_->controls.at(index).unread;
  }
  return unread ? unread() : 0;
}

void FakeGateway::drop(std::size_t index) {
  std::function<void()> drop;
  {
    std::lock_guard lock(impl_->mutex);
    drop = impl_->controls.at(index).drop;
  }
  if (drop) drop();
}

// ---- the page's side ----

namespace {

// Runs one asynchronous operation on a private io_context for at most `wait`; on time-out the
// socket is closed, which ends the operation with an error.
template <typename Start>
error_code run_bounded(asio::io_context& io, tcp::socket& socket, Start start,
                       std::chrono::milliseconds wait = kWait) {
  // Stays empty until the handler runs; still empty after run_for means the wait ran out.
  std::optional<error_code> result;
  // start must begin exactly one asynchronous operation on io with this handler; any completion
  // values after the error code, such as a byte count, are dropped.
  start([&result](error_code ec, auto&&...) { result = ec; });
  // restart is needed because the previous run left the context stopped.
  io.restart();
  io.run_for(wait);
  if (!result) {
    error_code ignored;
    // Closing aborts the pending operation, and this run lets its handler finish, so nothing still
    // refers to the caller's locals once this returns.
    socket.close(ignored);
    io.restart();
    io.run();
  }
  // After a forced close this is whatever error the aborted operation reported; timed_out only
  // when no handler ran at all.
  return result.value_or(asio::error::timed_out);
}

}  // namespace

struct PageWebSocket::Impl {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  websocket::response_type answer;
  std::string error;
  bool close_received = false;
  bool close_answered = false;
  websocket::close_reason close;
};

PageWebSocket::PageWebSocket(std::uint16_t port, std::optional<std::string> protocol,
                             std::string target, std::string bind_address,
                             std::size_t fragment_bytes, std::optional<std::string> origin)
    : impl_(std::make_unique<Impl>()) {
  // With fragment_bytes above 0, outgoing messages are split into frames of at most that size;
  // with 0, each message goes as one frame.
  impl_->ws.auto_fragment(fragment_bytes > 0);
  if (fragment_bytes > 0) impl_->ws.write_buffer_bytes(fragment_bytes);
  auto& socket = impl_->ws.next_layer();
  socket.open(tcp::v4());
  // Binds the chosen local address before connecting, so the server sees that address as the
  // source.
  socket.bind(tcp::endpoint(asio::ip::make_address(bind_address), 0));
  // A blocking connect with no time limit, unlike the handshake after it.
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  impl_->ws.set_option(
      websocket::stream_base::decorator([protocol, origin](websocket::request_type& req) {
        if (protocol) req.set(http::field::sec_websocket_protocol, *protocol);
        if (origin) req.set(http::field::origin, *origin);
      }));
  // A Close counts when it arrives, even if the answer to it can no longer be written.
  impl_->ws.control_callback([impl = impl_.get()](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close) return;
    impl->close_received = true;
    impl->close = impl->ws.reason();
  });
  // The handshake response is kept in answer for answered_protocol.
  auto ec = run_bounded(impl_->io, socket, [&](auto handler) {
    impl_->ws.async_handshake(impl_->answer, "127.0.0.1", target, handler);
  });
  // A refused upgrade such as 401 or 404 throws here, so a test that expects a refusal must catch
  // it.
  if (ec) throw boost::system::system_error(ec, "page WebSocket handshake");
}

PageWebSocket::~PageWebSocket() {
  // Ends with a closing handshake when still open, so the relay ends normally.
  if (impl_->ws.is_open()) close(websocket::close_reason(websocket::close_code::normal));
}

std::optional<std::string> PageWebSocket::answered_protocol() const {
  auto it = impl_->answer.find(http::field::sec_websocket_protocol);
  if (it == impl_->answer.end()) return std::nullopt;
  return std::string(it->value());
}

// Errors are stored for error() rather than thrown, and a later success does not clear them.
void PageWebSocket::send(const FakeGateway::Message& message, std::chrono::milliseconds wait) {
  impl_->ws.binary(message.binary);
  auto ec = run_bounded(
      impl_->io, impl_->ws.next_layer(),
      [&](auto handler) { impl_->ws.async_write(asio::buffer(message.payload), handler); }, wait);
  if (ec) impl_->error = ec.message();
}

// nullopt on any error or time-out, including the peer closing; close_received then tells whether
// a Close frame arrived.
std::optional<FakeGateway::Message> PageWebSocket::read() {
  beast::flat_buffer buffer;
  auto ec = run_bounded(impl_->io, impl_->ws.next_layer(),
                        [&](auto handler) { impl_->ws.async_read(buffer, handler); });
  if (ec) {
    impl_->error = ec.message();
    return std::nullopt;
  }
  return FakeGateway::Message{impl_->ws.got_binary(), beast::buffers_to_string(buffer.data())};
}

std::string PageWebSocket::error() const {
  return impl_->error;
}

bool PageWebSocket::close_received() const {
  return impl_->close_received;
}

websocket::close_reason PageWebSocket::close_reason() const {
  return impl_->close;
}

void PageWebSocket::close(websocket::close_reason reason) {
  // Cleared first, so close_answered reports whether the peer's Close arrived during this closing
  // handshake.
  impl_->close_received = false;
  auto ec = run_bounded(impl_->io, impl_->ws.next_layer(),
                        [&](auto handler) { impl_->ws.async_close(reason, handler); });
  impl_->close_answered = impl_->close_received;
  if (ec) impl_->error = ec.message();
}

bool PageWebSocket::close_answered() const {
  return impl_->close_answered;
}

tcp::socket& PageWebSocket::socket() {
  return impl_->ws.next_layer();
}

PageTcp::PageTcp(std::uint16_t port) : socket_(io_) {
  socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

PageTcp::~PageTcp() {
  // Ends like a TURN client that is done: its end of stream, then the relay's.
  error_code ec;
  // Half-closes with an error code instead of throwing, so the destructor never throws.
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  // Only a successful shutdown leaves a connection whose end of stream is worth reading.
  if (!ec) reads_end_of_stream();
}

void PageTcp::write(std::string_view bytes) {
  auto ec = run_bounded(io_, socket_, [&](auto handler) {
    asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), handler);
  });
  if (ec) throw boost::system::system_error(ec, "page TCP write");
}

// Returns fewer than n bytes when the stream ends, fails or the wait runs out; the error itself is
// not reported.
std::string PageTcp::read_exactly(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  run_bounded(io_, socket_, [&](auto handler) {
    // async_read completes only when the buffer is full or an error occurs; the wrapper records
    // how many bytes had arrived by then.
    asio::async_read(socket_, asio::buffer(out), [&got, handler](error_code ec, std::size_t k) {
      got = k;
      handler(ec);
    });
  });
  out.resize(got);
  return out;
}

// True only when the next read finds end of stream. Data arriving instead, or a time-out, gives
// false, and one byte of that data is consumed.
bool PageTcp::reads_end_of_stream() {
  char byte;
  auto ec = run_bounded(io_, socket_, [&](auto handler) {
    socket_.async_read_some(asio::buffer(&byte, 1), handler);
  });
  return ec == asio::error::eof;
}

void PageTcp::shutdown_send() {
  // Unlike the destructor, this throws when the shutdown fails.
  socket_.shutdown(tcp::socket::shutdown_send);
}

// One blocking connect; true only for a refusal, so a port that accepts, or fails in any other
// way, gives false.
bool connection_refused(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return ec == asio::error::connection_refused;
}

// Twenty bytes: two fixed bytes, attribute_bytes as a big-endian 16-bit value, four fixed bytes
// and twelve letters. Example: 300 gives the length bytes 0x01 and 0x2c.
std::string stun_header(std::uint16_t attribute_bytes) {
  std::string h = {0x00,
                   0x01,
                   static_cast<char>(attribute_bytes >> 8),
                   static_cast<char>(attribute_bytes & 0xff),
                   0x21,
                   0x12,
                   static_cast<char>(0xa4),
                   0x42};
  // The last twelve bytes are 'a' through 'l', the same on every call.
  for (int i = 0; i < 12; ++i) h += static_cast<char>('a' + i);
  return h;
}

}  // namespace quellion::testing
