// The page's only road to the phone service's texting interface: a fixed list of allowed routes,
// forwarded with the device's bearer token on the shared HTTP client. The page never sees the
// token and cannot reach any other route through it. Nothing is kept, logged or retried.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quellion::service {
class Provisioning;
}

namespace quellion::sms {

using Json = nlohmann::json;
// The service's replies keep their members in the order the service wrote them.
using OrderedJson = nlohmann::ordered_json;

inline constexpr std::string_view kPathPrefix = "/v1/desktop/";
inline constexpr std::size_t kMaxQueryBytes = 300;

inline constexpr const char* kRefusedError = "That request is not available in the app.";
inline constexpr const char* kSignInError = "Sign in again to use texting.";
inline constexpr const char* kNetworkError =
    "Can't reach the phone service. Check your internet connection.";
inline constexpr const char* kServiceError = "Texting is not available right now.";
// A text that went out to the service whole, which then did not answer: it may have been stored
// and sent, so the user must not be told that it was not.
inline constexpr const char* kUnansweredSendError =
    "The phone service did not answer in time. The text may have been sent: check the "
    "conversation before sending it again.";

// 36 bytes, "-" at 8, 13, 18 and 23, ASCII hexadecimal digits (either case) everywhere else.
bool is_uuid_text(std::string_view text);

// Whether the method and path (with its optional query) are one of the allowed texting requests.
bool is_allowed_texting_request(std::string_view method, std::string_view path);

struct TextingRequest {
  std::string method;
  std::string path;
  std::optional<OrderedJson> body;  // none for an absent or null member; sent as the page wrote it
};

// The answer to the page for the service's response to a forwarded request: the JSON of a 2xx
// body (null for 204 or a body that is empty, unreadable, not JSON or nested deeper than 128
// levels), else the service's "message" or a fixed text.
std::expected<OrderedJson, std::string> texting_reply(int status,
                                                      std::optional<std::string_view> body);

// Checks, forwards and answers one request: the service's JSON (null for 204 or a body that is
// empty or not JSON) or a text for the user. `base_url` has no trailing "/".
boost::asio::awaitable<std::expected<OrderedJson, std::string>> send_texting_request(
    std::shared_ptr<service::Provisioning> provisioning, std::string base_url,
    TextingRequest request);

}  // namespace quellion::sms
