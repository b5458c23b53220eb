#include "links/external_command.h"

#include <array>

#include "lib/utf8.h"

namespace quellion::links {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Trimmed of Unicode white space (a no-break space included), then every double quote at both
// ends removed.
std::string_view unquote(std::string_view text) {
  text = utf8::trim_white_space(text);
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

std::string link_address(std::string_view rest) {
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  rest = rest.substr(0, rest.find_first_of("?;"));
  return percent_decode(rest);
}

}  // namespace

nlohmann::ordered_json to_json(const ExternalCommand& command) {
  nlohmann::ordered_json out;
  out["kind"] = command.kind;
  out["value"] = command.value ? nlohmann::ordered_json(*command.value) : nullptr;
  return out;
}

std::optional<ExternalCommand> parse_external_command(const std::vector<std::string>& args) {
  static constexpr std::array<std::string_view, 4> kPrefixes = {"sip:", "sips:", "tel:", "callto:"};
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view value = unquote(args[i]);
    std::string lower = lower_ascii(value);
    if (lower == "/answer") return ExternalCommand{"answer", std::nullopt};
    if (lower == "/hangup" || lower == "/hangupall") return ExternalCommand{"hangup", std::nullopt};
    for (std::string_view prefix : kPrefixes) {
      if (lower.starts_with(prefix)) {
        return ExternalCommand{"dial", link_address(value.substr(prefix.size()))};
      }
    }
    if (!value.empty() && value.front() != '-' && value.front() != '/' &&
        value.find_first_of("0123456789") != std::string_view::npos) {
      return ExternalCommand{"dial", utf8::repair(value)};
    }
  }
  return std::nullopt;
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  return utf8::repair(bytes);
}

}  // namespace quellion::links
