#include "service/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

#include "build_config.h"
#include "context/app_context.h"
#include "lib/log.h"
#include "lib/runtime.h"

namespace quellion::service {

namespace {

constexpr std::string_view kTarget = "quellion_lib::tunnel";
constexpr std::size_t kMaxIdleHandles = 8;

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool curl_ready() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

HttpError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpError::Kind::builder;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpError::Kind::connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::timeout;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return HttpError::Kind::tls;
    default:
      return HttpError::Kind::transport;
  }
}

}  // namespace

std::string trim_base_url(std::string_view address) {
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  return std::string(address);
}

std::string service_base_url() {
  std::string_view configured = build::kServiceBaseUrl;
  if (configured.empty()) configured = "http://localhost:4000";
  return trim_base_url(configured);
}

// The shared client. Easy handles are kept in a small idle pool between requests: a handle
// keeps its live connections across curl_easy_reset, which gives connection reuse without
// sharing one connection cache between threads (libcurl does not support that). DNS answers
// and TLS sessions are shared through a share handle, which is thread-safe with its locks.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options) : options_(std::move(options)) {}
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  ~HttpClient() {
    for (CURL* h : idle_) curl_easy_cleanup(h);
    if (share_) curl_share_cleanup(share_);
  }

  std::expected<void, std::string> init() {
    if (!curl_ready()) return std::unexpected("libcurl could not be initialised");
    curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (!info || !(info->features & CURL_VERSION_SSL))
      return std::unexpected("libcurl has no TLS support");
    roots_ = std::string(context::root_certificates_pem());
    if (options_.extra_root_pem) {
      if (!roots_.empty() && roots_.back() != '\n') roots_ += '\n';
      roots_ += *options_.extra_root_pem;
    }
    share_ = curl_share_init();
    if (!share_) return std::unexpected("libcurl share handle could not be created");
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &HttpClient::lock_cb);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &HttpClient::unlock_cb);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    user_agent_ = fmt::format("{}/{}", build::kPackageName, build::kVersion);
    return {};
  }

  CURL* acquire() {
    {
      std::lock_guard lock(pool_mutex_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }

  void release(CURL* h) {
    if (!h) return;
    std::lock_guard lock(pool_mutex_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }

  // Settings every request carries.
  void apply_defaults(CURL* h) {
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SHARE, share_);
    curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent_.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Only the built-in roots: the default CA file and folder are cleared so the system store
    // is never read, for the server and for an HTTPS proxy alike.
    curl_blob blob{roots_.data(), roots_.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &blob);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  }

 private:
  static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<HttpClient*>(self)->share_locks_[index(data)].lock();
  }
  static void unlock_cb(CURL*, curl_lock_data data, void* self) {
    static_cast<HttpClient*>(self)->share_locks_[index(data)].unlock();
  }
  static std::size_t index(curl_lock_data data) {
    auto i = static_cast<std::size_t>(data);
    return i < CURL_LOCK_DATA_LAST ? i : 0;
  }

  HttpClientOptions options_;
  std::string roots_;
  std::string user_agent_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks_;
  std::mutex pool_mutex_;
  std::vector<CURL*> idle_;
};

std::expected<std::shared_ptr<HttpClient>, std::string> build_http_client(
    HttpClientOptions options) {
  auto client = std::make_shared<HttpClient>(std::move(options));
  if (auto ok = client->init(); !ok) return std::unexpected(ok.error());
  return client;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  const std::string wanted = lower(name);
  std::optional<std::string> found;
  for (const auto& [k, v] : headers_)
    if (k == wanted) found = v;
  return found;
}

RequestBuilder::RequestBuilder(std::shared_ptr<HttpClient> client, std::string method,
                               std::string url)
    : client_(std::move(client)), method_(std::move(method)), url_(std::move(url)) {
  if (!curl_ready()) {
    build_error_ = HttpError{HttpError::Kind::builder, "libcurl could not be initialised"};
    return;
  }
  // Parse now so a bad address is reported as the builder's error when the request is sent.
  CURLU* parsed = curl_url();
  CURLUcode rc =
      parsed ? curl_url_set(parsed, CURLUPART_URL, url_.c_str(), 0) : CURLUE_OUT_OF_MEMORY;
  if (rc != CURLUE_OK)
    build_error_ = HttpError{HttpError::Kind::builder,
                             fmt::format("builder error: {}", curl_url_strerror(rc))};
  if (parsed) curl_url_cleanup(parsed);
  if (!client_ && !build_error_)
    build_error_ = HttpError{HttpError::Kind::builder, "builder error: no client"};
  if (method_.empty() && !build_error_)
    build_error_ = HttpError{HttpError::Kind::builder, "builder error: no method"};
}

RequestBuilder& RequestBuilder::header(std::string_view name, std::string_view value) {
  if (name.find_first_of(":\r\n") != std::string_view::npos ||
      value.find_first_of("\r\n") != std::string_view::npos) {
    if (!build_error_)
      build_error_ = HttpError{HttpError::Kind::builder, "builder error: invalid header"};
    return *this;
  }
  headers_.emplace_back(std::string(name), std::string(value));
  return *this;
}

RequestBuilder& RequestBuilder::bearer_token(std::string_view token) {
  return header("Authorization", fmt::format("Bearer {}", token));
}

RequestBuilder& RequestBuilder::body(std::string bytes, std::string_view content_type) {
  body_ = std::move(bytes);
  return header("Content-Type", content_type);
}

RequestBuilder& RequestBuilder::json(const nlohmann::json& value) {
  try {
    return body(value.dump(), "application/json");
  } catch (const nlohmann::json::exception& e) {
    if (!build_error_)
      build_error_ =
          HttpError{HttpError::Kind::builder, fmt::format("builder error: {}", e.what())};
    return *this;
  }
}

namespace {

struct Transfer {
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  int last_status = 0;
  bool head_done = false;  // the final (non-1xx) response head has been received whole
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<Transfer*>(user)->body.append(data, size * n);
  return size * n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response head (after a 1xx or a proxy's answer): start over.
    t->headers.clear();
    t->head_done = false;
    auto sp = line.find(' ');
    t->last_status =
        sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line.empty()) {
    if (t->last_status >= 200) t->head_done = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    t->headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

}  // namespace

std::expected<HttpResponse, HttpError> RequestBuilder::send_blocking() {
  if (build_error_) return std::unexpected(*build_error_);
  CURL* h = client_->acquire();
  if (!h)
    return std::unexpected(
        HttpError{HttpError::Kind::transport, "libcurl handle could not be created"});
  client_->apply_defaults(h);

  curl_slist* list = nullptr;
  bool has_accept =
      std::ranges::any_of(headers_, [](const auto& kv) { return lower(kv.first) == "accept"; });
  if (!has_accept) list = curl_slist_append(list, "Accept: */*");
  // A body never waits for "100 Continue".
  list = curl_slist_append(list, "Expect:");
  for (const auto& [k, v] : headers_) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    list = curl_slist_append(list, line.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_URL, url_.c_str());

  if (method_ == "GET" && !body_) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method_ == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (body_ || method_ == "POST" || method_ == "PUT") {
      const std::string& bytes = body_ ? *body_ : std::string();
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
      curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, bytes.c_str());
    }
    if (method_ != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_.c_str());
  }

  Transfer t;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The handle must not keep pointers into this frame once it goes back to the pool.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(list);
  client_->release(h);

  std::optional<HttpError> failure;
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    failure =
        HttpError{kind_of(rc), fmt::format("error sending request for url ({}): {}", url_, text)};
  }
  if (failure && !t.head_done) {
    log::debug(kTarget, "{} {} failed: {}", method_, url_, failure->message);
    return std::unexpected(*failure);
  }
  HttpResponse response;
  response.status_ = static_cast<int>(status);
  response.headers_ = std::move(t.headers);
  response.body_ = std::move(t.body);
  if (failure) {
    failure->message = fmt::format("error decoding response body: {}", failure->message);
    response.body_.clear();
    response.body_error_ = std::move(failure);
  }
  log::debug(kTarget, "{} {} -> {}", method_, url_, response.status_);
  return response;
}

namespace {

boost::asio::awaitable<std::expected<HttpResponse, HttpError>> send_owned(
    std::shared_ptr<RequestBuilder> request) {
  auto transfer = [request] { return request->send_blocking(); };
  co_return co_await rt::run_blocking(std::move(transfer));
}

}  // namespace

boost::asio::awaitable<std::expected<HttpResponse, HttpError>> RequestBuilder::send() {
  // Not a coroutine itself: the copy is taken now, because callers often send from a temporary
  // that is gone by the time the returned (lazily started) coroutine first runs.
  return send_owned(std::make_shared<RequestBuilder>(*this));
}

RequestBuilder service_request(const std::shared_ptr<HttpClient>& client, std::string method,
                               std::string url) {
  return RequestBuilder(client, std::move(method), std::move(url));
}

std::expected<std::string, HttpError> read_response_body(HttpResponse response) {
  if (response.body_error_) return std::unexpected(std::move(*response.body_error_));
  return std::move(response.body_);
}

}  // namespace quellion::service
