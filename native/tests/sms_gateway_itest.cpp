// The texting gateway against the fake phone service on loopback.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/log.h"
#include "lib/runtime.h"
#include "service/http_client.h"
#include "service/provisioning.h"
#include "sms/sms_gateway.h"
#include "support/command_call.h"
#include "support/fake_service.h"
#include "support/log_capture.h"

namespace qs = quellion::sms;
namespace qsv = quellion::service;
namespace asio = boost::asio;
using nlohmann::json;
using quellion::Json;
using quellion::OrderedJson;
using quellion::RawBody;
using quellion::Reply;
using quellion::testing::call_command;
using quellion::testing::FakeService;
using quellion::testing::LogCapture;

namespace {

// The conversation id is in lower-case UUID form. It is used both in request paths and in the fake
// service's seeded texting data.
const std::string kConv = "0f8fad5b-d9cb-469f-a165-70867728950e";
// The only token the fake service accepts. TheTokenIsNeverLogged also searches the captured logs
// for it.
const std::string kSecretToken = "tok-5ecret-Zq9";

// A missing token or a missing network profile (profile false) makes requests fail with
// kSignInError before anything is sent, as the refusal test shows. The options let a test shorten
// the client's time limit.
std::shared_ptr<qsv::Provisioning> provisioning(std::optional<std::string> token,
                                                bool profile = true,
                                                qsv::HttpClientOptions options = {}) {
  auto p = std::make_shared<qsv::Provisioning>("unused/account.json",
                                               *qsv::build_http_client(std::move(options)));
  std::optional<qsv::NetworkProfile> np;
  if (profile) np = qsv::NetworkProfile{};
  p->set_provisioned(std::move(np), std::move(token));
  return p;
}

// Blocks the test thread on a future while the request runs on the shared runtime. The 30-second
// wait turns a hang into a thrown error instead of a stuck test.
Reply run(std::shared_ptr<qsv::Provisioning> p, std::string base, qs::TextingRequest request) {
  auto f =
      asio::co_spawn(quellion::rt::io(),
                     qs::send_texting_request(std::move(p), std::move(base), std::move(request)),
                     asio::use_future);
  if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    throw std::runtime_error("the texting request did not end");
  return f.get();
}

// Recorded headers are a list of [name, value] pairs, and the name is matched exactly, with case.
// A missing header reads as empty text, which the tests compare against "".
std::string header(const json& request, std::string_view name) {
  for (const auto& h : request["headers"])
    if (h[0].get<std::string>() == name) return h[1];
  return {};
}

// Each test gets a fresh fake service and a prov that holds a profile and the accepted token. A
// test may replace prov before it calls request.
struct TextingFixture : ::testing::Test {
  FakeService service{kSecretToken};
  std::shared_ptr<qsv::Provisioning> prov = provisioning(kSecretToken);

  Reply request(std::string method, std::string path,
                std::optional<OrderedJson> body = std::nullopt) {
    // Always uses the fixture's current prov, so a test that reassigns prov changes every later
    // request.
    return run(prov, service.base_url(), {std::move(method), std::move(path), std::move(body)});
  }
  // Answers the next request with this status and raw body.
  void answer(int status, json body, json headers = json::object()) {
    service.script({{"status", status}, {"body", std::move(body)}, {"headers", headers}});
  }
};

TEST_F(TextingFixture, ForwardsAllowedRequestsWithTheBearerToken) {
  // Seeds the fake service's own texting data, so these three requests get its built-in answers
  // rather than scripted ones.
  service.set_texting({{"info", {{"enabled", true}, {"numbers", json::array()}}},
                       {"conversations", {{{"id", kConv}, {"remoteNumber", "+12125550142"}}}},
                       {"messages", {{kConv, {{{"body", "hi"}}}}}}});

  auto info = request("GET", "/v1/desktop/sms");
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(*info, (json{{"enabled", true}, {"numbers", json::array()}}));

  auto inbox = request("GET", "/v1/desktop/conversations?");
  ASSERT_TRUE(inbox.has_value()) << inbox.error();
  EXPECT_EQ((*inbox)["conversations"][0]["id"], kConv);

  auto thread = request("GET", "/v1/desktop/conversations/" + kConv + "/messages?limit=100");
  ASSERT_TRUE(thread.has_value()) << thread.error();
  EXPECT_EQ((*thread)["messages"][0]["body"], "hi");

  // requests records every request in the order it arrived, so the indexes follow the three calls
  // above.
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The path goes out unchanged, the empty query's "?" included.
  EXPECT_EQ(requests[1]["target"], "/v1/desktop/conversations?");
  EXPECT_EQ(requests[2]["target"], "/v1/desktop/conversations/" + kConv + "/messages?limit=100");
  // Each of the three GETs carries the bearer token and sends an empty body.
  for (const auto& r : requests) {
    EXPECT_EQ(header(r, "Authorization"), "Bearer " + kSecretToken);
    EXPECT_EQ(r["body"], "");
  }
}

// The hexadecimal id is not lower-cased: the target that arrives matches the sent path byte for
// byte.
TEST_F(TextingFixture, UpperCaseIdsAreForwardedUnchanged) {
  const std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  answer(200, json{{"messages", json::array()}});
  auto r = request("GET", "/v1/desktop/conversations/" + upper + "/messages");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(service.requests()[0]["target"], "/v1/desktop/conversations/" + upper + "/messages");
}

// For POST, a missing body goes out as "{}" and any other JSON value, scalars included, goes out
// compacted with a JSON Content-Type. A GET drops its body and sends no Content-Type.
TEST_F(TextingFixture, PostBodies) {
  struct Case {
    std::string method;
    std::optional<OrderedJson> body;
    std::string sent;  // bytes the service received
    bool has_content_type;
  };
  const Case cases[] = {
      {"POST", std::nullopt, "{}", true},
      // The page's member order is kept.
      {"POST", OrderedJson{{"to", "+1"}, {"from", "+2"}, {"body", "é \""}},
       R"({"to":"+1","from":"+2","body":"é \""})", true},
      {"POST", Json("text"), R"("text")", true},
      {"POST", Json(5), "5", true},
      {"POST", Json::array({1, 2}), "[1,2]", true},
      {"POST", Json(false), "false", true},
      {"GET", Json{{"ignored", true}}, "", false},
  };
  for (const auto& c : cases) {
    // reset clears the recorded requests, so got holds only this case's request.
    service.reset();
    answer(200, json{{"ok", true}});
    // Each method goes to a path that the allowed-path check accepts for it; the assertion below
    // depends on that.
    const std::string path = c.method == "GET" ? "/v1/desktop/sms" : "/v1/desktop/messages";
    auto r = request(c.method, path, c.body);
    ASSERT_TRUE(r.has_value()) << r.error();
    auto got = service.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["method"], c.method);
    EXPECT_EQ(got[0]["body"], c.sent) << c.sent;
    EXPECT_EQ(header(got[0], "Content-Type"), c.has_content_type ? "application/json" : "")
        << c.sent;
    EXPECT_EQ(header(got[0], "Authorization"), "Bearer " + kSecretToken);
  }
}

// Relies on the fake service's built-in handling: the POST creates an outbound message, and its
// conversationId is then used to mark that conversation read.
TEST_F(TextingFixture, SendingATextReturnsTheCreatedMessage) {
  auto r = request("POST", "/v1/desktop/messages",
                   Json{{"from", "+12125550100"}, {"to", "+12125550142"}, {"body", "Hello"}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ((*r)["body"], "Hello");
  EXPECT_EQ((*r)["direction"], "outbound");
  const std::string id = (*r)["conversationId"];

  auto read = request("POST", "/v1/desktop/conversations/" + id + "/read");
  ASSERT_TRUE(read.has_value()) << read.error();
  // The read answer has status 204, so it has no value and reads as JSON null.
  EXPECT_TRUE(read->is_null());  // 204
}

// On success statuses, a body that parses as one JSON value gives that value, surrounding spaces
// allowed. An empty, truncated, doubled or non-JSON body gives null, and a 204 ignores its body.
// On other statuses, only a string "message" member of an object body is passed on, even an empty
// string or one holding markup; anything else gives kServiceError, and so does a 302.
TEST_F(TextingFixture, RepliesAndTheirValues) {
  struct Case {
    int status;
    json body;  // a string is sent as raw bytes
    std::optional<Json> value;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {200, json{{"a", 1}}, Json{{"a", 1}}, {}},
      {201, json::array({1}), Json::array({1}), {}},
      {200, "\"text\"", Json("text"), {}},
      {200, "  7 ", Json(7), {}},
      {200, "null", Json(nullptr), {}},
      {204, "{\"a\":1}", Json(nullptr), {}},
      {200, "", Json(nullptr), {}},
      {200, "{\"a\":", Json(nullptr), {}},
      {200, "{} {}", Json(nullptr), {}},
      {200, "<html>ok</html>", Json(nullptr), {}},
      {404, json{{"message", "Conversation not found."}}, {}, "Conversation not found."},
      {422, json{{"message", "<b>opted out</b>"}, {"code", 3}}, {}, "<b>opted out</b>"},
      {400, json{{"message", ""}}, {}, ""},
      {404, json{{"message", 5}}, {}, qs::kServiceError},
      {404, json{{"message", {{"text", "x"}}}}, {}, qs::kServiceError},
      {404, json::array({json{{"message", "x"}}}), {}, qs::kServiceError},
      {404, json{{"error", "x"}}, {}, qs::kServiceError},
      {404, "", {}, qs::kServiceError},
      {500, "Internal Server Error", {}, qs::kServiceError},
      {401, "\"message\"", {}, qs::kServiceError},
      {302, "", {}, qs::kServiceError},
  };
  for (const auto& c : cases) {
    // A string body goes out as its raw characters, so "  7 " is sent with its spaces. Any other
    // value is dumped, e.g. {"a":1} as {"a":1}.
    const std::string raw = c.body.is_string() ? c.body.get<std::string>() : c.body.dump();
    // Raw bytes go as text with a content type that claims JSON.
    answer(c.status, raw, json{{"Content-Type", "application/json"}});
    auto r = request("GET", "/v1/desktop/sms");
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << c.status << " " << raw << ": " << r.error();
      EXPECT_EQ(*r, *c.value) << c.status << " " << raw;
    } else {
      ASSERT_FALSE(r.has_value()) << c.status << " " << raw;
      EXPECT_EQ(r.error(), *c.error) << c.status << " " << raw;
    }
  }
}

// The page gets the service's members in the service's order: the text the bridge sends is the
// service's own, compacted. A reply nested 100,000 deep is no JSON to the page, and nothing
// recurses through it.
TEST_F(TextingFixture, RepliesKeepTheServicesOrderAndDeepOnesAreNotJson) {
  // The command finds provisioning through ctx.app_state, which is a function returning the shared
  // state, and the service address through ctx.service_base_url.
  auto state = std::make_shared<quellion::app::AppState>();
  state->provisioning = prov;
  quellion::app::CommandContext ctx;
  ctx.app_state = [state] { return state; };
  ctx.service_base_url = service.base_url();
  const Json args{{"method", "GET"}, {"path", "/v1/desktop/sms"}};
  // 100,000 opening brackets followed by 100,000 closing ones: a valid but very deeply nested
  // array.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct Case {
    int status;
    std::string body;
    std::string page;  // the reply's text as the bridge sends it
  };
  // The first two bodies have members out of alphabetical order, and the page text keeps that
  // order with only the whitespace removed. A deep body gives null whether it is the whole reply
  // or a member of it, and under a 404 it gives the quoted service error instead of its message.
  const Case cases[] = {
      {200, R"({"numbers": [{"private": false, "number": "+1"}], "enabled": true})",
       R"({"numbers":[{"private":false,"number":"+1"}],"enabled":true})"},
      {200, R"({"z":1,"a":{"y":[{"d":1,"c":2}],"b":null}})",
       R"({"z":1,"a":{"y":[{"d":1,"c":2}],"b":null}})"},
      {200, deep, "null"},
      {200, R"({"ok":true,"deep":)" + deep + "}", "null"},
      {404, R"({"message":"x","deep":)" + deep + "}", "\"" + std::string(qs::kServiceError) + "\""},
  };
  for (const auto& c : cases) {
    answer(c.status, c.body, json{{"Content-Type", "application/json"}});
    auto r = call_command(ctx, "sms_request", args);
    // reply_text gives the exact text the bridge would hand to the page.
    EXPECT_EQ(quellion::reply_text(r), c.page) << c.body.substr(0, 80);
  }
}

// A path outside the allowed set gives kRefusedError even when sign-in is also missing, as the
// first and last cases show, so the path is checked before credentials. Examples of such paths are
// contacts, "sms" followed by "?", a DELETE, and the bare prefix. A missing token, a missing
// profile or a null provisioning gives kSignInError.
TEST_F(TextingFixture, RefusalsComeBeforeCredentialsAndSendNothing) {
  struct Case {
    std::shared_ptr<qsv::Provisioning> prov;
    std::string method;
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {provisioning(std::nullopt, false), "GET", "/v1/desktop/contacts", qs::kRefusedError},
      {prov, "GET", "/v1/desktop/sms?", qs::kRefusedError},
      {prov, "DELETE", "/v1/desktop/conversations", qs::kRefusedError},
      {provisioning(std::nullopt), "GET", "/v1/desktop/sms", qs::kSignInError},
      {provisioning(kSecretToken, false), "GET", "/v1/desktop/sms", qs::kSignInError},
      {provisioning(std::nullopt, false), "POST", "/v1/desktop/messages", qs::kSignInError},
      {nullptr, "GET", "/v1/desktop/sms", qs::kSignInError},
      {nullptr, "GET", "/v1/desktop/", qs::kRefusedError},
  };
  for (const auto& c : cases) {
    auto r = run(c.prov, service.base_url(), {c.method, c.path, std::nullopt});
    ASSERT_FALSE(r.has_value()) << c.method << " " << c.path;
    EXPECT_EQ(r.error(), c.error) << c.method << " " << c.path;
  }
  // Checked once after all cases: none of them reached the service.
  EXPECT_TRUE(service.requests().empty());
}

// An empty token still goes out, as "Bearer ". The service's 401 then turns into kServiceError,
// not kSignInError.
TEST_F(TextingFixture, AnEmptyTokenCountsAsPresent) {
  prov = provisioning("");
  auto r = request("GET", "/v1/desktop/sms");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), qs::kServiceError);  // the fake service refuses it with 401
  EXPECT_EQ(header(service.requests()[0], "Authorization"), "Bearer ");
}

TEST_F(TextingFixture, UnreachableServiceAndTimeLimit) {
  // No listener is on the unused port, so the connection is refused.
  auto refused =
      run(prov, "http://127.0.0.1:" + std::to_string(quellion::testing::unused_loopback_port()),
          {"GET", "/v1/desktop/sms", std::nullopt});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), qs::kNetworkError);

  auto unusable = run(prov, "http://[bad", {"GET", "/v1/desktop/sms", std::nullopt});
  ASSERT_FALSE(unusable.has_value());
  EXPECT_EQ(unusable.error(), qs::kNetworkError);

  // A token that cannot be a header value fails like a request that cannot be sent.
  auto bad_token = run(provisioning("a\r\nX-Injected: 1"), service.base_url(),
                       {"GET", "/v1/desktop/sms", std::nullopt});
  ASSERT_FALSE(bad_token.has_value());
  EXPECT_EQ(bad_token.error(), qs::kNetworkError);
  EXPECT_TRUE(service.requests().empty());

  // With a 400 ms limit and a reply held behind the gate "never", the GET runs out of time. The
  // gate is released only after run returns, so the held handler can then finish.
  qsv::HttpClientOptions quick;
  quick.total_timeout = std::chrono::milliseconds(400);
  service.script({{"hold", "never"}, {"status", 200}, {"body", json::object()}});
  auto slow = run(provisioning(kSecretToken, true, quick), service.base_url(),
                  {"GET", "/v1/desktop/sms", std::nullopt});
  service.release("never");
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error(), qs::kNetworkError);
}

// A text that reached the service, which then does not answer within the time limit, may have
// been stored and sent: the user is told to look before sending it again. Any other request, and
// a text that never went out, keep the network text.
TEST_F(TextingFixture, ATextSentButNotAnsweredMayHaveBeenSent) {
  // Only a POST to messages that reached the service gets kUnansweredSendError. A POST to read, a
  // GET, and a send to a port with no listener all get kNetworkError.
  qsv::HttpClientOptions quick;
  quick.total_timeout = std::chrono::milliseconds(400);
  auto slow = provisioning(kSecretToken, true, quick);
  const std::string unused =
      "http://127.0.0.1:" + std::to_string(quellion::testing::unused_loopback_port());
  struct Case {
    std::string base;
    std::string method;
    std::string path;
    const char* error;
  };
  const Case cases[] = {
      {service.base_url(), "POST", "/v1/desktop/messages", qs::kUnansweredSendError},
      {service.base_url(), "POST", "/v1/desktop/conversations/" + kConv + "/read",
       qs::kNetworkError},
      {service.base_url(), "GET", "/v1/desktop/conversations?limit=100", qs::kNetworkError},
      {unused, "POST", "/v1/desktop/messages", qs::kNetworkError},
  };
  // Numbers the gates "never-0" to "never-3", so no case meets a gate already opened by an earlier
  // one.
  int held = 0;
  for (const auto& c : cases) {
    // A gate of its own for each: an opened gate stays open.
    const std::string gate = "never-" + std::to_string(held++);
    service.script({{"hold", gate}, {"status", 200}, {"body", json::object()}});
    auto r =
        run(slow, c.base, {c.method, c.path, Json{{"from", "+1"}, {"to", "+2"}, {"body", "hi"}}});
    service.release(gate);
    ASSERT_FALSE(r.has_value()) << c.method << " " << c.path;
    EXPECT_EQ(r.error(), c.error) << c.method << " " << c.path;
  }
  // Clears what the released requests left recorded, before the fixture ends.
  service.reset();
}

namespace {

using asio::ip::tcp;

// A texting service that answers the first request and keeps its connection, reads the whole
// second one and resets its connection without an answer, and answers any later one. With
// `refuse_after_reset` it stops listening as it resets, so a new connection is refused.
class ResettingService {
 public:
  // Binding port 0 on loopback lets the system choose a free port, which is read back into port_.
  // Accepting then runs on the object's own io context in a separate thread.
  explicit ResettingService(bool refuse_after_reset) : refuse_(refuse_after_reset) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // Stopping the io context ends the accept loop and the sessions. The thread is joined before any
  // member is destroyed.
  ~ResettingService() {
    io_.stop();
    thread_.join();
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The bodies of the requests received whole, in order.
  std::vector<std::string> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

 private:
  // An accept error, for example after the acceptor is closed, ends the loop. Each connection gets
  // its own session coroutine.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, session(std::move(socket)), asio::detached);
    }
  }

  // Reads requests one after another on one connection: the head up to the blank line, then
  // exactly Content-Length body bytes, counting any bytes already buffered past the head. A read
  // error or a closed connection throws and ends the session.
  asio::awaitable<void> session(tcp::socket socket) {
    try {
      asio::streambuf buffer;
      for (;;) {
        const std::size_t head_size =
            co_await asio::async_read_until(socket, buffer, "\r\n\r\n", asio::use_awaitable);
        std::string head(asio::buffers_begin(buffer.data()),
                         asio::buffers_begin(buffer.data()) + head_size);
        buffer.consume(head_size);
        // Lower-casing the head lets the search match the header in any case. A head without
        // Content-Length means a zero-length body.
        std::ranges::transform(head, head.begin(), [](unsigned char c) { return std::tolower(c); });
        std::size_t length = 0;
        if (auto at = head.find("content-length:"); at != std::string::npos)
          length = std::stoul(head.substr(at + 15));
        if (buffer.size() < length)
          co_await asio::async_read(socket, buffer, asio::transfer_exactly(length - buffer.size()),
                                    asio::use_awaitable);
        std::string body(asio::buffers_begin(buffer.data()),
                         asio::buffers_begin(buffer.data()) + length);
        buffer.consume(length);
        // number is the request's position across all connections, e.g. 2 for the second request
        // received, even if it came on a new connection.
        std::size_t number = 0;
        {
          std::lock_guard lock(mutex_);
          bodies_.push_back(body);
          number = bodies_.size();
        }
        // A zero linger timeout makes close reset the connection instead of closing it normally,
        // so the client sees it drop after the body was read and with no answer. With refuse_, the
        // acceptor is closed first, so any new connection is refused.
        if (number == 2) {
          if (refuse_) acceptor_.close();
          socket.set_option(asio::socket_base::linger(true, 0));
          socket.close();
          co_return;
        }
        // A fixed 200 answer with body {} and Content-Length 2. It keeps the connection open for
        // further requests.
        static constexpr std::string_view kAnswer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
        co_await asio::async_write(socket, asio::buffer(kAnswer), asio::use_awaitable);
      }
    } catch (const std::exception&) {
      // The client went away.
    }
  }

  bool refuse_;
  // acceptor_ is built on io_, so io_ must stay declared before it.
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> bodies_;
  std::thread thread_;
};

}  // namespace

// The service reads a whole text and its connection then dies without an answer: the text is
// not sent again on another connection, whether one could be made or not, and the user is told
// that it may have been sent.
TEST(TextingAtMostOnce, ATextWhoseConnectionDiesAfterTheServiceReadItIsNotSentAgain) {
  // Runs the scenario twice: once with a new connection accepted after the reset, and once with it
  // refused.
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "a new connection is refused" : "a new connection is accepted");
    ResettingService service(refused);
    auto prov = provisioning(kSecretToken);
    const auto text = [&](std::string body) {
      return run(prov, service.base_url(),
                 {"POST", std::string(qs::kPathPrefix) + "messages",
                  Json{{"from", "+1"}, {"to", "+2"}, {"body", std::move(body)}}});
    };
    // The first text is answered and its connection is kept, so the second text goes out on the
    // reused connection and meets the reset.
    auto first = text("first");
    ASSERT_TRUE(first.has_value()) << first.error();
    auto second = text("second");
    // A client that retried on a new connection would get the answer given to any third request,
    // and this check would fail.
    EXPECT_FALSE(second.has_value()) << "the text was sent again, and answered";
    if (!second) {
      EXPECT_EQ(second.error(), qs::kUnansweredSendError);
    }
    const auto bodies = service.bodies();
    // Counts the received bodies that contain "second". Exactly one shows the text arrived once.
    const auto copies = std::ranges::count_if(
        bodies, [](const std::string& b) { return b.find("\"second\"") != std::string::npos; });
    EXPECT_EQ(copies, 1) << bodies.size() << " requests";
  }
}

TEST_F(TextingFixture, TheTokenIsNeverLogged) {
  // At trace level the most detailed logging is on, so any logging of headers or requests would be
  // captured.
  quellion::log::init_logging(false, quellion::log::Filter::from_env("trace"));
  LogCapture capture;
  // Covers three paths: an error reply, a successful request, and a refused connection. Only the
  // first request takes the scripted 404.
  answer(404, json{{"message", "nope"}});
  (void)request("POST", "/v1/desktop/messages", Json{{"body", "x"}});
  (void)request("GET", "/v1/desktop/sms");
  (void)run(prov, "http://127.0.0.1:" + std::to_string(quellion::testing::unused_loopback_port()),
            {"GET", "/v1/desktop/sms", std::nullopt});
  EXPECT_EQ(capture.all().find(kSecretToken), std::string::npos) << capture.all();
}

// Method is read first, then path, then body. An argument error names the first bad key in
// backticks and sends nothing.
TEST_F(TextingFixture, TheCommandReadsMethodPathAndBodyInOrder) {
  auto state = std::make_shared<quellion::app::AppState>();
  state->provisioning = prov;
  quellion::app::CommandContext ctx;
  ctx.app_state = [state] { return state; };
  ctx.service_base_url = service.base_url();

  // An absent or null body is sent as an empty object; any other value as it is.
  const std::pair<OrderedJson, std::string> sent[] = {
      {Json{{"method", "POST"}, {"path", "/v1/desktop/messages"}}, "{}"},
      // The body as the page wrote it, its members in the page's order.
      {OrderedJson::parse(R"({"method":"POST","path":"/v1/desktop/messages",)"
                          R"("body":{"to":"+1","from":"+2","body":"hi","z":{"b":1,"a":2}}})"),
       R"({"to":"+1","from":"+2","body":"hi","z":{"b":1,"a":2}})"},
      {Json{{"method", "POST"}, {"path", "/v1/desktop/messages"}, {"body", nullptr}}, "{}"},
      {Json{{"method", "POST"}, {"path", "/v1/desktop/messages"}, {"body", Json::array()}}, "[]"},
  };
  // Each case gets its own scripted answer, and only the last recorded request's body is compared.
  for (const auto& [args, body] : sent) {
    answer(200, json{{"ok", true}});
    auto r = call_command(ctx, "sms_request", args);
    ASSERT_TRUE(r.has_value()) << r.error();
    auto got = service.requests();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back()["body"], body) << args.dump();
  }

  // The count before the refused calls, so the check at the end can show they sent nothing.
  const std::size_t before = service.requests().size();
  // A RawBody argument is not a JSON object, and its error names `method`, the first key read.
  const std::pair<std::variant<OrderedJson, RawBody>, std::string> refused[] = {
      {Json{{"path", "/p"}}, "`method`"},  {Json{{"method", 1}, {"path", "/p"}}, "`method`"},
      {Json{{"method", "GET"}}, "`path`"}, {Json{{"method", "GET"}, {"path", nullptr}}, "`path`"},
      {RawBody{"bytes"}, "`method`"},
  };
  for (const auto& [args, key] : refused) {
    auto r = call_command(ctx, "sms_request", args);
    ASSERT_FALSE(r.has_value()) << key;
    EXPECT_NE(r.error().find(key), std::string::npos) << r.error();
  }
  EXPECT_EQ(service.requests().size(), before) << "an argument error sends nothing";
}

}  // namespace
