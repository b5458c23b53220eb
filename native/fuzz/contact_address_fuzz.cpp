// A contact's item address under the service's collection: one path segment that names exactly
// the contact's id, whatever the id holds.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "contacts/contact_sync.h"
#include "fuzz_check.h"

namespace {

// Accepts upper-case hex digits only, so a lower-case escape such as "%2f" makes the check below
// fail.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quellion::fuzz::check;
  FuzzedDataProvider in(data, size);
  // The empty collection makes the expected address "/" followed by the segment.
  static constexpr const char* kCollections[] = {"/v1/desktop/contacts",
                                                 "https://svc.example/v1/desktop/contacts", ""};
  const std::string collection = in.PickValueInArray(kCollections);
  const std::string id = in.ConsumeRemainingBytesAsString();

  auto address = quellion::contacts::item_address(collection, id);
  if (!address) {
    // Empty, "." and ".." are the only ids allowed to have no address.
    check(id.empty() || id == "." || id == "..", "only an id that names no item is refused", id);
    return 0;
  }
  check(address->starts_with(collection + "/"), "the address is under the collection", *address);
  // The whole rest of the address must be one segment, so every '/' in the id has to arrive
  // escaped.
  const std::string_view segment = std::string_view(*address).substr(collection.size() + 1);
  check(!segment.empty() && segment != "." && segment != "..", "the segment names an item",
        *address);
  std::string decoded;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    const char c = segment[i];
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      decoded.push_back(c);
      continue;
    }
    // `i + 2 < size` ensures that both hex digits after '%' exist before they are read.
    check(
        c == '%' && i + 2 < segment.size() && hex(segment[i + 1]) >= 0 && hex(segment[i + 2]) >= 0,
        "the segment holds only unreserved characters and escapes", *address);
    decoded.push_back(static_cast<char>(hex(segment[i + 1]) * 16 + hex(segment[i + 2])));
    i += 2;
  }
  // An exact round trip: every byte of the id, including NUL and non-ASCII bytes, must come back
  // unchanged.
  check(decoded == id, "the segment decodes to the id", *address);
  return 0;
}
