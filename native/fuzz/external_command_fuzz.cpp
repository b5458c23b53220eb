// Links and switches on the command line (as a later start hands them over), percent-decoding and
// UTF-8 repair: whatever comes in, the page receives valid UTF-8 in a well-formed command.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "lib/utf8.h"
#include "links/external_command.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quellion::fuzz::check;
  using quellion::fuzz::is_utf8;
  const std::string_view text = quellion::fuzz::as_text(data, size);

  const std::string repaired = quellion::utf8::repair(text);
  check(is_utf8(repaired), "repaired text is UTF-8");
  check(quellion::utf8::repair(repaired) == repaired, "repairing twice changes nothing");
  if (is_utf8(text)) check(repaired == text, "valid UTF-8 passes unchanged");
  const std::string decoded = quellion::links::percent_decode(text);
  check(is_utf8(decoded), "percent-decoded text is UTF-8");
  check(decoded.size() <= text.size() + 2 * text.size(), "decoding grows a text by at most U+FFFD");

  // The arguments: the program path first, then one per line of the input.
  std::vector<std::string> args{"corvanta-phone"};
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    args.emplace_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  auto command = quellion::links::parse_external_command(args);
  if (!command) return 0;
  check(command->kind == "dial" || command->kind == "answer" || command->kind == "hangup",
        "a command is one of the three", command->kind);
  check(command->value.has_value() == (command->kind == "dial"), "only a dial carries a value");
  if (command->value)
    check(is_utf8(*command->value), "the dialled value is UTF-8", *command->value);
  // The event payload must serialise without the lenient error handler.
  const std::string payload = quellion::links::to_json(*command).dump();
  check(nlohmann::json::parse(payload, nullptr, false).is_object(), "the payload is one object");
  return 0;
}
