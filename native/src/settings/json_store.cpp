#include "settings/json_store.h"

#include <optional>
#include <system_error>

#include "lib/atomic_file.h"
#include "lib/log.h"
#include "lib/strict_json.h"
#include "lib/utf8.h"

#include <fmt/format.h>

namespace quellion::settings {

namespace {

constexpr std::string_view kStoreNames[] = {"account", "calls", "settings"};
constexpr std::string_view kTarget = "quellion_lib::settings";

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
  for (std::string_view known : kStoreNames)
    if (name == known) return data_dir / (std::string(name) + ".json");
  return std::unexpected("unknown store " + std::string(name));
}

std::expected<Json, std::string> parse_json(std::string_view text) {
  auto value = strict_json::parse_value<Json>(text);
  if (value) return std::move(*value);
  if (value.error().kind == strict_json::ParseError::Kind::too_deep)
    return std::unexpected(
        fmt::format("the document nests deeper than {} levels", strict_json::kDefaultMaxDepth));
  return std::unexpected(std::move(value.error().detail));
}

std::expected<std::string, std::string> to_pretty_json(const Json& value) {
  try {
    return value.dump(2, ' ', false, Json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(reader_text(e));
  }
}

std::expected<Json, std::string> store_get(const std::filesystem::path& data_dir,
                                           std::string_view name) {
  auto path = store_path(data_dir, name);
  if (!path) return std::unexpected(path.error());
  auto text = files::read_file(*path);
  if (!text || !utf8::is_valid(*text)) return Json(nullptr);
  return parse_json(*text);
}

namespace {

// Why the document at `path` cannot be read back, or nullopt when it can (or does not exist).
std::optional<std::string> unreadable(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::symlink_status(path, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) return std::nullopt;
  auto text = files::read_file(path);
  if (!text) return text.error();
  if (!utf8::is_valid(*text)) return "not UTF-8 text";
  if (auto parsed = parse_json(*text); !parsed) return parsed.error();
  return std::nullopt;
}

// A document the page could not read is moved aside before a write replaces it: the page then
// starts afresh, and the old bytes stay on disk for whoever can still use them. Answers the name
// it was moved to, or nullopt when it could be read.
std::expected<std::optional<std::string>, std::string> keep_unreadable(
    const std::filesystem::path& path) {
  auto why = unreadable(path);
  if (!why) return std::nullopt;
  auto bad = files::move_aside(path);
  if (!bad) {
    const std::error_code ec = bad.error();
    log::warn(kTarget, "stored document {} cannot be read ({}) and cannot be moved aside: {}",
              path.string(), *why, ec.message());
    return std::unexpected(fmt::format("{} (os error {})", ec.message(), ec.value()));
  }
  log::warn(kTarget, "stored document {} cannot be read ({}); moved it to {}", path.string(), *why,
            bad->string());
  return bad->filename().string();
}

}  // namespace

std::expected<std::optional<std::string>, std::string> store_set(
    const std::filesystem::path& data_dir, std::string_view name, const Json& value) {
  auto path = store_path(data_dir, name);
  if (!path) return std::unexpected(path.error());
  auto bytes = to_pretty_json(value);
  if (!bytes) return std::unexpected(bytes.error());
  auto kept = keep_unreadable(*path);
  if (!kept) return std::unexpected(kept.error());
  if (auto written = files::write_atomic(*path, *bytes, "json.tmp"); !written)
    return std::unexpected(written.error());
  return *kept;
}

}  // namespace quellion::settings
