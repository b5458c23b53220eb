// The shared HTTP client against a real TLS server on loopback.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <algorithm>
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "context/root_certificates.h"
#include "lib/runtime.h"
#include "service/http_client.h"
#include "support/delayed_http_server.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"
#include "support/tls_test_server.h"

using namespace quellion;
using namespace quellion::service;
using quellion::testing::DelayedHttpServer;
using quellion::testing::TlsTestServer;

namespace {

// A time limit that no machine reaches, for requests whose limit is not what a test is about:
// under ThreadSanitizer on a loaded machine a plain answer can take seconds.
constexpr auto kBeyondAnyMachine = std::chrono::minutes(10);
// How long a test waits for an outcome before it reports a hang instead.
constexpr auto kHang = std::chrono::minutes(3);

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new quellion::testing::TempDir();
    trusted_ = new quellion::testing::TestPki(
        quellion::testing::make_test_pki(dir_->path() / "trusted", "Test Root"));
    foreign_ = new quellion::testing::TestPki(
        quellion::testing::make_test_pki(dir_->path() / "foreign", "Other Root"));
  }
  static void TearDownTestSuite() {
    delete trusted_;
    delete foreign_;
    delete dir_;
  }

  static std::shared_ptr<HttpClient> client(
      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    HttpClientOptions options;
    options.total_timeout = limit;
    options.extra_root_pem = trusted_->ca_pem;
    auto c = build_http_client(options);
    EXPECT_TRUE(c.has_value());
    return *c;
  }
  static std::string url(const TlsTestServer& s, std::string_view path = "/v1/desktop/contacts") {
    return "https://127.0.0.1:" + std::to_string(s.port()) + std::string(path);
  }

  static quellion::testing::TempDir* dir_;
  static quellion::testing::TestPki* trusted_;
  static quellion::testing::TestPki* foreign_;
};

quellion::testing::TempDir* HttpClientTest::dir_ = nullptr;
quellion::testing::TestPki* HttpClientTest::trusted_ = nullptr;
quellion::testing::TestPki* HttpClientTest::foreign_ = nullptr;

// Runs the awaitable send on the runtime, as the commands do.
std::expected<HttpResponse, HttpError> send_on_runtime(RequestBuilder request) {
  auto fut = boost::asio::co_spawn(rt::io(), request.send(), boost::asio::use_future);
  return fut.get();
}

}  // namespace

TEST_F(HttpClientTest, SendsUserAgentAcceptAndBearerAndReadsTheBody) {
  TlsTestServer server(*trusted_, TlsTestServer::Mode::answer);
  auto c = client();
  auto response = send_on_runtime(service_request(c, "GET", url(server)).bearer_token("tok-1"));
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->header("content-length"), "5");
  auto body = read_response_body(std::move(*response));
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, "hello");

  auto heads = server.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_NE(heads[0].find("GET /v1/desktop/contacts HTTP/1.1\r\n"), std::string::npos) << heads[0];
  EXPECT_NE(heads[0].find("\r\nUser-Agent: quellion/0.4.0\r\n"), std::string::npos) << heads[0];
  EXPECT_NE(heads[0].find("\r\nAccept: */*\r\n"), std::string::npos) << heads[0];
  EXPECT_NE(heads[0].find("\r\nAuthorization: Bearer tok-1\r\n"), std::string::npos) << heads[0];
}

TEST_F(HttpClientTest, PostsAJsonBodyAndTakesAnyStatusAsASuccessfulSend) {
  TlsTestServer server(*trusted_, TlsTestServer::Mode::answer, [](const std::string&) {
    return std::string(
        "HTTP/1.1 422 Unprocessable\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  });
  auto c = client();
  auto response = service_request(c, "POST", url(server, "/v1/desktop/messages"))
                      .json(nlohmann::json{{"to", "+15550100"}})
                      .send_blocking();
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status(), 422);
  auto heads = server.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_NE(heads[0].find("POST /v1/desktop/messages HTTP/1.1\r\n"), std::string::npos);
  EXPECT_NE(heads[0].find("\r\nContent-Type: application/json\r\n"), std::string::npos);
}

TEST_F(HttpClientTest, DoesNotFollowRedirects) {
  TlsTestServer server(*trusted_, TlsTestServer::Mode::answer, [](const std::string&) {
    return std::string(
        "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\nConnection: "
        "close\r\n\r\n");
  });
  auto response = service_request(client(), "GET", url(server)).send_blocking();
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status(), 302);
  EXPECT_EQ(server.heads().size(), 1u);
}

TEST_F(HttpClientTest, RefusesACertificateFromACaOutsideTheList) {
  TlsTestServer server(*foreign_, TlsTestServer::Mode::answer);
  auto response = service_request(client(), "GET", url(server)).send_blocking();
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpError::Kind::tls) << response.error().message;
  EXPECT_TRUE(server.heads().empty());
}

// Also with the test CA where OpenSSL looks for the system's roots by default: that file is never
// read.
TEST_F(HttpClientTest, WithoutTheTestCaTheBuiltInListRefusesTheServer) {
  TlsTestServer server(*trusted_, TlsTestServer::Mode::answer);
  ASSERT_EQ(::setenv("SSL_CERT_FILE", (trusted_->dir / "ca.pem").c_str(), 1), 0);
  auto plain = build_http_client();
  ASSERT_TRUE(plain.has_value());
  auto response = service_request(*plain, "GET", url(server)).send_blocking();
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpError::Kind::tls);
}

TEST_F(HttpClientTest, AServerThatNeverAnswersFailsAtTheTimeLimit) {
  TlsTestServer server(*trusted_, TlsTestServer::Mode::never_answer);
  const auto limit = std::chrono::milliseconds(1500);
  const auto start = std::chrono::steady_clock::now();
  auto response = send_on_runtime(service_request(client(limit), "GET", url(server)));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpError::Kind::timeout) << response.error().message;
  EXPECT_GE(elapsed, limit);
}

TEST_F(HttpClientTest, ABodyTrickledPastTheLimitFailsWhenRead) {
  TlsTestServer server(*trusted_, TlsTestServer::Mode::trickle_body);
  // Long enough for the handshake and the head on a loaded machine under ThreadSanitizer (where
  // eight handshakes on one client took seconds); the body (one byte every 200 ms for 1000
  // bytes) still outlasts it by far.
  auto response =
      service_request(client(std::chrono::seconds(15)), "GET", url(server)).send_blocking();
  ASSERT_TRUE(response.has_value()) << "the head arrived, so the send succeeds";
  EXPECT_EQ(response->status(), 200);
  auto body = read_response_body(std::move(*response));
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().kind, HttpError::Kind::timeout) << body.error().message;
}

TEST_F(HttpClientTest, SendFailuresAreValues) {
  // A loopback port with no listener, and an address that does not parse.
  auto c = client();
  auto refused = service_request(c, "GET", "https://127.0.0.1:1/x").send_blocking();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HttpError::Kind::connect) << refused.error().message;

  auto bad = service_request(c, "GET", "http://[not an address/v1").send_blocking();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, HttpError::Kind::builder) << bad.error().message;
}

TEST_F(HttpClientTest, ConcurrentRequestsShareTheClient) {
  TlsTestServer server(*trusted_, TlsTestServer::Mode::answer);
  auto c = client(kBeyondAnyMachine);
  std::vector<std::future<std::expected<HttpResponse, HttpError>>> futures;
  for (int i = 0; i < 8; ++i)
    futures.push_back(boost::asio::co_spawn(rt::io(), service_request(c, "GET", url(server)).send(),
                                            boost::asio::use_future));
  for (auto& f : futures) {
    ASSERT_EQ(f.wait_for(kHang), std::future_status::ready);
    auto r = f.get();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(read_response_body(std::move(*r)).value_or(""), "hello");
  }
}

namespace {

using Clock = std::chrono::steady_clock;

// Never answers "/never"; answers everything else at once.
DelayedHttpServer::Delay at_once_or_never() {
  return [](const std::string& head) -> std::optional<std::chrono::milliseconds> {
    if (head.starts_with("GET /never ")) return std::nullopt;
    return std::chrono::milliseconds(0);
  };
}

struct Outcome {
  std::expected<HttpResponse, HttpError> result;
  Clock::duration took;  // from the send to the answer
};

boost::asio::awaitable<Outcome> timed_send(RequestBuilder request) {
  const auto start = Clock::now();
  auto result = co_await request.send();
  co_return Outcome{std::move(result), Clock::now() - start};
}

// Sends every request at once on the runtime; each future holds its outcome and how long it took.
std::vector<std::future<Outcome>> send_all(std::vector<RequestBuilder> requests) {
  std::vector<std::future<Outcome>> futures;
  for (auto& r : requests)
    futures.push_back(
        boost::asio::co_spawn(rt::io(), timed_send(std::move(r)), boost::asio::use_future));
  return futures;
}

}  // namespace

// The service answers none of 50 requests until all 50 wait at once: with one thread per
// waiting request (a pool of 4) it would see at most 4 and answer none. How long the machine
// takes does not matter.
TEST_F(HttpClientTest, FiftyRequestsToASlowServiceAllRunAtOnce) {
  DelayedHttpServer server(at_once_or_never(), 50);
  auto c = client(kBeyondAnyMachine);
  std::vector<RequestBuilder> requests;
  for (int i = 0; i < 50; ++i) requests.push_back(service_request(c, "GET", server.url("/slow")));
  auto futures = send_all(std::move(requests));
  for (auto& f : futures) {
    ASSERT_EQ(f.wait_for(kHang), std::future_status::ready)
        << "the service has seen " << server.requests() << " of the 50 requests";
    auto outcome = f.get();
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().message;
    EXPECT_EQ(outcome.result->status(), 200);
    EXPECT_EQ(read_response_body(std::move(*outcome.result)).value_or(""), "hello");
  }
  EXPECT_EQ(server.requests(), 50u);
}

// Requests the service never answers fail at their own limit, never before it, and the 50 others
// sent with them are answered. The answered ones wait under a limit no machine reaches and the
// unanswered ones under a short one of their own, so the limit under test is apart from the time
// the machine takes. (That requests do not wait for each other is the test above.)
TEST_F(HttpClientTest, RequestsThatAreNeverAnsweredFailAtTheirLimitWhileOthersGoOn) {
  DelayedHttpServer server(at_once_or_never());
  const auto limit = std::chrono::seconds(3);
  auto c = client(kBeyondAnyMachine);
  std::vector<RequestBuilder> requests;
  for (int i = 0; i < 12; ++i)
    requests.push_back(service_request(c, "GET", server.url("/never")).time_limit(limit));
  for (int i = 0; i < 50; ++i) requests.push_back(service_request(c, "GET", server.url("/now")));
  auto futures = send_all(std::move(requests));

  for (std::size_t i = 12; i < futures.size(); ++i) {
    ASSERT_EQ(futures[i].wait_for(kHang), std::future_status::ready);
    auto outcome = futures[i].get();
    ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().message;
    EXPECT_EQ(outcome.result->status(), 200);
  }
  for (std::size_t i = 0; i < 12; ++i) {
    ASSERT_EQ(futures[i].wait_for(kHang), std::future_status::ready);
    auto outcome = futures[i].get();
    ASSERT_FALSE(outcome.result.has_value());
    EXPECT_EQ(outcome.result.error().kind, HttpError::Kind::timeout)
        << outcome.result.error().message;
    EXPECT_GE(outcome.took, limit);
  }
}

namespace {

// How long reading the built-in root list into a fresh certificate store takes on this machine
// now, as libcurl reads a PEM list it is handed with a connection: the median of five readings.
Clock::duration one_reading_of_the_roots() {
  std::vector<Clock::duration> took;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    const std::string_view pem = context::root_certificates_pem();
    std::unique_ptr<BIO, decltype(&BIO_free)> in(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(),
                                                                  &X509_STORE_free);
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(in.get(), nullptr, nullptr, nullptr);
    for (int at = 0; infos && at < sk_X509_INFO_num(infos); ++at)
      if (X509* cert = sk_X509_INFO_value(infos, at)->x509) X509_STORE_add_cert(store.get(), cert);
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    took.push_back(Clock::now() - start);
  }
  std::ranges::sort(took);
  return took[took.size() / 2];
}

}  // namespace

// 100 requests open new TLS connections at once while a plain request goes out beside them: each
// new connection costs the client's one thread only its handshake, so the plain request is
// answered promptly and every TLS request succeeds. Promptly means within half of what reading
// the root list again for each of those connections takes on this machine now (measured here),
// which is what a client that did so would hold the plain request up by.
TEST_F(HttpClientTest, NewTlsConnectionsAtOnceHoldNoOtherRequestUp) {
  constexpr int kConnections = 100;
  TlsTestServer tls(*trusted_, TlsTestServer::Mode::answer);
  DelayedHttpServer plain(at_once_or_never());
  auto c = client(kBeyondAnyMachine);
  const auto margin = one_reading_of_the_roots() * kConnections / 2;

  std::vector<RequestBuilder> requests;
  for (int i = 0; i < kConnections; ++i) requests.push_back(service_request(c, "GET", url(tls)));
  auto burst = send_all(std::move(requests));
  std::vector<RequestBuilder> beside;
  beside.push_back(service_request(c, "GET", plain.url("/now")));
  auto answered = send_all(std::move(beside));

  ASSERT_EQ(answered[0].wait_for(kHang), std::future_status::ready);
  auto outcome = answered[0].get();
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().message;
  EXPECT_EQ(outcome.result->status(), 200);
  EXPECT_LT(outcome.took, margin) << "the plain request was answered after "
                                  << std::chrono::duration<double, std::milli>(outcome.took).count()
                                  << " ms, beyond "
                                  << std::chrono::duration<double, std::milli>(margin).count()
                                  << " ms";
  for (auto& f : burst) {
    ASSERT_EQ(f.wait_for(kHang), std::future_status::ready);
    auto r = f.get();
    ASSERT_TRUE(r.result.has_value()) << r.result.error().message;
    EXPECT_EQ(read_response_body(std::move(*r.result)).value_or(""), "hello");
  }
  EXPECT_EQ(tls.heads().size(), static_cast<std::size_t>(kConnections));
}

namespace {

// A loopback port that drops every SYN, as a host behind a firewall that drops them does: its
// listener has room for one connection waiting to be accepted, one is waiting and none is ever
// accepted, and Linux drops the SYNs of a listener whose queue is full. A connection to it stays
// "connecting" until the one who asked for it gives up.
class PortThatDropsSyns {
 public:
  PortThatDropsSyns() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (filler_ < 0 || ::connect(filler_, reinterpret_cast<sockaddr*>(&address), length) != 0)
      port_ = 0;
  }
  ~PortThatDropsSyns() {
    if (filler_ >= 0) ::close(filler_);
    if (listener_ >= 0) ::close(listener_);
  }
  PortThatDropsSyns(const PortThatDropsSyns&) = delete;
  PortThatDropsSyns& operator=(const PortThatDropsSyns&) = delete;

  // 0 when the port could not be set up.
  std::uint16_t port() const { return port_; }

  // Whether a connection to it is still not made after `wait`: the system does drop the SYNs.
  bool drops(std::chrono::milliseconds wait) const {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    bool dropped = false;
    if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        errno == EINPROGRESS) {
      pollfd waiting{s, POLLOUT, 0};
      dropped = ::poll(&waiting, 1, static_cast<int>(wait.count())) == 0;
    }
    if (s >= 0) ::close(s);
    return dropped;
  }

 private:
  int listener_ = -1;
  int filler_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace

// curl gives up a connection that runs out of time while connecting and closes its socket
// itself, and the system soon hands that number to a new connection. Round after round, requests
// to a live service go out beside requests to a port that drops every SYN, each of those with a
// short limit of its own (150 to 261 ms): every live request is answered, and every dropped one
// ends as a time-out at its limit, never before.
TEST_F(HttpClientTest, ConnectsThatRunOutOfTimeLeaveTheOtherConnectionsAlone) {
  DelayedHttpServer server(at_once_or_never());
  PortThatDropsSyns dropping;
  ASSERT_NE(dropping.port(), 0) << "no loopback listener: " << std::strerror(errno);
  if (!dropping.drops(std::chrono::milliseconds(200)))
    GTEST_SKIP() << "this system answers connections to a listener whose queue is full "
                    "(net.ipv4.tcp_abort_on_overflow?): no port that drops SYNs";
  const std::string dropped_url = "http://127.0.0.1:" + std::to_string(dropping.port()) + "/x";
  auto c = client(kBeyondAnyMachine);
  constexpr int kRounds = 15, kLive = 8, kDropped = 4;
  int live_failed = 0, dropped_wrong = 0;
  std::string first_live_failure, first_dropped_failure;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<RequestBuilder> requests;
    std::vector<std::chrono::milliseconds> limits;
    for (int i = 0; i < kDropped; ++i) {
      limits.emplace_back(150 + (round * kDropped + i) * 37 % 112);
      requests.push_back(service_request(c, "GET", dropped_url).time_limit(limits.back()));
    }
    for (int i = 0; i < kLive; ++i)
      requests.push_back(service_request(c, "GET", server.url("/now")));
    auto futures = send_all(std::move(requests));
    for (std::size_t i = 0; i < futures.size(); ++i) {
      ASSERT_EQ(futures[i].wait_for(kHang), std::future_status::ready) << "round " << round;
      auto outcome = futures[i].get();
      const std::string what =
          fmt::format("round {}: {} after {:.1f} ms", round,
                      outcome.result ? fmt::format("HTTP {}", outcome.result->status())
                                     : outcome.result.error().message,
                      std::chrono::duration<double, std::milli>(outcome.took).count());
      if (i < kDropped) {
        if (outcome.result || outcome.result.error().kind != HttpError::Kind::timeout ||
            outcome.took < limits[i]) {
          if (!dropped_wrong++)
            first_dropped_failure = fmt::format("{} (limit {} ms)", what, limits[i].count());
        }
      } else if (!outcome.result || outcome.result->status() != 200) {
        if (!live_failed++) first_live_failure = what;
      }
    }
  }
  EXPECT_EQ(live_failed, 0) << live_failed << " of " << kRounds * kLive
                            << " live requests failed, the first: " << first_live_failure;
  EXPECT_EQ(dropped_wrong, 0) << dropped_wrong << " of " << kRounds * kDropped
                              << " dropped requests did not end at their limit, the first: "
                              << first_dropped_failure;
}

// A name that the system's resolver is asked about is looked up on a thread of curl's own, which
// wakes curl through a socket that curl opens and closes itself, and whose number the next
// socket soon takes. Requests to such names, one after another on one client, each end as the
// lookup decides (answered, or the name not found), never held until their limit.
TEST_F(HttpClientTest, RequestsToNamesTheResolverLooksUpEndWithTheirLookup) {
  DelayedHttpServer server(at_once_or_never());
  auto c = client(kBeyondAnyMachine);
  const std::string port = std::to_string(server.port());
  // The machine's own name is usually in its hosts file; a name that is not makes the request
  // fail to connect, which is as good here.
  char own[256] = {};
  ASSERT_EQ(::gethostname(own, sizeof own - 1), 0);
  const std::string host = own;
  for (const std::string& name : {host, std::string("name.invalid"), host, host}) {
    SCOPED_TRACE(name);
    auto sent = boost::asio::co_spawn(
        rt::io(), service_request(c, "GET", "http://" + name + ":" + port + "/now").send(),
        boost::asio::use_future);
    ASSERT_EQ(sent.wait_for(kHang), std::future_status::ready);
    auto result = sent.get();
    if (!result) {
      EXPECT_EQ(result.error().kind, HttpError::Kind::connect) << result.error().message;
      continue;
    }
    EXPECT_EQ(result->status(), 200);
  }
}

// The limit counts from the send, not from the moment the request starts on the client: a
// request whose awaitable is started only after its limit has passed fails at once as a time-out
// and never reaches the service.
TEST_F(HttpClientTest, TheLimitCountsFromTheSend) {
  DelayedHttpServer server(at_once_or_never());
  const auto limit = std::chrono::milliseconds(200);
  auto c = client(kBeyondAnyMachine);
  auto sent = service_request(c, "GET", server.url("/now")).time_limit(limit).send();
  std::this_thread::sleep_for(limit + std::chrono::milliseconds(50));
  auto late = boost::asio::co_spawn(rt::io(), std::move(sent), boost::asio::use_future);
  ASSERT_EQ(late.wait_for(kHang), std::future_status::ready);
  auto result = late.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, HttpError::Kind::timeout) << result.error().message;
  EXPECT_EQ(server.requests(), 0u);

  // The same request started at once is answered.
  auto now = service_request(c, "GET", server.url("/now")).time_limit(kBeyondAnyMachine).send();
  auto answered = boost::asio::co_spawn(rt::io(), std::move(now), boost::asio::use_future);
  ASSERT_EQ(answered.wait_for(kHang), std::future_status::ready);
  EXPECT_TRUE(answered.get().has_value());
  EXPECT_EQ(server.requests(), 1u);
}

TEST_F(HttpClientTest, RequestsCanFollowRedirectsWithoutUserAgentAndOnlyOverAllowedSchemes) {
  TlsTestServer server(*trusted_, TlsTestServer::Mode::answer, [](const std::string& head) {
    if (head.starts_with("GET /start "))
      return std::string(
          "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\nConnection: "
          "close\r\n\r\n");
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  });
  auto c = client();
  auto response = service_request(c, "GET", url(server, "/start"))
                      .no_user_agent()
                      .schemes("https")
                      .follow_redirects(3)
                      .send_blocking();
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(read_response_body(std::move(*response)).value_or(""), "hello");
  auto heads = server.heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_TRUE(heads[1].starts_with("GET /elsewhere ")) << heads[1];
  for (const auto& head : heads) EXPECT_EQ(head.find("User-Agent:"), std::string::npos) << head;

  // A scheme that is not allowed fails before anything is sent; plain requests allow only
  // http and https.
  for (auto [address, schemes] :
       {std::pair<std::string, std::string>{"http://127.0.0.1:1/x", "https"},
        {"file:///etc/hostname", "http,https"}}) {
    auto refused = service_request(c, "GET", address).schemes(schemes).send_blocking();
    ASSERT_FALSE(refused.has_value()) << address;
    EXPECT_EQ(refused.error().kind, HttpError::Kind::builder) << refused.error().message;
  }
}

TEST_F(HttpClientTest, AStreamedBodyArrivesInPiecesAndAnErrorBodyIsNotRead) {
  TlsTestServer server(*trusted_, TlsTestServer::Mode::answer, [](const std::string& head) {
    if (head.starts_with("GET /missing "))
      return std::string(
          "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found");
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  });
  auto c = client();
  struct Case {
    std::string path;
    bool handler_fails;
    int status;
    std::string streamed;
    bool body_error;
  };
  const std::vector<Case> cases = {
      {"/package", false, 200, "hello", false},
      {"/missing", false, 404, "", false},
      {"/package", true, 200, "", true},
  };
  for (const auto& k : cases) {
    auto streamed = std::make_shared<std::string>();
    auto lengths = std::make_shared<std::vector<std::string>>();
    const bool fail = k.handler_fails;
    auto response = service_request(c, "GET", url(server, k.path))
                        .stream_body([streamed, lengths, fail](const HttpResponse& head,
                                                               std::string_view piece) {
                          if (fail) throw std::runtime_error("the disk is full");
                          lengths->push_back(head.header("content-length").value_or("?"));
                          streamed->append(piece);
                        })
                        .send_blocking();
    ASSERT_TRUE(response.has_value()) << k.path << ": " << response.error().message;
    EXPECT_EQ(response->status(), k.status) << k.path;
    auto rest = read_response_body(std::move(*response));
    EXPECT_EQ(*streamed, k.streamed) << k.path;
    for (const auto& length : *lengths) EXPECT_EQ(length, "5");
    if (k.body_error) {
      ASSERT_FALSE(rest.has_value()) << k.path;
      EXPECT_NE(rest.error().message.find("the disk is full"), std::string::npos)
          << rest.error().message;
    } else {
      ASSERT_TRUE(rest.has_value()) << k.path << ": " << rest.error().message;
      EXPECT_EQ(*rest, "") << "a streamed body is not kept as well";
    }
  }
}

// The device's credential goes only over https, or over plain http to this machine. Every refused
// address below would reach the loopback service if it were sent, so the service seeing nothing
// shows that the refusal comes before any connection.
TEST(HttpClientCredential, SentOnlyOverHttpsOrToALoopbackHost) {
  quellion::testing::FakeService service;
  auto client = build_http_client();
  ASSERT_TRUE(client.has_value()) << client.error();
  const std::string port = std::to_string(service.port());
  enum class Outcome { answered, refused, not_http };
  struct Case {
    std::string base;
    bool token;
    Outcome outcome;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + port, true, Outcome::answered},
      {"http://localhost:" + port, true, Outcome::answered},
      {"http://LocalHost:" + port, true, Outcome::answered},
      // https passes the rule; the plain service then fails the TLS handshake.
      {"https://127.0.0.1:" + port, true, Outcome::not_http},
      {"http://0.0.0.0:" + port, true, Outcome::refused},
      {"http://[::ffff:127.0.0.1]:" + port, true, Outcome::refused},
      {"http://localhost.:" + port, true, Outcome::refused},
      // Only requests that carry the credential are held back.
      {"http://0.0.0.0:" + port, false, Outcome::answered},
  };
  for (const auto& c : cases) {
    const std::size_t before = service.requests().size();
    auto request = service_request(*client, "GET", c.base + "/v1/desktop/sms");
    if (c.token) request.bearer_token(service.token());
    auto sent = send_on_runtime(std::move(request));
    const std::size_t arrived = service.requests().size() - before;
    switch (c.outcome) {
      case Outcome::answered:
        EXPECT_TRUE(sent.has_value()) << c.base << ": " << sent.error().message;
        EXPECT_EQ(arrived, 1u) << c.base;
        break;
      case Outcome::not_http:
        ASSERT_FALSE(sent.has_value()) << c.base;
        EXPECT_NE(sent.error().kind, HttpError::Kind::builder) << sent.error().message;
        EXPECT_EQ(arrived, 0u) << c.base;
        break;
      case Outcome::refused:
        ASSERT_FALSE(sent.has_value()) << c.base;
        EXPECT_EQ(sent.error().kind, HttpError::Kind::builder) << c.base;
        EXPECT_NE(sent.error().message.find("refused to send the credential over plain http"),
                  std::string::npos)
            << c.base << ": " << sent.error().message;
        EXPECT_EQ(sent.error().message.find(service.token()), std::string::npos);
        EXPECT_EQ(arrived, 0u) << c.base;
        break;
    }
  }
}

TEST(HttpClientCredential, LoopbackRequestsNeverGoThroughAProxy) {
  quellion::testing::FakeService service;
  quellion::testing::FakeService proxy;
  auto client = build_http_client();
  ASSERT_TRUE(client.has_value()) << client.error();
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  ::setenv("http_proxy", proxy_url.c_str(), 1);
  ::setenv("ALL_PROXY", proxy_url.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  const std::string port = std::to_string(service.port());
  for (const std::string& base : {"http://127.0.0.1:" + port, "http://localhost:" + port}) {
    const std::size_t before = service.requests().size();
    auto request = service_request(*client, "GET", base + "/v1/desktop/sms");
    request.bearer_token(service.token());
    auto sent = send_on_runtime(std::move(request));
    EXPECT_TRUE(sent.has_value()) << base << ": " << sent.error().message;
    EXPECT_EQ(service.requests().size() - before, 1u) << base;
  }
  EXPECT_EQ(proxy.requests().size(), 0u) << proxy.requests().dump();

  // The proxy is used for every other host.
  auto elsewhere = service_request(*client, "GET", "http://service.invalid:" + port + "/v1/x");
  (void)send_on_runtime(std::move(elsewhere));
  EXPECT_EQ(proxy.requests().size(), 1u) << proxy.requests().dump();
  ::unsetenv("http_proxy");
  ::unsetenv("ALL_PROXY");
}

TEST(HttpClientCredential, LoopbackHosts) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},    {"127.255.0.9", true},      {"::1", true},
      {"[::1]", true},        {"localhost", true},        {"LOCALHOST", true},
      {"128.0.0.1", false},   {"126.255.255.255", false}, {"0.0.0.0", false},
      {"::", false},          {"[::2]", false},           {"::ffff:127.0.0.1", false},
      {"localhost.", false},  {"a.localhost", false},     {"", false},
      {"example.com", false},
  };
  for (const auto& [host, loopback] : cases) EXPECT_EQ(is_loopback_host(host), loopback) << host;
}

// One root of the built-in list is trusted only for names under ".tr". Fixture roots made here and
// marked the same way: a certificate chained to one serves a name under ".tr" and nothing else,
// and every name it carries must lie there too. Each server is reached at 127.0.0.1 under the
// name asked for.
TEST(HttpClientRestrictedRoot, ServesOnlyNamesUnderItsSuffix) {
  quellion::testing::TempDir dir;
  struct Case {
    std::string host;
    std::string names;  // the server certificate's
    bool restricted;
    bool accepted;
  };
  const Case cases[] = {
      {"phone.example.tr", "DNS:phone.example.tr", true, true},
      {"a.b.example.tr", "DNS:*.b.example.tr", true, true},
      {"Phone.Example.TR", "DNS:phone.example.tr", true, true},
      {"phone.example.com", "DNS:phone.example.com", true, false},
      {"phone.example.xtr", "DNS:phone.example.xtr", true, false},
      {"tr.example.com", "DNS:tr.example.com", true, false},
      {"phone.example.tr", "DNS:phone.example.tr,DNS:phone.example.com", true, false},
      {"127.0.0.1", "IP:127.0.0.1", true, false},
      // The same certificates from a root without the restriction pass.
      {"phone.example.com", "DNS:phone.example.com", false, true},
      {"127.0.0.1", "IP:127.0.0.1", false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string what = c.host + " with " + c.names + (c.restricted ? ", restricted" : "");
    auto pki = quellion::testing::make_test_pki(dir.path() / std::to_string(n++),
                                                "Restricted Test Root", c.names);
    TlsTestServer server(pki, TlsTestServer::Mode::answer);
    HttpClientOptions options;
    options.extra_root_pem = pki.ca_pem;
    if (c.restricted) options.extra_root_suffix = ".tr";
    options.host_addresses[c.host] = "127.0.0.1";
    auto client = build_http_client(options);
    ASSERT_TRUE(client.has_value()) << client.error();
    const std::string url = "https://" + c.host + ":" + std::to_string(server.port()) + "/";
    auto response = send_on_runtime(service_request(*client, "GET", url));
    if (c.accepted) {
      ASSERT_TRUE(response.has_value()) << what << ": " << response.error().message;
      EXPECT_EQ(response->status(), 200) << what;
      EXPECT_EQ(server.heads().size(), 1u) << what;
    } else {
      ASSERT_FALSE(response.has_value()) << what;
      EXPECT_EQ(response.error().kind, HttpError::Kind::tls)
          << what << ": " << response.error().message;
      EXPECT_NE(response.error().message.find("permitted subtree violation"), std::string::npos)
          << what << ": " << response.error().message;
      EXPECT_TRUE(server.heads().empty()) << what;
    }
  }
}
