// The client's requests and the address parser; the thread that runs libcurl's multi interface
// is service/curl_multi.cpp.
#include "service/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <unordered_map>

#include "build_config.h"
#include "context/root_certificates.h"
#include "lib/log.h"
#include "lib/runtime.h"
#include "service/curl_multi.h"
#include "service/restricted_roots.h"

namespace quellion::service {

namespace asio = boost::asio;
using SendResult = std::expected<HttpResponse, HttpError>;

namespace {

constexpr std::string_view kTarget = "quellion_lib::tunnel";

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

// Reads PEM certificates into the store as libcurl reads a PEM list it is handed: every
// certificate (and any revocation list) of the text, and at least one. False when one cannot be
// read or added.
bool add_pem(X509_STORE* store, std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!in) return false;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(in.get(), nullptr, nullptr, nullptr);
  if (!infos) return false;
  int added = 0;
  bool ok = true;
  for (int at = 0; ok && at < sk_X509_INFO_num(infos); ++at) {
    const X509_INFO* info = sk_X509_INFO_value(infos, at);
    if (info->x509) {
      ok = X509_STORE_add_cert(store, info->x509) == 1;
      added += ok ? 1 : 0;
    }
    if (ok && info->crl) {
      ok = X509_STORE_add_crl(store, info->crl) == 1;
      added += ok ? 1 : 0;
    }
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  return ok && added > 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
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

bool is_loopback_host(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (lower(host) == "localhost") return true;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

namespace {

// Whether the address names this machine. A text that does not parse is not.
bool loopback_url(const std::string& url) {
  if (!curl_ready() || url.find('\0') != std::string::npos) return false;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return false;
  char* host = nullptr;
  const bool loopback = curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host &&
                        is_loopback_host(host);
  curl_free(host);
  return loopback;
}

}  // namespace

std::expected<void, std::string> credential_transport(std::string_view url) {
  if (!curl_ready()) return std::unexpected(std::string("libcurl could not be initialised"));
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  const std::string owned(url);
  if (!parsed || owned.find('\0') != std::string::npos ||
      curl_url_set(parsed.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK)
    return std::unexpected(std::string("refused to send the credential to an unusable address"));
  auto part = [&](CURLUPart which) {
    char* out = nullptr;
    std::string text;
    if (curl_url_get(parsed.get(), which, &out, 0) == CURLUE_OK && out) text = out;
    curl_free(out);
    return text;
  };
  const std::string scheme = lower(part(CURLUPART_SCHEME));
  const std::string host = part(CURLUPART_HOST);
  if (scheme == "https") return {};
  if (scheme == "http" && is_loopback_host(host)) return {};
  return std::unexpected(fmt::format(
      "refused to send the credential over plain {} to {}: only https, or http to this machine",
      scheme, host));
}

std::expected<std::string, std::string> parse_url(std::string_view text) {
  if (!curl_ready()) return std::unexpected(std::string("libcurl could not be initialised"));
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) return std::unexpected(std::string(curl_url_strerror(CURLUE_OUT_OF_MEMORY)));
  std::string owned(text);
  if (owned.find('\0') != std::string::npos)
    return std::unexpected(std::string(curl_url_strerror(CURLUE_MALFORMED_INPUT)));
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(),
                              CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  char* out = nullptr;
  rc = curl_url_get(url.get(), CURLUPART_URL, &out, 0);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  std::string result(out);
  curl_free(out);
  return result;
}

// One request in flight: the request as it was sent, curl's handle for it, what has arrived so
// far and whom to tell when it ends.
struct Transfer {
  Transfer(RequestBuilder r, std::chrono::steady_clock::time_point at)
      : request(std::move(r)), asked(at) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() { release(); }

  // Ends curl's part: on the client's thread, because a handle that shares the client's TLS
  // sessions touches them as it goes.
  void release() {
    if (easy) curl_easy_cleanup(easy);
    easy = nullptr;
    curl_slist_free_all(header_list);
    header_list = nullptr;
  }

  RequestBuilder request;
  const std::chrono::steady_clock::time_point asked;
  // Emplaced, never assigned: Boost 1.81's assignment of this type recurses without end.
  std::optional<asio::any_completion_handler<void(SendResult)>> handler;
  asio::any_io_executor executor;  // where the handler runs

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  // The latest response head; a 1xx head, a redirect that is followed or a proxy's answer is
  // replaced by the next one.
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool head_done = false;  // the final head has been received whole
  std::string body;
  // A streamed body: the head handed to the chunk handler, a refused (non-2xx) body left
  // unread, or the handler's failure.
  std::optional<HttpResponse> stream_head;
  bool body_refused = false;
  std::optional<std::string> handler_error;
};

// The shared client: one curl multi handle, whose connection cache every request shares, run by
// a thread of the client's own (CurlMulti). Every curl call happens on that thread, so no curl
// handle is ever used by two threads at once.
//
// Each request keeps the client alive until its result is delivered. The thread lets go of a
// request only by handing it to the request's own executor with its result, so the last owner
// is never let go of on the thread, which the destructor joins.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options) : options_(std::move(options)) {}
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Runs when the last request has ended and the last owner lets go, never on the thread.
  ~HttpClient() {
    multi_.reset();  // the thread first, then the handle, before the share its connections used
    if (share_) curl_share_cleanup(share_);
    curl_slist_free_all(connect_to_);
    X509_STORE_free(roots_);
  }

  std::expected<void, std::string> init() {
    if (!curl_ready()) return std::unexpected("libcurl could not be initialised");
    curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (!info || !(info->features & CURL_VERSION_SSL))
      return std::unexpected("libcurl has no TLS support");
    // The restricted roots are enforced on OpenSSL's configuration of each connection.
    if (!info->ssl_version || !std::string_view(info->ssl_version).starts_with("OpenSSL/"))
      return std::unexpected(fmt::format("libcurl's TLS library ({}) is not OpenSSL",
                                         info->ssl_version ? info->ssl_version : "none"));
    // The roots are read once, here, into the one store that every connection's TLS
    // configuration shares: reading some 120 PEM certificates costs tens of milliseconds on the
    // client's thread, which a connection handed them as text would pay again each time.
    roots_ = X509_STORE_new();
    if (!roots_ || !add_pem(roots_, context::root_certificates_pem()))
      return std::unexpected("the built-in root certificates could not be read");
    if (options_.extra_root_pem && !add_pem(roots_, *options_.extra_root_pem))
      return std::unexpected("the extra root could not be read");
    // The checks libcurl sets on a store it fills itself (no revocation list given, partial
    // chains allowed): the trust decisions stay what they were with the roots as text.
    X509_STORE_set_flags(roots_, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    auto restricted = restricted_roots(options_.extra_root_pem, options_.extra_root_suffix);
    if (!restricted) return std::unexpected(restricted.error());
    restricted_ = std::move(*restricted);
    for (const auto& [host, address] : options_.host_addresses) {
      const std::string entry = fmt::format("{}::{}:", host, address);
      curl_slist* more = curl_slist_append(connect_to_, entry.c_str());
      if (!more) return std::unexpected("libcurl could not take the test addresses");
      connect_to_ = more;
    }
    // TLS sessions are kept across requests (connections are, by the multi handle itself).
    // The share needs no locks: it is only used on the client's thread.
    share_ = curl_share_init();
    if (!share_) return std::unexpected("libcurl share handle could not be created");
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    multi_.emplace([this](CURL* easy, CURLcode result) { finished(easy, result); });
    if (auto ok = multi_->init(); !ok) return std::unexpected(ok.error());
    user_agent_ = fmt::format("{}/{}", build::kPackageName, build::kVersion);
    return {};
  }

  // Starts the transfer on its client's thread, or fails it at once when it could not be built.
  // Its handler is called when it ends.
  static void start(std::shared_ptr<Transfer> t) {
    if (t->request.build_error_) {
      HttpError error = *t->request.build_error_;
      deliver(std::move(t), std::unexpected(std::move(error)));
      return;
    }
    // The transfer holds the client; the work holds neither more.
    HttpClient* self = t->request.client_.get();
    self->multi_->post([self, t = std::move(t)]() mutable { self->begin(std::move(t)); });
  }

 private:
  // Calls the transfer's handler with the result, on the handler's own executor, which also
  // lets go of the transfer (and with it perhaps of the client) there.
  static void deliver(std::shared_ptr<Transfer> t, SendResult result) {
    auto handler = std::move(*t->handler);
    t->release();
    auto executor = t->executor;
    asio::post(executor, [handler = std::move(handler), result = std::move(result),
                          t = std::move(t)]() mutable {
      t.reset();
      std::move(handler)(std::move(result));
    });
  }

  void begin(std::shared_ptr<Transfer> t) {
    CURL* h = curl_easy_init();
    if (!h) {
      deliver(std::move(t), std::unexpected(HttpError{HttpError::Kind::transport,
                                                      "libcurl handle could not be created"}));
      return;
    }
    t->easy = h;
    if (auto limit = configure(*t); !limit) {
      deliver(std::move(t), std::unexpected(limit.error()));
      return;
    }
    running_.emplace(h, t);
    if (CURLMcode rc = multi_->add(h); rc != CURLM_OK) {
      running_.erase(h);
      deliver(std::move(t),
              std::unexpected(HttpError{HttpError::Kind::transport,
                                        fmt::format("error sending request for url ({}): {}",
                                                    t->request.url_, curl_multi_strerror(rc))}));
    }
  }

  // Sets every option of the request on its handle. Fails when the time limit has already run
  // out while the request waited to start.
  std::expected<void, HttpError> configure(Transfer& t) {
    const RequestBuilder& r = t.request;
    CURL* h = t.easy;
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // curl looks names up on a thread of its own. When a request ends while its lookup is still
    // under way (its time limit), curl would otherwise wait for that thread here, on the client's
    // thread, for as long as the system's resolver takes, holding up every other request and the
    // program's shut-down. The lookup's thread is left to end on its own instead.
    curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(h, CURLOPT_SHARE, share_);
    if (r.user_agent_) curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent_.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, r.schemes_.c_str());
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, r.schemes_.c_str());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, r.max_redirects_ > 0 ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, r.max_redirects_);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!r.unlimited_) {
      const auto limit = r.time_limit_.value_or(options_.total_timeout);
      const auto left = limit - (std::chrono::steady_clock::now() - t.asked);
      if (left <= std::chrono::milliseconds::zero())
        return std::unexpected(HttpError{
            HttpError::Kind::timeout,
            fmt::format("error sending request for url ({}): the time limit ran out before the "
                        "request could start",
                        r.url_)});
      // curl counts whole milliseconds and was seen to give up within the last one before its
      // limit: rounded up, and one more, the request never ends before its own limit.
      const auto curl_limit =
          std::chrono::ceil<std::chrono::milliseconds>(left) + std::chrono::milliseconds(1);
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(curl_limit.count()));
    }
    if (r.low_speed_bytes_ > 0 && r.low_speed_time_.count() > 0) {
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, r.low_speed_bytes_);
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(r.low_speed_time_.count()));
    }
    // Only the built-in roots: the default CA file and folder are cleared so that curl reads no
    // roots at all (the system store never), for the server and for an HTTPS proxy alike; each
    // connection's TLS configuration is then given the client's store (on_ssl_ctx).
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, this);
    if (curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &HttpClient::on_ssl_ctx) != CURLE_OK)
      return std::unexpected(HttpError{
          HttpError::Kind::tls,
          fmt::format("error sending request for url ({}): libcurl cannot restrict the roots",
                      r.url_)});
    if (connect_to_) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to_);
    // curl resends only what it sent on a reused connection.
    if (r.at_most_once_) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);

    const bool has_accept =
        std::ranges::any_of(r.headers_, [](const auto& kv) { return lower(kv.first) == "accept"; });
    if (!has_accept) t.header_list = curl_slist_append(t.header_list, "Accept: */*");
    // A body never waits for "100 Continue".
    t.header_list = curl_slist_append(t.header_list, "Expect:");
    for (const auto& [k, v] : r.headers_) {
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      t.header_list = curl_slist_append(t.header_list, line.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.header_list);
    curl_easy_setopt(h, CURLOPT_URL, r.url_.c_str());
    // This machine is reached directly: a proxy in the environment would otherwise be handed the
    // bearer token that plain http to a loopback service carries in the clear.
    if (loopback_url(r.url_)) curl_easy_setopt(h, CURLOPT_PROXY, "");

    if (r.method_ == "GET" && !r.body_) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (r.method_ == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      if (r.body_ || r.method_ == "POST" || r.method_ == "PUT") {
        const std::string& bytes = r.body_ ? *r.body_ : std::string();
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
        curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, bytes.c_str());
      }
      if (r.method_ != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method_.c_str());
    }

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &HttpClient::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HttpClient::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    return {};
  }

  // Each TLS connection's own configuration, before its handshake (curl has set up its own
  // empty store by then, which this one replaces). The store is shared, not copied; the client
  // outlives every connection of its transfers.
  static CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* client) {
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    const auto* self = static_cast<const HttpClient*>(client);
    SSL_CTX_set1_cert_store(ctx, self->roots_);
    restrict_roots(ctx, &self->restricted_);
    return CURLE_OK;
  }

  // Every response head of every request is read here.
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new response head (after a 1xx, a redirect or a proxy's answer): start over.
      t->headers.clear();
      t->head_done = false;
      t->status = 0;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos && line.size() >= sp + 4) {
        std::string_view code = line.substr(sp + 1, 3);
        if (std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; }))
          t->status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
      }
    } else if (line.empty()) {
      if (t->status >= 200) t->head_done = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t->headers.emplace_back(lower(line.substr(0, colon)),
                              std::string(trim(line.substr(colon + 1))));
    }
    return size * n;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t length = size * n;
    const ChunkHandler& on_chunk = t->request.on_chunk_;
    if (!on_chunk) {
      t->body.append(data, length);
      return length;
    }
    if (t->status < 200 || t->status > 299) {
      // Nobody wants an error page piece by piece; stop reading it.
      t->body_refused = true;
      return CURL_WRITEFUNC_ERROR;
    }
    if (!t->stream_head) {
      HttpResponse head;
      head.status_ = t->status;
      head.headers_ = t->headers;
      t->stream_head = std::move(head);
    }
    try {
      on_chunk(*t->stream_head, std::string_view(data, length));
    } catch (const std::exception& e) {
      t->handler_error = e.what();
      return CURL_WRITEFUNC_ERROR;
    } catch (...) {
      t->handler_error = "the body could not be taken";
      return CURL_WRITEFUNC_ERROR;
    }
    return length;
  }

  // A transfer that curl has finished: out of the multi handle, and its result to its caller.
  void finished(CURL* h, CURLcode rc) {
    auto it = running_.find(h);
    if (it == running_.end()) return;
    std::shared_ptr<Transfer> t = std::move(it->second);
    running_.erase(it);
    multi_->remove(h);
    finish(std::move(t), rc);
  }

  // Whether curl wrote the request's head and all of its body to the connection.
  static bool went_out_whole(const Transfer& t) {
    long head = 0;
    curl_off_t body = 0;
    if (curl_easy_getinfo(t.easy, CURLINFO_REQUEST_SIZE, &head) != CURLE_OK || head <= 0)
      return false;
    if (curl_easy_getinfo(t.easy, CURLINFO_SIZE_UPLOAD_T, &body) != CURLE_OK) return false;
    const auto& wanted = t.request.body_;
    return body == static_cast<curl_off_t>(wanted ? wanted->size() : 0);
  }

  void finish(std::shared_ptr<Transfer> t, CURLcode rc) {
    const RequestBuilder& r = t->request;
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    std::optional<HttpError> failure;
    const bool refused_body = t->body_refused && rc == CURLE_WRITE_ERROR;
    if (rc != CURLE_OK && !refused_body) {
      std::string text = t->handler_error ? *t->handler_error
                         : t->errbuf[0]   ? std::string(t->errbuf)
                                          : std::string(curl_easy_strerror(rc));
      failure = HttpError{kind_of(rc),
                          fmt::format("error sending request for url ({}): {}", r.url_, text)};
      failure->sent = went_out_whole(*t);
    }
    if (failure && !t->head_done) {
      log::debug(kTarget, "{} {} failed: {}", r.method_, r.url_, failure->message);
      deliver(std::move(t), std::unexpected(std::move(*failure)));
      return;
    }
    HttpResponse response;
    response.status_ = static_cast<int>(status);
    response.headers_ = std::move(t->headers);
    if (failure) {
      failure->message = fmt::format("error decoding response body: {}", failure->message);
      response.body_error_ = std::move(failure);
    } else {
      response.body_ = std::move(t->body);
    }
    log::debug(kTarget, "{} {} -> {}", r.method_, r.url_, response.status_);
    deliver(std::move(t), std::move(response));
  }

  HttpClientOptions options_;
  X509_STORE* roots_ = nullptr;  // the trusted roots, read once, shared by every connection
  std::vector<RestrictedRoot> restricted_;  // read by every connection's TLS verification
  curl_slist* connect_to_ = nullptr;        // the options' host addresses, for curl
  std::string user_agent_;
  CURLSH* share_ = nullptr;
  std::optional<CurlMulti> multi_;
  // The transfers curl is working on (only the client's thread uses it).
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> running_;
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
  if (lower(name) == "authorization") {
    if (auto safe = credential_transport(url_); !safe) {
      // The request is never sent, so nothing reaches the wire; one line tells why the service
      // cannot be reached, without repeating it for every request after.
      static std::atomic<bool> told{false};
      if (!told.exchange(true)) log::warn(kTarget, "{}", safe.error());
      if (!build_error_)
        build_error_ = HttpError{HttpError::Kind::builder, "builder error: " + safe.error()};
      return *this;
    }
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

namespace {

template <typename BasicJson>
std::expected<std::string, std::string> json_text(const BasicJson& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("builder error: {}", e.what()));
  }
}

}  // namespace

RequestBuilder& RequestBuilder::json(const nlohmann::json& value) {
  auto text = json_text(value);
  if (text) return body(std::move(*text), "application/json");
  if (!build_error_) build_error_ = HttpError{HttpError::Kind::builder, text.error()};
  return *this;
}

RequestBuilder& RequestBuilder::json(const nlohmann::ordered_json& value) {
  auto text = json_text(value);
  if (text) return body(std::move(*text), "application/json");
  if (!build_error_) build_error_ = HttpError{HttpError::Kind::builder, text.error()};
  return *this;
}

RequestBuilder& RequestBuilder::time_limit(std::chrono::milliseconds limit) {
  time_limit_ = limit;
  unlimited_ = false;
  return *this;
}

RequestBuilder& RequestBuilder::no_time_limit() {
  unlimited_ = true;
  return *this;
}

RequestBuilder& RequestBuilder::low_speed_limit(long bytes_per_second,
                                                std::chrono::seconds period) {
  low_speed_bytes_ = bytes_per_second;
  low_speed_time_ = period;
  return *this;
}

RequestBuilder& RequestBuilder::no_user_agent() {
  user_agent_ = false;
  return *this;
}

RequestBuilder& RequestBuilder::schemes(std::string_view list) {
  schemes_ = std::string(list);
  return *this;
}

RequestBuilder& RequestBuilder::follow_redirects(int max) {
  max_redirects_ = std::max(max, 0);
  return *this;
}

RequestBuilder& RequestBuilder::at_most_once() {
  at_most_once_ = true;
  return *this;
}

RequestBuilder& RequestBuilder::stream_body(ChunkHandler on_chunk) {
  on_chunk_ = std::move(on_chunk);
  return *this;
}

namespace {

struct StartTransfer {
  template <typename Handler>
  void operator()(Handler&& handler, std::shared_ptr<Transfer> t) const {
    t->executor = asio::get_associated_executor(handler, rt::io().get_executor());
    t->handler.emplace(std::forward<Handler>(handler));
    HttpClient::start(std::move(t));
  }
};

asio::awaitable<SendResult> perform(std::shared_ptr<Transfer> t) {
  // Named rather than a temporary of the co_await expression: g++ 12 destroys such temporaries
  // twice.
  auto operation = asio::async_initiate<const asio::use_awaitable_t<>&, void(SendResult)>(
      StartTransfer{}, asio::use_awaitable, std::move(t));
  co_return co_await std::move(operation);
}

}  // namespace

asio::awaitable<SendResult> RequestBuilder::send() {
  // Not a coroutine itself: the copy and the moment the request was asked for are taken now,
  // because callers often send from a temporary that is gone by the time the returned (lazily
  // started) coroutine first runs.
  return perform(std::make_shared<Transfer>(*this, std::chrono::steady_clock::now()));
}

std::expected<HttpResponse, HttpError> RequestBuilder::send_blocking() {
  return asio::co_spawn(rt::io(), send(), asio::use_future).get();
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
