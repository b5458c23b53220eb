/*
 * Converts contacts and queued changes between C++ values and JSON. Reading goes through
 * parse_tree, which builds a strict_json tree and turns its failure kinds into messages.
 * Per-record readers then accept either an object with named members or a positional array; they
 * refuse a repeated recognised member and ignore unknown ones. read_list applies a reader to each
 * element and stops at the first bad one. Writing builds ordered_json so that members keep the
 * order id, name, number, blf, and dump prints it compact or with two-space indentation.
 */
#include "contacts/contact.h"

#include <utility>

#include "lib/strict_json.h"

namespace quellion::contacts {
namespace {

using nlohmann::ordered_json;
using strict_json::Node;

// The records never need containers deeper than this; deeper ones sit inside skipped members and
// are not kept in memory.
constexpr std::size_t kKeepDepth = 4;

// max_depth bounds nesting at all, while keep_depth bounds what the tree stores. Any error kind
// other than the two named ones gets the generic syntax message.
std::expected<Node, std::string> parse_tree(std::string_view text, std::size_t max_depth) {
  strict_json::Options options;
  options.max_depth = max_depth;
  options.keep_depth = kKeepDepth;
  options.refuse_byte_order_mark = true;
  auto tree = strict_json::parse(text, options);
  if (tree) return std::move(*tree);
  switch (tree.error().kind) {
    case strict_json::ParseError::Kind::byte_order_mark:
      return std::unexpected("the text begins with a byte-order mark");
    case strict_json::ParseError::Kind::too_deep:
      return std::unexpected("the document is nested too deeply");
    case strict_json::ParseError::Kind::syntax:
      break;
  }
  return std::unexpected("the text is not one valid JSON value");
}

// One recognised member of an object: refuses a second occurrence.
template <typename F>
std::expected<void, std::string> once(bool& seen, std::string_view key, F&& read) {
  // The flag belongs to the caller and lives across the whole member loop, so only a repeat fails;
  // e.g. {"id":"a","id":"b"} fails at the second "id".
  if (seen) return std::unexpected(std::string("duplicate member \"") + std::string(key) + "\"");
  seen = true;
  return read();
}

std::expected<std::string, std::string> want_string(const Node& n, std::string_view what) {
  // The label only names the member in the error, e.g. "number must be a string".
  if (n.kind != Node::Kind::string) return std::unexpected(std::string(what) + " must be a string");
  return n.text;
}

std::expected<bool, std::string> want_bool(const Node& n, std::string_view what) {
  if (n.kind != Node::Kind::boolean)
    return std::unexpected(std::string(what) + " must be a boolean");
  return n.boolean;
}

std::expected<Contact, std::string> read_contact(const Node& n) {
  Contact c;
  // A contact array is positional: [id, name, number] or [id, name, number, blf].
  if (n.kind == Node::Kind::array) {
    if (n.items.size() != 3 && n.items.size() != 4)
      return std::unexpected("a contact array needs three or four elements");
    auto id = want_string(n.items[0], "id");
    if (!id) return std::unexpected(id.error());
    auto name = want_string(n.items[1], "name");
    if (!name) return std::unexpected(name.error());
    auto number = want_string(n.items[2], "number");
    if (!number) return std::unexpected(number.error());
    c.id = std::move(*id);
    c.name = std::move(*name);
    c.number = std::move(*number);
    // With three elements, blf keeps the Contact default, true.
    if (n.items.size() == 4) {
      auto blf = want_bool(n.items[3], "blf");
      if (!blf) return std::unexpected(blf.error());
      c.blf = *blf;
    }
    return c;
  }
  if (n.kind != Node::Kind::object) return std::unexpected("a contact must be an object or array");
  // One flag per recognised key. blf has no missing check, so an object without it keeps blf true.
  bool has_id = false, has_name = false, has_number = false, has_blf = false;
  for (const auto& [key, value] : n.members) {
    // A default-built expected<void> holds success, so an unrecognised key leaves r successful and
    // is skipped.
    std::expected<void, std::string> r;
    // Makes the reader that once runs. It captures out and value by reference; these stay valid
    // because once calls the reader at once, within this iteration.
    auto text_member = [&](std::string& out, const char* what) {
      return [&out, &value, what]() -> std::expected<void, std::string> {
        auto s = want_string(value, what);
        if (!s) return std::unexpected(s.error());
        out = std::move(*s);
        return {};
      };
    };
    if (key == "id") {
      r = once(has_id, key, text_member(c.id, "id"));
    } else if (key == "name") {
      r = once(has_name, key, text_member(c.name, "name"));
    } else if (key == "number") {
      r = once(has_number, key, text_member(c.number, "number"));
    } else if (key == "blf") {
      r = once(has_blf, key, [&]() -> std::expected<void, std::string> {
        auto b = want_bool(value, "blf");
        if (!b) return std::unexpected(b.error());
        c.blf = *b;
        return {};
      });
    }
    if (!r) return std::unexpected(r.error());
  }
  // Missing members are reported in the order id, name, number, so an empty object gives the id
  // error.
  if (!has_id) return std::unexpected("missing member \"id\"");
  if (!has_name) return std::unexpected("missing member \"name\"");
  if (!has_number) return std::unexpected("missing member \"number\"");
  return c;
}

std::expected<bool, std::string> read_tag(const Node& n) {
  // True means put and false means delete. Any other string, including a case change such as
  // "Put", is an error.
  if (n.kind != Node::Kind::string) return std::unexpected("\"op\" must be a string");
  if (n.text == "put") return true;
  if (n.text == "delete") return false;
  return std::unexpected("\"op\" must be \"put\" or \"delete\"");
}

std::expected<Op, std::string> read_op(const Node& n) {
  // An array change is [tag, contact] for a put or [tag, id] for a delete.
  if (n.kind == Node::Kind::array) {
    if (n.items.size() != 2) return std::unexpected("a change array needs two elements");
    auto put = read_tag(n.items[0]);
    if (!put) return std::unexpected(put.error());
    if (*put) {
      auto c = read_contact(n.items[1]);
      if (!c) return std::unexpected(c.error());
      return PutOp{std::move(*c)};
    }
    auto id = want_string(n.items[1], "id");
    if (!id) return std::unexpected(id.error());
    return DeleteOp{std::move(*id)};
  }
  if (n.kind != Node::Kind::object) return std::unexpected("a change must be an object or array");
  // The tag is found in a first pass because it decides which member the second pass looks for.
  const Node* tag = nullptr;
  for (const auto& [key, value] : n.members) {
    if (key != "op") continue;
    if (tag) return std::unexpected("duplicate member \"op\"");
    tag = &value;
  }
  if (!tag) return std::unexpected("missing member \"op\"");
  auto put = read_tag(*tag);
  if (!put) return std::unexpected(put.error());
  // Only the member the tag calls for is read; e.g. {"op":"delete","id":"x","contact":{}} gives
  // DeleteOp "x" and ignores "contact".
  const std::string_view wanted = *put ? "contact" : "id";
  const Node* body = nullptr;
  for (const auto& [key, value] : n.members) {
    if (key != wanted) continue;
    if (body)
      return std::unexpected(std::string("duplicate member \"") + std::string(wanted) + "\"");
    body = &value;
  }
  if (!body) return std::unexpected(std::string("missing member \"") + std::string(wanted) + "\"");
  if (*put) {
    auto c = read_contact(*body);
    if (!c) return std::unexpected(c.error());
    return PutOp{std::move(*c)};
  }
  auto id = want_string(*body, "id");
  if (!id) return std::unexpected(id.error());
  return DeleteOp{std::move(*id)};
}

std::expected<Contact, std::string> read_service_contact(const Node& n) {
  // The array form is fixed at five elements: id, name, number, blf, updated_at. updated_at must
  // pass is_int64 but is not kept in the Contact.
  if (n.kind == Node::Kind::array) {
    if (n.items.size() != 5) return std::unexpected("a service contact array needs five elements");
    Contact c;
    auto id = want_string(n.items[0], "id");
    if (!id) return std::unexpected(id.error());
    auto name = want_string(n.items[1], "name");
    if (!name) return std::unexpected(name.error());
    auto number = want_string(n.items[2], "number");
    if (!number) return std::unexpected(number.error());
    auto blf = want_bool(n.items[3], "blf");
    if (!blf) return std::unexpected(blf.error());
    if (!strict_json::is_int64(n.items[4])) return std::unexpected("updated_at must be an integer");
    return Contact{std::move(*id), std::move(*name), std::move(*number), *blf};
  }
  if (n.kind != Node::Kind::object) return std::unexpected("a service contact must be an object");
  // found[i] holds the member for kKeys[i], so members land in array order whatever order they
  // arrive in; other members are ignored.
  const Node* found[5] = {};
  static constexpr std::string_view kKeys[5] = {"id", "name", "number", "blf", "updated_at"};
  for (const auto& [key, value] : n.members) {
    for (int i = 0; i < 5; ++i) {
      if (key != kKeys[i]) continue;
      if (found[i]) return std::unexpected("duplicate member in a service contact");
      found[i] = &value;
    }
  }
  for (const Node* f : found)
    if (!f) return std::unexpected("missing member in a service contact");
  // The five members are copied into a built array and read again through the array branch, so
  // both forms share one set of type checks; e.g.
  // {"updated_at":1,"blf":false,"number":"100","name":"Ann","id":"a"} becomes
  // ["a","Ann","100",false,1].
  Node as_array;
  as_array.kind = Node::Kind::array;
  for (const Node* f : found) as_array.items.push_back(*f);
  return read_service_contact(as_array);
}

template <typename T, typename F>
std::expected<std::vector<T>, std::string> read_list(const Node& n, F&& read_one) {
  // An empty array gives an empty list. The first failing element's error is the whole answer.
  if (n.kind != Node::Kind::array) return std::unexpected("the document must be an array");
  std::vector<T> out;
  out.reserve(n.items.size());
  for (const Node& item : n.items) {
    auto v = read_one(item);
    if (!v) return std::unexpected(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

std::string dump(const ordered_json& j, int indent) {
  // A negative indent prints compact text, and ensure_ascii false writes non-ASCII as UTF-8. The
  // replace handler puts U+FFFD in place of invalid UTF-8 instead of throwing.
  return j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

const std::string& op_id(const Op& op) {
  // Op has only these two alternatives, so std::get on DeleteOp cannot fail when the value is not
  // a put.
  if (const auto* put = std::get_if<PutOp>(&op)) return put->contact.id;
  return std::get<DeleteOp>(op).id;
}

bool is_valid_contact_id(std::string_view id) {
  // The length is counted in bytes. Bytes are read unsigned, so any byte of 0x80 or above fails
  // every range test; a 36-character UUID passes.
  if (id.size() < 8 || id.size() > 64) return false;
  for (unsigned char ch : id) {
    bool ok = ch == '-' || (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') ||
              (ch >= 'a' && ch <= 'z');
    if (!ok) return false;
  }
  return true;
}

ordered_json contact_to_json(const Contact& c) {
  // ordered_json keeps insertion order, which fixes the member order of the output.
  ordered_json j = ordered_json::object();
  j["id"] = c.id;
  j["name"] = c.name;
  j["number"] = c.number;
  j["blf"] = c.blf;
  return j;
}

ordered_json contacts_to_json(const std::vector<Contact>& list) {
  ordered_json j = ordered_json::array();
  for (const auto& c : list) j.push_back(contact_to_json(c));
  return j;
}

ordered_json op_to_json(const Op& op) {
  ordered_json j = ordered_json::object();
  if (const auto* put = std::get_if<PutOp>(&op)) {
    j["op"] = "put";
    j["contact"] = contact_to_json(put->contact);
  } else {
    j["op"] = "delete";
    j["id"] = std::get<DeleteOp>(op).id;
  }
  return j;
}

std::string contact_compact(const Contact& c) {
  return dump(contact_to_json(c), -1);
}
std::string contacts_compact(const std::vector<Contact>& list) {
  return dump(contacts_to_json(list), -1);
}

std::string contacts_file_text(const std::vector<Contact>& list) {
  return dump(contacts_to_json(list), 2);
}

std::string pending_file_text(const std::vector<Op>& ops) {
  ordered_json j = ordered_json::array();
  for (const auto& op : ops) j.push_back(op_to_json(op));
  return dump(j, 2);
}

std::expected<std::vector<Contact>, std::string> parse_contacts_file(std::string_view text) {
  auto tree = parse_tree(text, strict_json::kDefaultMaxDepth);
  if (!tree) return std::unexpected(tree.error());
  return read_list<Contact>(*tree, read_contact);
}

std::expected<std::vector<Op>, std::string> parse_pending_file(std::string_view text) {
  auto tree = parse_tree(text, strict_json::kDefaultMaxDepth);
  if (!tree) return std::unexpected(tree.error());
  return read_list<Op>(*tree, read_op);
}

std::expected<Contact, std::string> parse_contact_element(std::string_view text) {
  auto tree = parse_tree(text, strict_json::kDefaultMaxDepth);
  if (!tree) return std::unexpected(tree.error());
  return read_contact(*tree);
}

std::expected<Op, std::string> parse_op_element(std::string_view text) {
  auto tree = parse_tree(text, strict_json::kDefaultMaxDepth);
  if (!tree) return std::unexpected(tree.error());
  return read_op(*tree);
}

std::expected<std::vector<Contact>, std::string> parse_service_contact_list(std::string_view text) {
  // Members that are skipped may be nested at any depth; the read part is shallow.
  auto tree = parse_tree(text, strict_json::kNoDepthLimit);
  if (!tree) return std::unexpected(tree.error());
  const Node* list = nullptr;
  const Node* server_time = nullptr;
  // The array form is exactly [contacts, server_time].
  if (tree->kind == Node::Kind::array) {
    if (tree->items.size() != 2) return std::unexpected("the list array needs two elements");
    list = &tree->items[0];
    server_time = &tree->items[1];
  } else if (tree->kind == Node::Kind::object) {
    // Other members of the object are ignored.
    for (const auto& [key, value] : tree->members) {
      if (key == "contacts") {
        if (list) return std::unexpected("duplicate member \"contacts\"");
        list = &value;
      } else if (key == "server_time") {
        if (server_time) return std::unexpected("duplicate member \"server_time\"");
        server_time = &value;
      }
    }
    if (!list) return std::unexpected("missing member \"contacts\"");
    if (!server_time) return std::unexpected("missing member \"server_time\"");
  } else {
    return std::unexpected("the list must be an object or array");
  }
  // The contacts are read before server_time is checked, so a bad contact's error is reported
  // first. server_time is checked but not returned.
  auto contacts = read_list<Contact>(*list, read_service_contact);
  if (!contacts) return std::unexpected(contacts.error());
  if (!strict_json::is_int64(*server_time))
    return std::unexpected("server_time must be an integer");
  return contacts;
}

}  // namespace quellion::contacts
