/*
 * Creates contact ids and applies local edits. save_contact trims and validates its input before
 * taking the store's lock. Then, while the locked data handle lives, it inserts or replaces the
 * contact, replaces any queued change for that id with a put at the end, and persists the data.
 * delete_contact follows the same order of lock, queue and persist.
 */
#include "contacts/contact_edits.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "lib/utf8.h"
#include "os/random.h"

namespace quellion::contacts {

std::expected<std::string, std::string> new_contact_id() {
  std::uint8_t b[16];
  if (auto filled = os::random_bytes(b); !filled)
    return std::unexpected(fmt::format("Cannot create a contact id: {}", filled.error()));
  // The version nibble becomes 4 and the top two bits of byte 8 become 10. The 8-4-4-4-12 hex
  // layout gives 36 characters, which is_valid_contact_id accepts.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:"
      "02x}{:02x}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

std::expected<Contact, std::string> save_contact(ContactStore& store, std::optional<std::string> id,
                                                 std::string_view name, std::string_view number,
                                                 bool blf) {
  std::string trimmed_name(utf8::trim_white_space(name));
  std::string trimmed_number(utf8::trim_white_space(number));
  // Limits count characters as utf8::count_characters counts them after trimming, so "  Ann " is
  // stored as "Ann" with length 3.
  std::size_t name_len = utf8::count_characters(trimmed_name);
  if (name_len == 0 || name_len > 80) return std::unexpected(kNameError);
  std::size_t number_len = utf8::count_characters(trimmed_number);
  // Inner white space is refused; e.g. "+1 555 0100" fails while "+15550100" passes.
  if (number_len == 0 || number_len > 64 || utf8::contains_white_space(trimmed_number))
    return std::unexpected(kNumberError);
  std::string contact_id;
  // An empty id counts as none and gets a fresh id.
  if (id && !id->empty()) {
    if (!is_valid_contact_id(*id)) return std::unexpected(kIdError);
    contact_id = std::move(*id);
  } else {
    auto fresh = new_contact_id();
    if (!fresh) return std::unexpected(fresh.error());
    contact_id = std::move(*fresh);
  }
  Contact contact{std::move(contact_id), std::move(trimmed_name), std::move(trimmed_number), blf};

  auto data = store.lock_data();
  auto& list = data->contacts;
  auto found =
      std::find_if(list.begin(), list.end(), [&](const Contact& c) { return c.id == contact.id; });
  // An existing id is replaced in place and keeps its position. The size limit applies only to new
  // ids, so edits still work at 2000 contacts.
  if (found != list.end()) {
    *found = contact;
  } else {
    if (list.size() >= kMaxContacts) return std::unexpected(kListFullError);
    list.push_back(contact);
  }
  // The newest change of a contact is its only one in the queue, and it stands last.
  std::erase_if(data->pending, [&](const Op& op) { return op_id(op) == contact.id; });
  data->pending.push_back(PutOp{contact});
  store.persist_contacts(*data);
  return contact;
}

void delete_contact(ContactStore& store, const std::string& id) {
  auto data = store.lock_data();
  std::erase_if(data->contacts, [&](const Contact& c) { return c.id == id; });
  // Earlier deletes stay: each one was (or will be) sent on its own.
  std::erase_if(data->pending, [&](const Op& op) {
    const auto* put = std::get_if<PutOp>(&op);
    return put && put->contact.id == id;
  });
  // The delete is queued even when no contact had this id.
  data->pending.push_back(DeleteOp{id});
  store.persist_contacts(*data);
}

}  // namespace quellion::contacts
