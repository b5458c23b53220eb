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

namespace {

// Why a readable document is not of the shape the page reads from the store `name` (the recent
// calls a list of records, the account and the settings a record; null is an empty store), or
// nullopt when it is. The page cannot use such a document and would replace it at its next write.
std::optional<std::string> wrong_shape(std::string_view name, const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (name == "calls") {
    if (!value.is_array()) return "not a list";
    for (const auto& entry : value)
      if (!entry.is_object()) return "a list with entries that are not records";
    return std::nullopt;
  }
  if (!value.is_object()) return "not a record";
  return std::nullopt;
}

// Why the document at `path` cannot be read back as the store `name`, or nullopt when it can (or
// does not exist).
std::optional<std::string> unreadable(const std::filesystem::path& path, std::string_view name) {
  std::error_code ec;
  auto status = std::filesystem::symlink_status(path, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) return std::nullopt;
  auto text = files::read_file(path);
  if (!text) return text.error();
  if (!utf8::is_valid(*text)) return "not UTF-8 text";
  auto parsed = parse_json(*text);
  if (!parsed) return parsed.error();
  return wrong_shape(name, *parsed);
}

// A document the page could not read or use is moved aside before a write replaces it: the page
// then starts afresh, and the old bytes stay on disk for whoever can still use them. Answers the
// name it was moved to, or nullopt when it could be read.
std::expected<std::optional<std::string>, std::string> keep_unreadable(
    const std::filesystem::path& path, std::string_view name) {
  auto why = unreadable(path, name);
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

namespace {

// Names the copy an unreadable account document was kept as, until an account is stored again.
constexpr std::string_view kAccountKeptNote = "account.unread";

std::string account_kept_text(std::string_view copy) {
  return fmt::format("The account could not be read; the old file was kept as {}.", copy);
}

// The account is read where the page connects, and an unreadable document means the settings
// dialog opens: the document is set aside as it is read, so that nothing needs to be written
// while the user only looks (Cancel stores nothing), and every later read names the copy until an
// account is stored again.
std::expected<Json, std::string> account_get(const std::filesystem::path& path) {
  const auto note = path.parent_path() / kAccountKeptNote;
  std::error_code ec;
  const bool present =
      std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
  if (present && !ec) {
    if (auto why = unreadable(path, "account")) {
      auto bad = files::move_aside(path);
      if (!bad) {
        log::warn(kTarget, "stored document {} cannot be read ({}) and cannot be moved aside: {}",
                  path.string(), *why, bad.error().message());
        return std::unexpected(*why);
      }
      log::warn(kTarget, "stored document {} cannot be read ({}); moved it to {}", path.string(),
                *why, bad->string());
      const std::string copy = bad->filename().string();
      if (auto noted = files::write_atomic(note, copy); !noted)
        log::warn(kTarget, "cannot note the kept account copy: {}", noted.error());
      return std::unexpected(account_kept_text(copy));
    }
    auto text = files::read_file(path);
    if (!text) return Json(nullptr);
    auto value = parse_json(*text);
    if (!value) return std::unexpected(value.error());
    if (!value->is_null()) {
      std::filesystem::remove(note, ec);
      return std::move(*value);
    }
  }
  // No account stored since one was set aside: the copy is named again while it is there.
  if (auto copy = files::read_file(note)) {
    if (!copy->empty() && copy->find('/') == std::string::npos &&
        std::filesystem::exists(path.parent_path() / *copy, ec))
      return std::unexpected(account_kept_text(*copy));
  }
  return Json(nullptr);
}

}  // namespace

std::expected<Json, std::string> store_get(const std::filesystem::path& data_dir,
                                           std::string_view name) {
  auto path = store_path(data_dir, name);
  if (!path) return std::unexpected(path.error());
  if (name == "account") return account_get(*path);
  auto text = files::read_file(*path);
  if (!text || !utf8::is_valid(*text)) return Json(nullptr);
  return parse_json(*text);
}

std::expected<std::optional<std::string>, std::string> store_set(
    const std::filesystem::path& data_dir, std::string_view name, const Json& value) {
  auto path = store_path(data_dir, name);
  if (!path) return std::unexpected(path.error());
  auto bytes = to_pretty_json(value);
  if (!bytes) return std::unexpected(bytes.error());
  auto kept = keep_unreadable(*path, name);
  if (!kept) return std::unexpected(kept.error());
  if (auto written = files::write_atomic(*path, *bytes, "json.tmp"); !written)
    return std::unexpected(written.error());
  if (name == "account" && !value.is_null()) {
    std::error_code ec;
    std::filesystem::remove(data_dir / kAccountKeptNote, ec);
  }
  return *kept;
}

}  // namespace quellion::settings
