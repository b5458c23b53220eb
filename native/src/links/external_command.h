// Links and call-control switches on the command line, turned into one command for the page.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellion::links {

struct ExternalCommand {
  std::string kind;                  // "dial", "answer" or "hangup"
  std::optional<std::string> value;  // the number or address for "dial"; none otherwise

  bool operator==(const ExternalCommand&) const = default;
};

// The event payload: {"kind", "value"} in that order, value null when absent.
nlohmann::ordered_json to_json(const ExternalCommand& command);

// The first argument after the program path that yields a command, or none.
std::optional<ExternalCommand> parse_external_command(const std::vector<std::string>& args);

// "%XX" escapes to bytes (anything else copied), then UTF-8 with invalid sequences as U+FFFD.
std::string percent_decode(std::string_view text);

}  // namespace quellion::links
