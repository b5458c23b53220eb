// The phone service's base address and the one HTTP client the whole process shares.
//
// Requests run on libcurl easy handles on the runtime's blocking pool and are awaited from
// coroutines. Every request has one total time limit (20 s) from the start of sending until the
// body has been read; TLS trusts only the root certificates built into the program.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quellion::service {

// The build-time service address with every trailing "/" removed ("http://localhost:4000" when
// the build configured none). Callers append a path that begins with "/".
std::string service_base_url();
// The trimming rule on its own: drops every trailing "/".
std::string trim_base_url(std::string_view address);

struct HttpError {
  enum class Kind {
    builder,    // the request could not be built (an address that does not parse)
    connect,    // no connection (refused, name not resolved, proxy failure)
    tls,        // the server's certificate was refused or the handshake failed
    timeout,    // the total time limit ran out
    transport,  // any other failure while sending or receiving
  };
  Kind kind = Kind::transport;
  std::string message;  // display text; never contains request headers
};

struct HttpClientOptions {
  // Total limit per request; only tests shorten it.
  std::chrono::milliseconds total_timeout{20'000};
  // PEM of an extra root trusted besides the built-in list; only tests set it.
  std::optional<std::string> extra_root_pem;
};

class HttpClient;

// Builds the shared client (user agent "quellion/0.4.0", "Accept: */*", no redirects followed,
// built-in roots only, proxy variables honoured, one connection cache).
std::expected<std::shared_ptr<HttpClient>, std::string> build_http_client(
    HttpClientOptions options = {});

// A response whose head has arrived. The body is taken with read_response_body.
class HttpResponse {
 public:
  int status() const { return status_; }
  // Header lookup by name, case-insensitive; the last value when a header repeats.
  std::optional<std::string> header(std::string_view name) const;

 private:
  friend class RequestBuilder;
  friend std::expected<std::string, HttpError> read_response_body(HttpResponse response);
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;  // names in lower case
  std::string body_;
  std::optional<HttpError> body_error_;  // a failure after the head arrived
};

// One request on the shared client. A request that cannot be built keeps its error and fails
// when sent.
class RequestBuilder {
 public:
  RequestBuilder(std::shared_ptr<HttpClient> client, std::string method, std::string url);

  RequestBuilder& header(std::string_view name, std::string_view value);
  // "Authorization: Bearer <token>".
  RequestBuilder& bearer_token(std::string_view token);
  RequestBuilder& body(std::string bytes, std::string_view content_type);
  // The value serialised as the body with "Content-Type: application/json".
  RequestBuilder& json(const nlohmann::json& value);

  // Sends the request. Any HTTP status is a successful send; failures to reach the server, a
  // refused certificate and the time limit are errors.
  boost::asio::awaitable<std::expected<HttpResponse, HttpError>> send();
  // The same, blocking the calling thread (never call it on the runtime's workers).
  std::expected<HttpResponse, HttpError> send_blocking();

 private:
  std::shared_ptr<HttpClient> client_;
  std::string method_;
  std::string url_;
  std::optional<HttpError> build_error_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::optional<std::string> body_;
};

// Starts a request with the given method (GET, PUT, POST, DELETE) and URL on the client.
RequestBuilder service_request(const std::shared_ptr<HttpClient>& client, std::string method,
                               std::string url);

// The whole body of a response, or the failure that cut it short (no partial body).
std::expected<std::string, HttpError> read_response_body(HttpResponse response);

}  // namespace quellion::service
