// One call of a page command: its name, its named arguments (or raw bytes with headers) and a
// one-shot reply.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quellion {

using Json = nlohmann::json;
// What goes to the page keeps the members of its objects in the order they were put in: each
// reply and event documents its order, and a service's reply passed on keeps the service's.
using OrderedJson = nlohmann::ordered_json;
// A command's answer: a JSON value, or an error text the page shows unchanged.
using Reply = std::expected<OrderedJson, std::string>;

// The JSON text the page receives for a reply: the value, or the error text as a JSON string.
// Bytes that are not UTF-8 are replaced rather than failing the reply.
std::string reply_text(const Reply& reply);
// The JSON text of an event's payload, written the same way.
std::string payload_text(const OrderedJson& payload);

struct RawBody {
  std::string bytes;
};

class Invocation {
 public:
  // Named arguments keep their members in the page's order, for a command that passes a value on
  // as the page wrote it.
  Invocation(std::string name, std::variant<OrderedJson, RawBody> body,
             std::map<std::string, std::string> headers, std::string window_label,
             std::function<void(Reply)> responder);
  Invocation(Invocation&&) noexcept = default;
  Invocation& operator=(Invocation&&) noexcept = default;

  const std::string& name() const { return name_; }
  const std::variant<OrderedJson, RawBody>& body() const { return body_; }
  // Header names are lower case.
  std::optional<std::string> header(std::string_view name) const;
  const std::string& window_label() const { return window_label_; }

  // Answers the call; later calls do nothing.
  void reply(Reply result);
  bool answered() const { return !responder_; }

 private:
  std::string name_;
  std::variant<OrderedJson, RawBody> body_;
  std::map<std::string, std::string> headers_;
  std::string window_label_;
  std::function<void(Reply)> responder_;
};

// Reads a named argument. T: std::string, bool, Json (key required, null allowed),
// std::optional<std::string>, std::optional<bool>, std::optional<Json> (absent or null), and
// std::optional<OrderedJson> (absent or null; objects in the page's member order).
template <typename T>
std::expected<T, std::string> command_arg(const Invocation& inv, std::string_view key);

// The framework's error for a command that needs state nobody registered.
std::string state_not_managed_error(std::string_view command);

}  // namespace quellion
