#include "contacts/contact_edits.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace quellion::contacts {
namespace {

// Decodes one scalar value at text[i] and advances i. The texts come from parsed JSON and are
// valid UTF-8; a stray byte counts as one character.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  std::size_t len = b0 < 0x80           ? 1
                    : (b0 >> 5) == 0x6  ? 2
                    : (b0 >> 4) == 0xE  ? 3
                    : (b0 >> 3) == 0x1E ? 4
                                        : 1;
  if (i + len > text.size()) len = 1;
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
  i += len;
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string trim_white_space(std::string_view text) {
  std::size_t begin = text.size(), end = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    if (!is_white_space(next_code_point(text, i))) {
      if (begin == text.size()) begin = at;
      end = i;
    }
  }
  if (begin >= end) return {};
  return std::string(text.substr(begin, end - begin));
}

std::size_t count_characters(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) next_code_point(text, i);
  return n;
}

bool contains_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();)
    if (is_white_space(next_code_point(text, i))) return true;
  return false;
}

std::expected<std::string, std::string> new_contact_id() {
  std::uint8_t b[16];
  std::size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("Cannot create a contact id: {}", std::strerror(errno)));
    }
    got += static_cast<std::size_t>(n);
  }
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
  std::string trimmed_name = trim_white_space(name);
  std::string trimmed_number = trim_white_space(number);
  std::size_t name_len = count_characters(trimmed_name);
  if (name_len == 0 || name_len > 80) return std::unexpected(kNameError);
  std::size_t number_len = count_characters(trimmed_number);
  if (number_len == 0 || number_len > 64 || contains_white_space(trimmed_number))
    return std::unexpected(kNumberError);
  std::string contact_id;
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
  data->pending.push_back(DeleteOp{id});
  store.persist_contacts(*data);
}

}  // namespace quellion::contacts
