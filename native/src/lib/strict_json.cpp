#include "lib/strict_json.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <optional>

namespace quellion::strict_json {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// SAX handler that builds the tree.
class TreeBuilder {
 public:
  explicit TreeBuilder(const Options& options) : options_(options) {}

  bool null() { return add(Node{}); }
  bool boolean(bool v) {
    Node n;
    n.kind = Node::Kind::boolean;
    n.boolean = v;
    return add(std::move(n));
  }
  bool number_integer(std::int64_t v) {
    Node n;
    n.kind = Node::Kind::integer;
    n.integer = v;
    return add(std::move(n));
  }
  bool number_unsigned(std::uint64_t v) {
    Node n;
    n.kind = Node::Kind::unsigned_integer;
    n.unsigned_integer = v;
    return add(std::move(n));
  }
  bool number_float(double, const std::string&) {
    Node n;
    n.kind = Node::Kind::floating;
    return add(std::move(n));
  }
  bool string(std::string& v) {
    Node n;
    n.kind = Node::Kind::string;
    n.text = std::move(v);
    return add(std::move(n));
  }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Node::Kind::object); }
  bool key(std::string& k) {
    if (depth_ <= options_.keep_depth) key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Node::Kind::array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& ex) {
    // nlohmann's text quotes what it last read ("; last read: ..."), which may be a secret.
    std::string text = ex.what();
    if (auto end = text.find("] ");
        text.starts_with("[json.exception.") && end != std::string::npos)
      text.erase(0, end + 2);
    if (auto quote = text.find("; last read:"); quote != std::string::npos) text.erase(quote);
    syntax_error_ = fmt::format("{} (byte {})", text, position);
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::optional<std::string>& syntax_error() const { return syntax_error_; }
  Node take() { return std::move(root_); }

 private:
  Node* place(Node n) {
    if (open_.empty()) {
      root_ = std::move(n);
      return &root_;
    }
    Node* top = open_.back();
    if (top->kind == Node::Kind::array) {
      top->items.push_back(std::move(n));
      return &top->items.back();
    }
    top->members.emplace_back(std::move(key_), std::move(n));
    return &top->members.back().second;
  }

  bool add(Node n) {
    if (depth_ <= options_.keep_depth) place(std::move(n));
    return true;
  }

  bool open(Node::Kind kind) {
    const std::size_t level = depth_ + 1;
    if (level > options_.max_depth) {
      too_deep_ = true;
      return false;
    }
    if (depth_ <= options_.keep_depth) {
      Node n;
      n.kind = level <= options_.keep_depth ? kind : Node::Kind::deep;
      Node* placed = place(std::move(n));
      if (level <= options_.keep_depth) open_.push_back(placed);
    }
    depth_ = level;
    return true;
  }

  bool close() {
    if (depth_ <= options_.keep_depth) open_.pop_back();
    --depth_;
    return true;
  }

  const Options& options_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
  std::optional<std::string> syntax_error_;
  Node root_;
  std::string key_;
  // The kept containers still open; they live inside root_, whose vectors only grow at the back
  // of the innermost open container, so these stay valid.
  std::vector<Node*> open_;
};

}  // namespace

std::expected<Node, ParseError> parse(std::string_view text, const Options& options) {
  if (options.refuse_byte_order_mark && text.starts_with(kByteOrderMark))
    return std::unexpected(ParseError{ParseError::Kind::byte_order_mark, {}});
  TreeBuilder builder(options);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                   nlohmann::json::input_format_t::json, true, false);
  } catch (const nlohmann::json::exception&) {
    ok = false;
  }
  if (builder.too_deep()) return std::unexpected(ParseError{ParseError::Kind::too_deep, {}});
  if (!ok)
    return std::unexpected(
        ParseError{ParseError::Kind::syntax, builder.syntax_error().value_or("invalid JSON")});
  return builder.take();
}

namespace {

// nlohmann's own tree builder with a count of the open containers: one past the limit stops the
// parser there, before the tree grows any deeper.
template <typename BasicJson>
class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<BasicJson> {
  using Base = nlohmann::detail::json_sax_dom_parser<BasicJson>;

 public:
  DepthLimitedBuilder(BasicJson& result, std::size_t max_depth)
      : Base(result, /*allow_exceptions=*/true), max_depth_(max_depth) {}

  bool start_object(std::size_t size) { return open() && Base::start_object(size); }
  bool start_array(std::size_t size) { return open() && Base::start_array(size); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool too_deep() const { return too_deep_; }

 private:
  bool open() {
    if (++depth_ > max_depth_) too_deep_ = true;
    return !too_deep_;
  }

  std::size_t max_depth_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
};

std::string without_exception_prefix(std::string text) {
  if (auto end = text.find("] "); text.starts_with("[json.exception.") && end != std::string::npos)
    text.erase(0, end + 2);
  return text;
}

}  // namespace

template <typename BasicJson>
std::expected<BasicJson, ParseError> parse_value(std::string_view text, std::size_t max_depth) {
  BasicJson result;
  DepthLimitedBuilder<BasicJson> builder(result, max_depth);
  try {
    const bool ok = BasicJson::sax_parse(text.begin(), text.end(), &builder,
                                         BasicJson::input_format_t::json, true, false);
    if (builder.too_deep()) return std::unexpected(ParseError{ParseError::Kind::too_deep, {}});
    if (!ok) return std::unexpected(ParseError{ParseError::Kind::syntax, "invalid JSON"});
  } catch (const typename BasicJson::exception& e) {
    return std::unexpected(
        ParseError{ParseError::Kind::syntax, without_exception_prefix(e.what())});
  }
  return result;
}

template std::expected<nlohmann::json, ParseError> parse_value<nlohmann::json>(std::string_view,
                                                                               std::size_t);
template std::expected<nlohmann::ordered_json, ParseError> parse_value<nlohmann::ordered_json>(
    std::string_view, std::size_t);

bool is_int64(const Node& node) {
  if (node.kind == Node::Kind::integer) return true;
  return node.kind == Node::Kind::unsigned_integer &&
         node.unsigned_integer <=
             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

}  // namespace quellion::strict_json
