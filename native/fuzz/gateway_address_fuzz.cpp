// The gateway address parser: whatever it accepts must be safe to put on the wire as the opening
// request's target and Host header, and to resolve as a host name.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "tunnel/gateway_connection.h"

namespace {

// Only bytes 0x21–0x7E pass; space, control characters, DEL and every byte from 0x80 up are
// refused.
bool visible_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c >= 0x7f) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quellion::fuzz::check;
  const std::string_view text = quellion::fuzz::as_text(data, size);
  // The relay asks for its paths under the configured address.
  for (std::string_view path : {std::string_view(""), std::string_view("/sip")}) {
    // The fuzzed text plays the configured address, and each relay path is appended before the
    // result is parsed.
    const std::string url = quellion::tunnel::gateway_endpoint(text, path);
    check(url.ends_with(path), "the endpoint ends with the asked path", url);
    auto address = quellion::tunnel::parse_gateway_address(url);
    if (!address) {
      // Every refusal must carry the "URL error: " prefix and a reason.
      check(!address.error().empty() && address.error().starts_with("URL error: "),
            "a refused address says why", address.error());
      continue;
    }
    check(!address->scheme.empty(), "an accepted address has a scheme", url);
    // A lower-case scheme lets later comparisons against scheme names skip case folding.
    for (char c : address->scheme) check(!(c >= 'A' && c <= 'Z'), "the scheme is lower case", url);
    check(!address->host.empty(), "an accepted address has a host", url);
    // Without '%', '\\', '/' or '@', the host cannot carry escapes, a path or a user part into
    // name resolution.
    for (unsigned char c : address->host)
      check(c > 0x20 && c != 0x7f && c != '%' && c != '\\' && c != '/' && c != '@',
            "the host holds no blank, control, \"%\", \"\\\", \"/\" or \"@\"", address->host);
    // The Host header may hold the host and a port, but nothing that would move the request
    // elsewhere.
    check(address->authority.find_first_of("/?#@") == std::string::npos,
          "the Host header holds no path, query, fragment or user part", address->authority);
    check(address->authority.find(address->host) != std::string::npos,
          "the Host header names the host", address->authority);
    check(quellion::tunnel::valid_header_value(address->authority),
          "the Host header is a valid header value", address->authority);
    // A target that starts with '/' and holds no blank, control byte or '#' cannot split the
    // request line or add a header.
    check(address->target.starts_with('/'), "the request target is a path", address->target);
    check(address->target.find('#') == std::string::npos, "the request target has no fragment",
          address->target);
    check(visible_ascii(address->target),
          "the request target holds no blank, control or non-ASCII byte", address->target);
  }
  return 0;
}
