// A TLS server on a loopback port for HTTP client tests, with certificates from a throw-away
// test CA made by the openssl command.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quellion::testing {

// A CA and a server certificate signed by it, in a fresh folder. The server certificate's names
// are `names` (openssl's subjectAltName syntax), 127.0.0.1 and localhost unless given.
struct TestPki {
  std::filesystem::path dir;
  std::string ca_pem;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
};
TestPki make_test_pki(const std::filesystem::path& dir, const std::string& ca_name,
                      const std::string& names = "IP:127.0.0.1,DNS:localhost");

class TlsTestServer {
 public:
  enum class Mode {
    answer,        // replies what `respond` returns for the request head
    never_answer,  // reads the request and stays silent
    trickle_body,  // sends a head at once, then one body byte every 200 ms
  };
  TlsTestServer(const TestPki& pki, Mode mode,
                std::function<std::string(const std::string& head)> respond = {});
  ~TlsTestServer();

  std::uint16_t port() const { return port_; }
  // The request heads received so far.
  std::vector<std::string> heads() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace quellion::testing
