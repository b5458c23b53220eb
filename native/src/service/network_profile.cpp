/*
 * Turns JSON text into the provisioning types. read_text parses with the strict parser, then hands
 * the tree and an empty path to a per-type reader. Records are read by read_record from a static
 * table of Field entries, each built by field() as a closure that runs a value reader and moves
 * its result into one member. Every reader stops at the first failure and returns a ReadError
 * naming the dotted and indexed path where it happened, so no partial record is returned. A mode
 * is accepted as a bare name or as a one-key object with a null value.
 */
#include "service/network_profile.h"

#include <fmt/format.h>

#include <array>
#include <functional>
#include <memory>

#include "lib/strict_json.h"

namespace quellion::service {

namespace {

using strict_json::Node;

// Both message and redacted get the same text with the path appended; a caller whose message
// quotes input, as variant_error does, replaces redacted afterwards. Path segments here are field
// names from the tables, mode names that matched, or indices.
ReadError err(ReadError::Kind kind, std::string message, std::string_view path) {
  if (!path.empty()) message += fmt::format(" at {}", path);
  return ReadError{kind, message, message};
}

// A nesting-depth failure gets a fixed message; any other parse failure passes the parser's detail
// through as both message and redacted text, with no path.
ReadResult<Node> parse_tree(std::string_view text) {
  auto tree = strict_json::parse(text);
  if (tree) return std::move(*tree);
  if (tree.error().kind == strict_json::ParseError::Kind::too_deep)
    return std::unexpected(err(ReadError::Kind::syntax, "recursion limit exceeded", ""));
  return std::unexpected(err(ReadError::Kind::syntax, tree.error().detail, ""));
}

// Signed and unsigned integers both report as "integer"; the deep kind falls through to "value".
const char* type_name(const Node& v) {
  switch (v.kind) {
    case Node::Kind::null:
      return "null";
    case Node::Kind::boolean:
      return "boolean";
    case Node::Kind::integer:
    case Node::Kind::unsigned_integer:
      return "integer";
    case Node::Kind::floating:
      return "floating point";
    case Node::Kind::string:
      return "string";
    case Node::Kind::array:
      return "sequence";
    case Node::Kind::object:
      return "map";
    case Node::Kind::deep:
      break;
  }
  return "value";
}

// The value itself is never quoted: it may be a token or a password.
ReadError type_error(const Node& v, std::string_view expected, std::string_view path) {
  return err(ReadError::Kind::type,
             fmt::format("invalid type: {}, expected {}", type_name(v), expected), path);
}

// Example: join("", "mode") is "mode", and join("ice_servers[1]", "urls") is
// "ice_servers[1].urls".
std::string join(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}
// An empty path yields "[0]" for the first element of a top-level array.
std::string index_path(std::string_view path, std::size_t i) {
  return fmt::format("{}[{}]", path, i);
}

ReadResult<std::string> read_string(const Node& v, std::string_view path) {
  if (v.kind != Node::Kind::string) return std::unexpected(type_error(v, "a string", path));
  return v.text;
}

// null becomes an empty optional; any other non-string is a type error.
ReadResult<std::optional<std::string>> read_optional_string(const Node& v, std::string_view path) {
  if (v.kind == Node::Kind::null) return std::optional<std::string>();
  auto s = read_string(v, path);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

ReadResult<bool> read_bool(const Node& v, std::string_view path) {
  if (v.kind != Node::Kind::boolean) return std::unexpected(type_error(v, "a boolean", path));
  return v.boolean;
}

// Stops at the first non-string element, reported at its own index, e.g. "urls[2]".
ReadResult<std::vector<std::string>> read_string_list(const Node& v, std::string_view path) {
  if (v.kind != Node::Kind::array) return std::unexpected(type_error(v, "a sequence", path));
  std::vector<std::string> out;
  for (std::size_t i = 0; i < v.items.size(); ++i) {
    auto s = read_string(v.items[i], index_path(path, i));
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

// Each name's position is the numeric value of its NetworkMode, so mode_by_name's cast and
// network_mode_name's lookup both depend on this order matching the enum.
constexpr std::array<std::string_view, 3> kModeNames = {"off", "direct", "tunnel"};

std::optional<NetworkMode> mode_by_name(std::string_view name) {
  for (std::size_t i = 0; i < kModeNames.size(); ++i)
    if (name == kModeNames[i]) return static_cast<NetworkMode>(i);
  return std::nullopt;
}

// The full message quotes the unknown name; redacted is rebuilt without it so logs never carry
// that input text.
ReadError variant_error(std::string_view name, std::string_view path) {
  ReadError e = err(
      ReadError::Kind::variant,
      fmt::format("unknown variant `{}`, expected one of `off`, `direct`, `tunnel`", name), path);
  e.redacted = err(ReadError::Kind::variant,
                   "unknown variant, expected one of `off`, `direct`, `tunnel`", path)
                   .message;
  return e;
}

// A string must be one of the three names. The object form {"tunnel": null} is read from its first
// member: the key must be a mode name, then its value must be null, and only then is a second
// member a syntax error. An empty object or any other kind is a type error.
ReadResult<NetworkMode> read_mode(const Node& v, std::string_view path) {
  if (v.kind == Node::Kind::string) {
    if (auto m = mode_by_name(v.text)) return *m;
    return std::unexpected(variant_error(v.text, path));
  }
  if (v.kind == Node::Kind::object && !v.members.empty()) {
    const auto& [name, inner] = v.members.front();
    auto m = mode_by_name(name);
    if (!m) return std::unexpected(variant_error(name, path));
    if (inner.kind != Node::Kind::null)
      return std::unexpected(type_error(inner, "unit variant", join(path, name)));
    if (v.members.size() > 1)
      return std::unexpected(err(ReadError::Kind::syntax, "expected `}` after the variant", path));
    return *m;
  }
  return std::unexpected(type_error(v, "variant identifier", path));
}

// One field of a record: its key, whether it must be present, and how to read it into the record.
template <typename R>
struct Field {
  std::string_view key;
  bool required;
  // Reads the node into its member of the record, using the path only for errors.
  std::function<std::expected<void, ReadError>(R&, const Node&, std::string_view)> read;
};

// Reads a record from its object or array form. `fields` are in the record's order.
template <typename R>
ReadResult<R> read_record(const Node& v, std::string_view path, std::string_view name,
                          const std::vector<Field<R>>& fields) {
  // Starts from a value-initialised record, so an absent optional field keeps the record's
  // default, such as relay_only false or mode off.
  R record{};
  if (v.kind == Node::Kind::object) {
    // Only known keys are tracked; unknown keys match no field and are skipped. Each known key is
    // read as soon as it appears, so a duplicate fails only after the first occurrence was already
    // read.
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : v.members) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (key != fields[i].key) continue;
        if (seen[i])
          return std::unexpected(err(ReadError::Kind::duplicate_field,
                                     fmt::format("duplicate field `{}`", key), path));
        seen[i] = true;
        if (auto ok = fields[i].read(record, value, join(path, key)); !ok)
          return std::unexpected(ok.error());
      }
    }
    // Required fields are checked after every key is read, so a type error in any key is reported
    // ahead of a missing field.
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !seen[i])
        return std::unexpected(err(ReadError::Kind::missing_field,
                                   fmt::format("missing field `{}`", fields[i].key), path));
    return record;
  }
  if (v.kind == Node::Kind::array) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // In array form element i fills field i, and a short array passes only if every missing
      // field is optional. Example: NetworkProfile with three elements fills mode, sip_domain and
      // wss_url and leaves the rest default; with two it fails as "invalid length 2, expected
      // struct NetworkProfile with 6 elements".
      if (i >= v.items.size()) {
        if (fields[i].required)
          return std::unexpected(
              err(ReadError::Kind::length,
                  fmt::format("invalid length {}, expected struct {} with {} elements", i, name,
                              fields.size()),
                  path));
        continue;
      }
      if (auto ok = fields[i].read(record, v.items[i], index_path(path, i)); !ok)
        return std::unexpected(ok.error());
    }
    // Extra elements are checked after every field is read, so a bad element is reported before
    // the trailing error.
    if (v.items.size() > fields.size())
      return std::unexpected(err(
          ReadError::Kind::trailing,
          fmt::format("trailing data in the array: struct {} has {} elements", name, fields.size()),
          path));
    return record;
  }
  return std::unexpected(type_error(v, fmt::format("struct {}", name), path));
}

// The closure captures the member pointer and the reader by value; the reader's result must be
// movable into that member.
template <typename R, typename T, typename Reader>
Field<R> field(std::string_view key, bool required, T R::*member, Reader reader) {
  return Field<R>{key, required,
                  [member, reader](R& r, const Node& v,
                                   std::string_view path) -> std::expected<void, ReadError> {
                    auto x = reader(v, path);
                    if (!x) return std::unexpected(x.error());
                    r.*member = std::move(*x);
                    return {};
                  }};
}

ReadResult<IceServer> read_ice_server_value(const Node& v, std::string_view path) {
  // The field tables are never destroyed: the provisioning watch may still be reading a
  // document on the blocking pool while the process exits and runs static destructors.
  static const auto& fields = *new std::vector<Field<IceServer>>{
      field("urls", true, &IceServer::urls, read_string_list),
      field("username", false, &IceServer::username, read_optional_string),
      field("credential", false, &IceServer::credential, read_optional_string),
  };
  return read_record(v, path, "IceServer", fields);
}

// Each element is read as an IceServer at "path[i]", stopping at the first failure.
ReadResult<std::vector<IceServer>> read_ice_servers(const Node& v, std::string_view path) {
  if (v.kind != Node::Kind::array) return std::unexpected(type_error(v, "a sequence", path));
  std::vector<IceServer> out;
  for (std::size_t i = 0; i < v.items.size(); ++i) {
    auto s = read_ice_server_value(v.items[i], index_path(path, i));
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

ReadResult<NetworkProfile> read_profile_value(const Node& v, std::string_view path) {
  // mode, sip_domain and wss_url are required; without the rest, ice_servers stays empty,
  // gateway_url none and relay_only false.
  static const auto& fields = *new std::vector<Field<NetworkProfile>>{
      field("mode", true, &NetworkProfile::mode, read_mode),
      field("sip_domain", true, &NetworkProfile::sip_domain, read_string),
      field("wss_url", true, &NetworkProfile::wss_url, read_string),
      field("ice_servers", false, &NetworkProfile::ice_servers, read_ice_servers),
      field("gateway_url", false, &NetworkProfile::gateway_url, read_optional_string),
      field("relay_only", false, &NetworkProfile::relay_only, read_bool),
  };
  return read_record(v, path, "NetworkProfile", fields);
}

// null is none; any other value must be a record holding both extension and password.
ReadResult<std::optional<SipAccount>> read_account_value(const Node& v, std::string_view path) {
  if (v.kind == Node::Kind::null) return std::optional<SipAccount>();
  static const auto& fields = *new std::vector<Field<SipAccount>>{
      field("extension", true, &SipAccount::extension, read_string),
      field("auth_user", false, &SipAccount::auth_user, read_optional_string),
      field("display_name", false, &SipAccount::display_name, read_optional_string),
      field("password", true, &SipAccount::password, read_string),
  };
  auto account = read_record(v, path, "SipAccount", fields);
  if (!account) return std::unexpected(account.error());
  return std::optional<SipAccount>(std::move(*account));
}

// The root path is empty, so an error at the root carries no " at" suffix.
template <typename T, typename Reader>
ReadResult<T> read_text(std::string_view text, Reader reader) {
  auto tree = parse_tree(text);
  if (!tree) return std::unexpected(tree.error());
  return reader(*tree, "");
}

}  // namespace

// A value outside the three names falls back to "off".
std::string_view network_mode_name(NetworkMode mode) {
  auto i = static_cast<std::size_t>(mode);
  return i < kModeNames.size() ? kModeNames[i] : "off";
}

nlohmann::json write_network_mode(NetworkMode mode) {
  return std::string(network_mode_name(mode));
}

ReadResult<NetworkMode> read_network_mode(std::string_view json_text) {
  return read_text<NetworkMode>(json_text, read_mode);
}

ReadResult<IceServer> read_ice_server(std::string_view json_text) {
  return read_text<IceServer>(json_text, read_ice_server_value);
}

ReadResult<NetworkProfile> read_network_profile(std::string_view json_text) {
  return read_text<NetworkProfile>(json_text, read_profile_value);
}

ReadResult<std::optional<SipAccount>> read_sip_account(std::string_view json_text) {
  return read_text<std::optional<SipAccount>>(json_text, read_account_value);
}

// Unlike the other records, the document's root must be an object, since the array form is
// rejected before read_record. All three keys are optional and null reads as none, so "{}" yields
// an empty document.
ReadResult<ProvisioningDocument> read_provisioning_document(std::string_view json_text) {
  auto optional_profile = [](const Node& v,
                             std::string_view path) -> ReadResult<std::optional<NetworkProfile>> {
    if (v.kind == Node::Kind::null) return std::optional<NetworkProfile>();
    auto p = read_profile_value(v, path);
    if (!p) return std::unexpected(p.error());
    return std::optional<NetworkProfile>(std::move(*p));
  };
  static const auto& fields = *new std::vector<Field<ProvisioningDocument>>{
      field("network_profile", false, &ProvisioningDocument::network_profile, optional_profile),
      field("service_token", false, &ProvisioningDocument::service_token, read_optional_string),
      field("account", false, &ProvisioningDocument::account, read_account_value),
  };
  return read_text<ProvisioningDocument>(json_text, [](const Node& v, std::string_view path) {
    if (v.kind != Node::Kind::object)
      return ReadResult<ProvisioningDocument>(
          std::unexpected(type_error(v, "struct Provisioning", path)));
    return read_record(v, path, "Provisioning", fields);
  });
}

}  // namespace quellion::service
