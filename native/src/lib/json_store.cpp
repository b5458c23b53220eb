/*
 * Reads and writes the program's named JSON stores, each a file "<name>.json" in the data folder,
 * allowed only for the names in kStoreNames. store_get answers null when the file is missing,
 * unreadable or not UTF-8, and an error only when its text does not parse. store_set pretty-prints
 * the value, writes it through the atomic writer with a "json.tmp" sibling and answers null. Parse
 * and dump errors reach the page as nlohmann's message without its bracketed id.
 */
#include "lib/json_store.h"

#include "lib/atomic_file.h"
#include "lib/utf8.h"

namespace quellion::stores {

namespace {

constexpr std::string_view kStoreNames[] = {"account", "calls", "settings"};

// nlohmann's messages start with "[json.exception.parse_error.101] "; the page shows the rest.
std::string reader_text(const nlohmann::json::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

}  // namespace

std::expected<std::filesystem::path, std::string> store_path(const std::filesystem::path& data_dir,
                                                             std::string_view name) {
  // Any other name, including one holding a path separator, is rejected before a path is built.
  for (std::string_view known : kStoreNames)
    if (name == known) return data_dir / (std::string(name) + ".json");
  return std::unexpected("unknown store " + std::string(name));
}

std::expected<Json, std::string> parse_json(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(reader_text(e));
  }
}

std::expected<std::string, std::string> to_pretty_json(const Json& value) {
  try {
    // strict makes a string with invalid UTF-8 throw, so no file is written that store_get would
    // then read as null.
    return value.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(reader_text(e));
  }
}

Reply store_get(const std::filesystem::path& data_dir, std::string_view name) {
  auto path = store_path(data_dir, name);
  if (!path) return std::unexpected(path.error());
  auto text = files::read_file(*path);
  if (!text || !utf8::is_valid(*text)) return Json(nullptr);
  return parse_json(*text);
}

Reply store_set(const std::filesystem::path& data_dir, std::string_view name, const Json& value) {
  auto path = store_path(data_dir, name);
  if (!path) return std::unexpected(path.error());
  auto bytes = to_pretty_json(value);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto written = files::write_atomic(*path, *bytes, "json.tmp"); !written)
    return std::unexpected(written.error());
  return Json(nullptr);
}

}  // namespace quellion::stores
