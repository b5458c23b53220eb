// The phone service's contact list: every contact read from it must survive the trip through the
// compact text the page receives and the stored file.
#include <cstdint>
#include <string_view>

#include "contacts/contact.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace qc = quellion::contacts;
  using quellion::fuzz::check;
  auto list = qc::parse_service_contact_list(quellion::fuzz::as_text(data, size));
  if (!list) {
    check(!list.error().empty(), "a refused list says why");
    return 0;
  }
  for (const auto& c : *list) {
    check(quellion::fuzz::is_utf8(c.id) && quellion::fuzz::is_utf8(c.name) &&
              quellion::fuzz::is_utf8(c.number),
          "texts read from JSON are UTF-8");
    auto again = qc::parse_contact_element(qc::contact_compact(c));
    check(again && *again == c, "a contact reads back from its compact text");
  }
  auto stored = qc::parse_contacts_file(qc::contacts_file_text(*list));
  check(stored && *stored == *list, "the list reads back from its stored file");
  return 0;
}
