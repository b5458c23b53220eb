// The fake phone service (testing/fake_service/server.py) as a child process on a loopback port,
// with its control routes. The process is killed when the object goes.
#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

namespace quellion::testing {

class FakeService {
 public:
  explicit FakeService(std::string token = "test-token");
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", no trailing "/".
  std::string base_url() const;
  const std::string& token() const { return token_; }

  // Queues a scripted answer: {"method", "path" (prefix), "status", "body", "headers",
  // "delay_ms", "chunked", "hold", "times"}.
  void script(const nlohmann::json& script);
  // Opens the gate of that name; requests held at it go on.
  void release(std::string_view hold);
  // Every request received (control routes excluded): method, target, headers, body.
  nlohmann::json requests();
  // Waits, bounded, until `count` requests with this method and target have arrived.
  bool wait_for_requests(std::string_view method, std::string_view target, std::size_t count = 1,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));
  nlohmann::json contacts();
  void set_contacts(const nlohmann::json& contacts);
  // The texting state: {"info", "conversations", "messages": {id: [...]}}.
  nlohmann::json texting();
  void set_texting(const nlohmann::json& texting);
  // What the update address answers: {"status" (default 200), "manifest"}, or null for 204.
  void set_update(const nlohmann::json& update);
  // A package served at base_url() + "/v1/apps/packages/" + name.
  void put_package(std::string_view name, const std::string& bytes);
  void reset();

 private:
  std::string control(const char* method, std::string_view path, const std::string& body = {});

  std::string token_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A loopback port nothing listens on (bound and released at once).
int unused_loopback_port();

}  // namespace quellion::testing
