// The provisioning document and its parts (network profile, ICE server, SIP account, mode): each
// reader either reads or says why, and the text meant for logs never repeats the input.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "service/network_profile.h"

namespace {

namespace qt = quellion::service;

// The readers' own texts never hold these characters; a redacted text that does took them from
// the input, where they may be part of a token or a password.
constexpr std::string_view kInputOnly = "~^|$";

template <typename T>
void check_result(const qt::ReadResult<T>& result) {
  if (result) return;
  const auto& e = result.error();
  quellion::fuzz::check(!e.message.empty() && !e.redacted.empty(), "a refused text says why");
  quellion::fuzz::check(e.redacted.find_first_of(kInputOnly) == std::string::npos,
                        "the text for logs holds nothing of the input", e.redacted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const int reader = in.ConsumeIntegralInRange<int>(0, 7);
  const std::string text = in.ConsumeRemainingBytesAsString();
  switch (reader) {
    case 0:
      check_result(qt::read_network_mode(text));
      break;
    case 1:
      check_result(qt::read_ice_server(text));
      break;
    case 2:
    case 3:
      check_result(qt::read_network_profile(text));
      break;
    case 4:
      check_result(qt::read_sip_account(text));
      break;
    default: {
      auto doc = qt::read_provisioning_document(text);
      check_result(doc);
      if (doc && doc->network_profile) {
        auto name = qt::network_mode_name(doc->network_profile->mode);
        quellion::fuzz::check(name == "off" || name == "direct" || name == "tunnel",
                              "a read mode is one of the three");
      }
      break;
    }
  }
  return 0;
}
