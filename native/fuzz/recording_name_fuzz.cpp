// A recording's file name, from the page's (still percent-encoded) header value to the cleaned
// name: never a separator, never a leading ".", always a ".wav" file of bounded length.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "links/external_command.h"
#include "recordings/recordings.h"

namespace {

void check_name(const std::string& name) {
  using quellion::fuzz::check;
  check(name.find_first_of("/\\") == std::string::npos, "no separator in a recording name", name);
  check(name.find('\0') == std::string::npos, "no NUL byte in a recording name", name);
  check(!name.starts_with('.'), "a recording name never starts with \".\"", name);
  check(name.ends_with(".wav") && name.size() > 4, "a recording name is a .wav file", name);
  check(name.size() <= quellion::recordings::kMaxRecordingNameBytes + 4,
        "a recording name is at most 120 bytes before \".wav\"", name);
  check(quellion::fuzz::is_utf8(name), "a recording name is UTF-8", name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace qr = quellion::recordings;
  const std::string_view text = quellion::fuzz::as_text(data, size);
  check_name(qr::clean_recording_name(text));
  // As the save command reads the header: only a header that counts is decoded and proposed.
  std::optional<std::string> proposed;
  if (qr::header_counts(text)) proposed = quellion::links::percent_decode(text);
  check_name(qr::clean_recording_name(proposed));
  return 0;
}
