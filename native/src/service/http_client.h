// The phone service's base address and the one HTTP client the whole process shares.
//
// Every transfer runs on libcurl's multi interface, on one thread of the client's own that waits
// for all of curl's sockets and timeouts at once, and each result is handed back to the awaiting
// task's executor: a request waits for the network and never for a free thread, and any number
// of requests run at once.
// Every request has one total time limit (20 s unless it sets its own), counted from the moment
// it is sent until its body has been read; TLS trusts only the root certificates built into the
// program.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <map>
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

// Parses an absolute address the way the client does: its normalised text (unsafe characters
// percent-encoded), or the parser's error text.
std::expected<std::string, std::string> parse_url(std::string_view text);

// "localhost" (any case), an IPv4 address in 127.0.0.0/8 or the IPv6 address ::1 (brackets
// allowed): a host on this machine.
bool is_loopback_host(std::string_view host);

// Whether a request to `url` may carry the device's credential: over https, or over plain http
// to a loopback host (the test service). The error says why not. A request that adds an
// "Authorization" header to any other address fails as a builder error and is never sent.
std::expected<void, std::string> credential_transport(std::string_view url);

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
  // The whole request (head and body) had gone out before the failure: the server may have
  // acted on it although no answer came.
  bool sent = false;
};

struct HttpClientOptions {
  // Total limit per request; only tests shorten it.
  std::chrono::milliseconds total_timeout{20'000};
  // PEM of an extra root trusted besides the built-in list; only tests set it.
  std::optional<std::string> extra_root_pem;
  // When set, the extra root is trusted only for names under this suffix (".tr"), as a
  // name-restricted root of the built-in list is; only tests set it.
  std::optional<std::string> extra_root_suffix;
  // Host names reached at these IP addresses instead of the resolver's; only tests set it.
  std::map<std::string, std::string> host_addresses;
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
  friend class HttpClient;
  friend std::expected<std::string, HttpError> read_response_body(HttpResponse response);
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;  // names in lower case
  std::string body_;
  std::optional<HttpError> body_error_;  // a failure after the head arrived
};

// Takes the body of a 2xx response piece by piece as it arrives (RequestBuilder::stream_body).
using ChunkHandler = std::function<void(const HttpResponse& head, std::string_view chunk)>;

// One request on the shared client. A request that cannot be built keeps its error and fails
// when sent.
class RequestBuilder {
 public:
  RequestBuilder(std::shared_ptr<HttpClient> client, std::string method, std::string url);

  RequestBuilder& header(std::string_view name, std::string_view value);
  // "Authorization: Bearer <token>"; refused (the request fails unsent) unless the address is
  // https or http to a loopback host.
  RequestBuilder& bearer_token(std::string_view token);
  RequestBuilder& body(std::string bytes, std::string_view content_type);
  // The value serialised as the body with "Content-Type: application/json".
  RequestBuilder& json(const nlohmann::json& value);
  // The same, with object members in the value's own order.
  RequestBuilder& json(const nlohmann::ordered_json& value);

  // What a request may do differently from the client's settings (the update facility's
  // requests use these).
  // A total limit of its own instead of the client's, also counted from the send.
  RequestBuilder& time_limit(std::chrono::milliseconds limit);
  // No total limit at all, for a download of any size; pair it with low_speed_limit.
  RequestBuilder& no_time_limit();
  // Fails the transfer (as a time-out) when fewer than `bytes_per_second` arrive per second,
  // on average, for `period`.
  RequestBuilder& low_speed_limit(long bytes_per_second, std::chrono::seconds period);
  RequestBuilder& no_user_agent();
  // The schemes allowed for the address and for any redirect, comma-separated ("https");
  // "http,https" unless set.
  RequestBuilder& schemes(std::string_view list);
  // Follows at most this many redirects; none is followed unless set.
  RequestBuilder& follow_redirects(int max);
  // Never sent twice: libcurl sends a request again on a new connection when a kept-alive one
  // dies before any answer, even when the server had read it whole; this request goes out on a
  // connection of its own instead, so it is sent once at most (for a request that must not be
  // repeated, such as a text).
  RequestBuilder& at_most_once();
  // Hands the body of a 2xx response to `on_chunk` as it arrives instead of keeping it; the
  // body of any other status is not read. The handler runs on the client's own thread and must
  // not block. read_response_body then reports only whether the body arrived whole.
  RequestBuilder& stream_body(ChunkHandler on_chunk);

  // Sends the request; the time limit counts from this call. Any HTTP status is a successful
  // send; failures to reach the server, a refused certificate and the time limit are errors.
  // The response arrives with its whole body read (or the failure that cut it short).
  boost::asio::awaitable<std::expected<HttpResponse, HttpError>> send();
  // The same, blocking the calling thread (never call it on the runtime's workers).
  std::expected<HttpResponse, HttpError> send_blocking();

 private:
  friend class HttpClient;
  std::shared_ptr<HttpClient> client_;
  std::string method_;
  std::string url_;
  std::optional<HttpError> build_error_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::optional<std::string> body_;
  std::optional<std::chrono::milliseconds> time_limit_;  // none: the client's
  bool unlimited_ = false;
  long low_speed_bytes_ = 0;
  std::chrono::seconds low_speed_time_{0};
  bool user_agent_ = true;
  std::string schemes_ = "http,https";
  long max_redirects_ = 0;
  bool at_most_once_ = false;
  ChunkHandler on_chunk_;
};

// Starts a request with the given method (GET, PUT, POST, DELETE) and URL on the client.
RequestBuilder service_request(const std::shared_ptr<HttpClient>& client, std::string method,
                               std::string url);

// The whole body of a response, or the failure that cut it short (no partial body). Empty for a
// streamed body that arrived whole.
std::expected<std::string, HttpError> read_response_body(HttpResponse response);

}  // namespace quellion::service
