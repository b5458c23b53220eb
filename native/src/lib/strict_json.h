// Readers of JSON that comes from outside the program or from its files, all with a nesting limit.
//
// parse: one whole JSON document into a tree that keeps every member of an object, in order and
// duplicates included: nlohmann's own DOM keeps only the last of two equal keys, and the record
// readers must refuse a key given twice. Text after the value is an error, and so is nesting
// deeper than the limit (nlohmann's parser is not recursive, so a deep document cannot exhaust the
// stack while it is read).
//
// parse_value: the same limit for a document read into nlohmann's own tree. Copying, comparing and
// writing that tree recurse once per level, so a deep document read without the limit would
// overflow the stack later, wherever it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quellion::strict_json {

struct Node {
  enum class Kind {
    null,
    boolean,
    integer,           // a number without fraction or exponent that fits in int64
    unsigned_integer,  // one above the int64 range that fits in uint64
    floating,          // any other number (its value is not kept)
    string,
    array,
    object,
    deep,  // a container below Options::keep_depth: checked, not kept
  };
  Kind kind = Kind::null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  std::string text;
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;
};

// How deep containers may nest by default, as in the usual readers; one more level is an error.
inline constexpr std::size_t kDefaultMaxDepth = 128;
inline constexpr std::size_t kNoDepthLimit = std::numeric_limits<std::size_t>::max();

struct Options {
  std::size_t max_depth = kDefaultMaxDepth;
  // Containers nested deeper than this read as Kind::deep without their content, for callers
  // that skip such values and need not hold them in memory.
  std::size_t keep_depth = kNoDepthLimit;
  // nlohmann's parser skips a leading UTF-8 byte-order mark; with this it is an error.
  bool refuse_byte_order_mark = false;
};

struct ParseError {
  enum class Kind {
    byte_order_mark,  // only with Options::refuse_byte_order_mark
    too_deep,
    syntax,  // not one valid JSON value (trailing text included)
  };
  Kind kind = Kind::syntax;
  // For syntax errors: the parser's text without the input it quotes (which may be a secret),
  // and the byte where it stopped, as in "syntax error ... (byte 12)".
  std::string detail;
};

std::expected<Node, ParseError> parse(std::string_view text, const Options& options = {});

// One whole JSON document (white space around it allowed) as nlohmann::json (members in ascending
// key order, the last of two equal keys kept) or nlohmann::ordered_json (members in the order of
// the text). A syntax error's detail is the reader's whole message without its
// "[json.exception...] " prefix: it names line and column and quotes what it last read, so it is
// for texts the caller may show, not for logs of secrets.
template <typename BasicJson>
std::expected<BasicJson, ParseError> parse_value(std::string_view text,
                                                 std::size_t max_depth = kDefaultMaxDepth);
extern template std::expected<nlohmann::json, ParseError> parse_value<nlohmann::json>(
    std::string_view, std::size_t);
extern template std::expected<nlohmann::ordered_json, ParseError>
    parse_value<nlohmann::ordered_json>(std::string_view, std::size_t);

// An integer in the signed 64-bit range.
bool is_int64(const Node& node);

}  // namespace quellion::strict_json
