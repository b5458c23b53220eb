// The contact record, the pending change of the list, and their JSON forms: the compact form the
// page receives, the indented form of the stored files, and strict readers for stored files and
// for the phone service's list.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quellion::contacts {

struct Contact {
  std::string id;
  std::string name;
  std::string number;
  bool blf = true;

  bool operator==(const Contact&) const = default;
};

// A local change the phone service has not accepted yet.
struct PutOp {
  Contact contact;
  bool operator==(const PutOp&) const = default;
};
struct DeleteOp {
  std::string id;
  bool operator==(const DeleteOp&) const = default;
};
using Op = std::variant<PutOp, DeleteOp>;

// The id a change names: the contact's id for a put, the id for a delete.
const std::string& op_id(const Op& op);

// 8 to 64 bytes, each an ASCII letter, digit or "-".
bool is_valid_contact_id(std::string_view id);

// Member order is fixed: id, name, number, blf.
nlohmann::ordered_json contact_to_json(const Contact& c);
nlohmann::ordered_json contacts_to_json(const std::vector<Contact>& list);
// {"op": "put", "contact": {...}} or {"op": "delete", "id": "..."}.
nlohmann::ordered_json op_to_json(const Op& op);

// Compact text: no white space outside strings, non-ASCII written as UTF-8.
std::string contact_compact(const Contact& c);
std::string contacts_compact(const std::vector<Contact>& list);

// The stored-file layout: two-space indentation, no final line break, "[]" when empty.
std::string contacts_file_text(const std::vector<Contact>& list);
std::string pending_file_text(const std::vector<Op>& ops);

// Strict readers of whole documents. A byte-order mark, text after the value, a duplicated
// recognised key, a wrong JSON type or nesting deeper than 128 levels is an error.
std::expected<std::vector<Contact>, std::string> parse_contacts_file(std::string_view text);
std::expected<std::vector<Op>, std::string> parse_pending_file(std::string_view text);
// The service's list: {"contacts": [...], "server_time": N} or [[...], N]. Each contact carries
// id, name, number, blf and an integer updated_at.
std::expected<std::vector<Contact>, std::string> parse_service_contact_list(std::string_view text);

// Single elements, for callers that already hold a JSON value (the same rules as in the files).
std::expected<Contact, std::string> parse_contact_element(std::string_view text);
std::expected<Op, std::string> parse_op_element(std::string_view text);

}  // namespace quellion::contacts
