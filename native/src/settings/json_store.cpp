#include "settings/json_store.h"

#include "lib/atomic_file.h"

namespace quellion::settings {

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

bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      return false;
    i += len;
  }
  return true;
}

std::expected<std::filesystem::path, std::string> store_path(const std::filesystem::path& data_dir,
                                                             std::string_view name) {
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
  if (!text || !is_utf8(*text)) return Json(nullptr);
  return parse_json(*text);
}

std::expected<void, std::string> store_set(const std::filesystem::path& data_dir,
                                           std::string_view name, const Json& value) {
  auto path = store_path(data_dir, name);
  if (!path) return std::unexpected(path.error());
  auto bytes = to_pretty_json(value);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto written = files::write_atomic(*path, *bytes, "json.tmp"); !written)
    return std::unexpected(written.error());
  return {};
}

}  // namespace quellion::settings
