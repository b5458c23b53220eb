#include "support/tls_test_server.h"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quellion::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

void run(const std::string& cmd) {
  // Output is discarded, so a failure shows only as the exception naming the command.
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("command failed: " + cmd);
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TestPki make_test_pki(const std::filesystem::path& dir, const std::string& ca_name,
                      const std::string& names) {
  std::filesystem::create_directories(dir);
  TestPki pki;
  pki.dir = dir;
  const std::string d = dir.string();
  // A self-signed P-256 CA valid for 2 days, marked as a CA that may sign certificates, with no
  // passphrase on its key.
  run(fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
      "-subj '/CN={}' -addext basicConstraints=critical,CA:TRUE "
      "-addext keyUsage=critical,keyCertSign,cRLSign -keyout '{}/ca.key' -out '{}/ca.pem'",
      ca_name, d, d));
  // The server's key and signing request; the names a client checks come from the extension file
  // below, not from this CN.
  run(fmt::format(
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj '/CN=127.0.0.1' "
      "-keyout '{}/server.key' -out '{}/server.csr'",
      d, d));
  {
    // Closed at the end of this scope, so the file is complete before openssl reads it.
    std::ofstream ext(dir / "server.ext");
    ext << "subjectAltName=" << names << "\nbasicConstraints=CA:FALSE\n"
        << "extendedKeyUsage=serverAuth\n";
  }
  // CAcreateserial makes openssl write a serial file beside the CA, since a fresh folder has none.
  run(fmt::format(
      "openssl x509 -req -in '{}/server.csr' -CA '{}/ca.pem' -CAkey '{}/ca.key' -CAcreateserial "
      "-days 2 -extfile '{}/server.ext' -out '{}/server.pem'",
      d, d, d, d, d));
  pki.ca_pem = slurp(dir / "ca.pem");
  pki.server_cert = dir / "server.pem";
  pki.server_key = dir / "server.key";
  return pki;
}

struct TlsTestServer::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  Mode mode;
  std::function<std::string(const std::string&)> respond;
  // Guards heads, which sessions append to on the server's thread while test threads read it.
  mutable std::mutex mutex;
  std::vector<std::string> heads;
  std::thread thread;

  asio::awaitable<void> session(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls);
    try {
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      asio::streambuf buf;
      // n counts up to and including the blank line; any bytes after it stay in buf unread.
      std::size_t n = co_await asio::async_read_until(stream, buf, "\r\n\r\n", asio::use_awaitable);
      std::string head(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
      {
        std::lock_guard lock(mutex);
        heads.push_back(head);
      }
      asio::steady_timer timer(io);
      switch (mode) {
        case Mode::answer: {
          std::string reply =
              respond
                  ? respond(head)
                  : std::string(
                        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
          co_await asio::async_write(stream, asio::buffer(reply), asio::use_awaitable);
          // Sends the TLS close notify after the reply, so the client sees a clean end.
          co_await stream.async_shutdown(asio::use_awaitable);
          break;
        }
        case Mode::never_answer:
          // Holds the connection open with no reply; the destructor's io.stop() ends the wait long
          // before 5 minutes pass.
          timer.expires_after(std::chrono::minutes(5));
          co_await timer.async_wait(asio::use_awaitable);
          break;
        // 1000 body bytes at 200 ms each would take 200 seconds, longer than a test waits.
        case Mode::trickle_body: {
          std::string headText = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
          co_await asio::async_write(stream, asio::buffer(headText), asio::use_awaitable);
          for (int i = 0; i < 1000; ++i) {
            timer.expires_after(std::chrono::milliseconds(200));
            co_await timer.async_wait(asio::use_awaitable);
            co_await asio::async_write(stream, asio::buffer("x", 1), asio::use_awaitable);
          }
          break;
        }
      }
    } catch (const std::exception&) {
      // The client went away or refused the certificate: nothing more to do.
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
      // Detached, so each session runs alongside the accept loop and every other session.
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }
};

TlsTestServer::TlsTestServer(const TestPki& pki, Mode mode,
                             std::function<std::string(const std::string&)> respond)
    : impl_(std::make_unique<Impl>()) {
  impl_->mode = mode;
  impl_->respond = std::move(respond);
  // These loads throw if the files are missing or the key does not match the certificate.
  impl_->tls.use_certificate_chain_file(pki.server_cert.string());
  impl_->tls.use_private_key_file(pki.server_key.string(), asio::ssl::context::pem);
  // Port 0 lets the system pick a free port, which is read back into port_ before the thread
  // starts.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Spawned before run() starts, so the io_context has work and run() does not return at once.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

TlsTestServer::~TlsTestServer() {
  // Stops the loop and abandons sessions mid-wait; the join makes sure no handler still runs while
  // Impl is destroyed.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::vector<std::string> TlsTestServer::heads() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->heads;
}

}  // namespace quellion::testing
