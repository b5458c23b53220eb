/*
 * Guards and forwards the page's texting requests to the phone service. is_allowed_texting_request
 * cuts kPathPrefix and any query, splits the rest at "/", and accepts only a method and segment
 * list that match one row of kRoutes, where a {id} slot takes UUID text. send_texting_request runs
 * that check before it reads any credential, then sends with the bearer token on the
 * provisioning's HTTP client. texting_reply turns the status and body into JSON or a text for the
 * user.
 */
#include "sms/sms_gateway.h"

#include <array>
#include <vector>

#include "lib/strict_json.h"
#include "service/http_client.h"
#include "service/provisioning.h"

namespace quellion::sms {

namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Raw bytes are checked against letters, digits and "=&%._:+-~". "limit=20&page=2" passes, "q=a b"
// fails on the blank, and a "?" inside the query fails too, as does anything longer than
// kMaxQueryBytes.
bool is_query_text(std::string_view query) {
  if (query.size() > kMaxQueryBytes) return false;
  constexpr std::string_view extra = "=&%._:+-~";
  for (char c : query)
    if (!is_ascii_alnum(c) && extra.find(c) == std::string_view::npos) return false;
  return true;
}

// Split at every "/", keeping empty segments.
std::vector<std::string_view> split_route(std::string_view route) {
  // "conversations//read" gives three segments with an empty middle one, and "" gives one empty
  // segment, so neither can match a route.
  std::vector<std::string_view> out;
  for (;;) {
    auto slash = route.find('/');
    out.push_back(route.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    route.remove_prefix(slash + 1);
  }
}

// A route segment equal to this marker accepts any UUID text in that place instead of comparing
// literally.
constexpr std::string_view kId = "{id}";
// The route that sends a text.
constexpr std::string_view kSendPath = "/v1/desktop/messages";

// Only the first count entries of segments are used. Only the two listing routes allow a query.
struct Route {
  std::string_view method;
  std::array<std::string_view, 3> segments;
  std::size_t count;
  bool query_allowed;
};

constexpr Route kRoutes[] = {
    {"GET", {"sms"}, 1, false},
    {"GET", {"conversations"}, 1, true},
    {"GET", {"conversations", kId, "messages"}, 3, true},
    {"POST", {"messages"}, 1, false},
    {"POST", {"conversations", kId, "read"}, 3, false},
};

bool matches(const Route& route, std::string_view method,
             const std::vector<std::string_view>& segments, bool has_query) {
  // The counts must match exactly, so a trailing "/" adds an empty segment and makes the request
  // fail.
  if (route.method != method || route.count != segments.size()) return false;
  if (has_query && !route.query_allowed) return false;
  for (std::size_t i = 0; i < route.count; ++i) {
    if (route.segments[i] == kId ? !is_uuid_text(segments[i]) : route.segments[i] != segments[i])
      return false;
  }
  return true;
}

// The value of one whole JSON text, members in the service's order, or null for anything else
// (empty, or nested too deeply to copy and write out safely, included).
OrderedJson parse_or_null(std::string_view bytes) {
  auto value = strict_json::parse_value<OrderedJson>(bytes);
  if (!value) return nullptr;
  return std::move(*value);
}

}  // namespace

bool is_uuid_text(std::string_view text) {
  // "123e4567-e89b-12d3-a456-426614174000" passes, while a form without dashes fails on its length
  // alone.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_position ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

bool is_allowed_texting_request(std::string_view method, std::string_view path) {
  // The prefix is tested before the query is cut, so "/v1/desktop" without its final slash is
  // refused.
  if (!path.starts_with(kPathPrefix)) return false;
  std::string_view route = path.substr(kPathPrefix.size());
  const auto question = route.find('?');
  const bool has_query = question != std::string_view::npos;
  if (has_query) {
    if (!is_query_text(route.substr(question + 1))) return false;
    route = route.substr(0, question);
  }
  const auto segments = split_route(route);
  for (const Route& r : kRoutes)
    if (matches(r, method, segments, has_query)) return true;
  return false;
}

std::expected<OrderedJson, std::string> texting_reply(int status,
                                                      std::optional<std::string_view> body) {
  // A 204 answers null without the body being looked at.
  if (status == 204) return OrderedJson(nullptr);
  OrderedJson value = body ? parse_or_null(*body) : OrderedJson(nullptr);
  if (status >= 200 && status <= 299) return value;

  // For a status outside 2xx the service's own text is shown only when the body is a record with a
  // string "message". A 404 with {"message":"No such conversation"} gives that text, and a 500
  // with an HTML body gives kServiceError.
  if (value.is_object()) {
    auto message = value.find("message");
    if (message != value.end() && message->is_string())
      return std::unexpected(message->get<std::string>());
  }
  return std::unexpected(kServiceError);
}

boost::asio::awaitable<std::expected<OrderedJson, std::string>> send_texting_request(
    std::shared_ptr<service::Provisioning> provisioning, std::string base_url,
    TextingRequest request) {
  // Refused requests read no credential and send nothing.
  if (!is_allowed_texting_request(request.method, request.path))
    co_return std::unexpected(kRefusedError);

  // A null provisioning, a missing network profile or a missing token all give kSignInError.
  const bool has_profile = provisioning && provisioning->network_profile().has_value();
  const auto token = provisioning ? provisioning->service_token() : std::nullopt;
  if (!has_profile || !token) co_return std::unexpected(kSignInError);

  auto builder = service::service_request(provisioning->http_client(), request.method,
                                          base_url + request.path);
  // Only the send route counts as sending a text, so only it is marked at most once.
  const bool sending_text = request.method == "POST" && request.path == kSendPath;
  // Every POST carries a JSON body, which is an empty object when the page gave none.
  if (request.method == "POST") builder.json(request.body.value_or(OrderedJson::object()));
  builder.bearer_token(*token);
  // One Send, one text at most.
  if (sending_text) builder.at_most_once();

  auto response = co_await builder.send();
  // The send route's error says the text may have gone out only when the request was sent whole;
  // every other failure is a network error.
  if (!response) {
    co_return std::unexpected(sending_text && response.error().sent ? kUnansweredSendError
                                                                    : kNetworkError);
  }
  const int status = response->status();
  if (status == 204) co_return OrderedJson(nullptr);

  // A body that cannot be read is passed on as absent, so a 2xx answers null and an error status
  // gets the fixed service text.
  auto bytes = service::read_response_body(std::move(*response));
  co_return texting_reply(status, bytes ? std::optional<std::string_view>(*bytes) : std::nullopt);
}

}  // namespace quellion::sms
