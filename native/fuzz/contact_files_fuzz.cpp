// The stored contact files (the list and the queue of changes not yet sent): what reads must
// write back to a file that reads the same, and a refused file must say why.
#include <cstdint>
#include <string_view>

#include "contacts/contact.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace qc = quellion::contacts;
  using quellion::fuzz::check;
  const std::string_view text = quellion::fuzz::as_text(data, size);

  if (auto list = qc::parse_contacts_file(text)) {
    const std::string written = qc::contacts_file_text(*list);
    auto again = qc::parse_contacts_file(written);
    check(again && *again == *list, "the contact list reads back from what it writes", written);
    check(qc::contacts_file_text(*again) == written, "the contact file is written one way only");
  } else {
    check(!list.error().empty(), "a refused contact file says why");
  }

  if (auto pending = qc::parse_pending_file(text)) {
    const std::string written = qc::pending_file_text(*pending);
    auto again = qc::parse_pending_file(written);
    check(again && *again == *pending, "the pending queue reads back from what it writes", written);
    for (const auto& op : *pending) {
      auto one = qc::parse_op_element(qc::op_to_json(op).dump());
      check(one && *one == op, "a change reads back from its own JSON");
    }
  } else {
    check(!pending.error().empty(), "a refused pending file says why");
  }
  return 0;
}
