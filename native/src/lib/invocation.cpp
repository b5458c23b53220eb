/*
 * Carries one call of a page command: the constructor takes over the name, body, headers, window
 * label and responder, and reply() hands a result to the responder at most once, after which
 * answered() is true. command_arg reads a named argument in two steps: lookup finds the key in a
 * JSON-object body, then convert checks and turns the value into the requested type. Each failure
 * becomes a text naming the key and the command. reply_text and payload_text produce the JSON text
 * the page receives.
 */
#include "lib/invocation.h"

#include <fmt/format.h>

namespace quellion {

Invocation::Invocation(std::string name, std::variant<OrderedJson, RawBody> body,
                       std::map<std::string, std::string> headers, std::string window_label,
                       std::function<void(Reply)> responder)
    : name_(std::move(name)),
      body_(std::move(body)),
      headers_(std::move(headers)),
      window_label_(std::move(window_label)),
      responder_(std::move(responder)) {}

std::optional<std::string> Invocation::header(std::string_view name) const {
  // The key is matched exactly, so a name passed in another case is not found.
  auto it = headers_.find(std::string(name));
  if (it == headers_.end()) return std::nullopt;
  return it->second;
}

void Invocation::reply(Reply result) {
  if (!responder_) return;
  // The responder is taken out and cleared before it runs, so a reply made from inside it, or any
  // later reply, finds it empty and returns. Moving from a std::function leaves it unspecified,
  // hence the explicit reset.
  auto responder = std::move(responder_);
  responder_ = nullptr;
  responder(std::move(result));
}

std::string payload_text(const OrderedJson& payload) {
  return payload.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string reply_text(const Reply& reply) {
  // An error text is wrapped as a JSON string, so the page receives it quoted and escaped like any
  // string value.
  return reply ? payload_text(*reply) : payload_text(OrderedJson(reply.error()));
}

namespace {

std::string arg_error(const Invocation& inv, std::string_view key, std::string_view what) {
  // Example: key `path` on command `open` with what `x` gives "invalid args `path` for command
  // `open`: x".
  return fmt::format("invalid args `{}` for command `{}`: {}", key, inv.name(), what);
}

const char* type_name(const OrderedJson& v) {
  // Integer, unsigned and floating kinds, and any kind not listed, all fall to the default "a
  // number".
  switch (v.type()) {
    case OrderedJson::value_t::null:
      return "null";
    case OrderedJson::value_t::boolean:
      return "a boolean";
    case OrderedJson::value_t::string:
      return "a string";
    case OrderedJson::value_t::array:
      return "an array";
    case OrderedJson::value_t::object:
      return "an object";
    case OrderedJson::value_t::binary:
      return "bytes";
    default:
      return "a number";
  }
}

// The value of the key, or nullptr when absent; an error when the body is not an object.
std::expected<const OrderedJson*, std::string> lookup(const Invocation& inv, std::string_view key) {
  // A raw-byte body has no named arguments, so every key fails on it rather than reading as
  // absent.
  const OrderedJson* args = std::get_if<OrderedJson>(&inv.body());
  if (!args)
    return std::unexpected(
        arg_error(inv, key, "the command received raw bytes, not named arguments"));
  if (!args->is_object())
    return std::unexpected(arg_error(inv, key, "the arguments are not an object"));
  auto it = args->find(std::string(key));
  // An absent key is a success with nullptr, leaving the choice between required and optional to
  // command_arg.
  if (it == args->end()) return nullptr;
  return &*it;
}

// Strings and booleans are type-checked. Json copies the value into the unordered type, whose
// objects keep their members sorted by key rather than in the page's order. OrderedJson passes
// through unchanged. Both of those branches accept null.
template <typename T>
std::expected<T, std::string> convert(const Invocation& inv, std::string_view key,
                                      const OrderedJson& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string())
      return std::unexpected(
          arg_error(inv, key, fmt::format("invalid type: {}, expected a string", type_name(v))));
    return v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean())
      return std::unexpected(
          arg_error(inv, key, fmt::format("invalid type: {}, expected a boolean", type_name(v))));
    return v.get<bool>();
  } else if constexpr (std::is_same_v<T, Json>) {
    return Json(v);
  } else {
    return v;
  }
}

}  // namespace

template <typename T>
std::expected<T, std::string> command_arg(const Invocation& inv, std::string_view key) {
  auto found = lookup(inv, key);
  if (!found) return std::unexpected(found.error());
  const OrderedJson* v = *found;
  // The optional types treat an absent key and a null value alike, as an empty optional. A present
  // value of the wrong type is still an error.
  if constexpr (std::is_same_v<T, std::optional<std::string>> ||
                std::is_same_v<T, std::optional<bool>> || std::is_same_v<T, std::optional<Json>> ||
                std::is_same_v<T, std::optional<OrderedJson>>) {
    using Inner = typename T::value_type;
    if (!v || v->is_null()) return T{};
    auto c = convert<Inner>(inv, key, *v);
    if (!c) return std::unexpected(c.error());
    return T{std::move(*c)};
  } else {
    // A required Json fails only on an absent key, since convert accepts null for it.
    if (!v)
      return std::unexpected(
          arg_error(inv, key, fmt::format("command {} missing required key {}", inv.name(), key)));
    return convert<T>(inv, key, *v);
  }
}

// The template is defined only in this file, so these instantiations are the only argument types
// other files can link against. A new type needs its own line here.
template std::expected<std::string, std::string> command_arg<std::string>(const Invocation&,
                                                                          std::string_view);
template std::expected<bool, std::string> command_arg<bool>(const Invocation&, std::string_view);
template std::expected<Json, std::string> command_arg<Json>(const Invocation&, std::string_view);
template std::expected<std::optional<std::string>, std::string>
command_arg<std::optional<std::string>>(const Invocation&, std::string_view);
template std::expected<std::optional<bool>, std::string> command_arg<std::optional<bool>>(
    const Invocation&, std::string_view);
template std::expected<std::optional<Json>, std::string> command_arg<std::optional<Json>>(
    const Invocation&, std::string_view);
template std::expected<std::optional<OrderedJson>, std::string>
command_arg<std::optional<OrderedJson>>(const Invocation&, std::string_view);

std::string state_not_managed_error(std::string_view command) {
  return fmt::format(
      "state not managed for field `state` on command `{}`. The state must be registered before "
      "the command runs",
      command);
}

}  // namespace quellion
