// A plain HTTP server on a loopback port that answers each request after a delay it chooses from
// the request head, or never: a slow or stuck phone service for the HTTP client's tests and
// benchmarks. Every connection is served at once, on one thread of its own. It can also hold
// every answer until a number of requests are waiting at once, which only a client that sends
// them all at the same time gets past, however slow the machine.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quellion::testing {

class DelayedHttpServer {
 public:
  // How long to wait before answering a request head; none: never answer it.
  using Delay = std::function<std::optional<std::chrono::milliseconds>(const std::string& head)>;
  // With `answer_when_waiting` above 0, no request is answered (nor its delay begun) before that
  // many request heads have arrived.
  explicit DelayedHttpServer(Delay delay, std::size_t answer_when_waiting = 0);
  ~DelayedHttpServer();
  DelayedHttpServer(const DelayedHttpServer&) = delete;
  DelayedHttpServer& operator=(const DelayedHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by the path.
  std::string url(const std::string& path) const;
  // Request heads received so far.
  std::size_t requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace quellion::testing
