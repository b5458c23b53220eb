// The page's three named JSON documents in the data folder ("account", "calls", "settings").
// Each is read afresh and written whole; a reader sees the old or the new document, never part.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quellion::settings {

using Json = nlohmann::json;

// The file of a store: the data folder joined with the name and ".json"; any other name fails
// with "unknown store {name}".
std::expected<std::filesystem::path, std::string> store_path(const std::filesystem::path& data_dir,
                                                             std::string_view name);

// The stored document; null when the store is empty or its file cannot be read as UTF-8 text.
// Content that is not one JSON value, or nests deeper than 128 levels, fails with the reader's
// error text.
std::expected<Json, std::string> store_get(const std::filesystem::path& data_dir,
                                           std::string_view name);

// Replaces the whole document. A stored file that cannot be read back (not UTF-8, not one JSON
// value, not readable at all) or holds a value of another shape than the page reads from the store
// (recent calls: a list of records; account and settings: a record; null is always accepted) is
// first moved aside with one warning, to "<file>.bad" or, when an
// earlier copy is kept there, "<file>.bad.2", "<file>.bad.3" and so on; the answer is then the
// name it was given in the data folder ("calls.json.bad.2"), and nullopt when nothing was moved.
// When that move fails, nothing is written and the system's error text is the error.
std::expected<std::optional<std::string>, std::string> store_set(
    const std::filesystem::path& data_dir, std::string_view name, const Json& value);

// The stored form: two-space indentation, keys in ascending byte order, UTF-8 unescaped, no
// final line break. Fails with the writer's error text (a text that is not UTF-8).
std::expected<std::string, std::string> to_pretty_json(const Json& value);

// Parses one JSON value (white space around it allowed); the error names line and column. A
// document nested deeper than 128 levels is an error too.
std::expected<Json, std::string> parse_json(std::string_view text);

}  // namespace quellion::settings
