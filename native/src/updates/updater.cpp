/*
 * Implements the update facility. make_updater checks the endpoint's scheme. check_for_release
 * fills the endpoint's placeholders, fetches the manifest, and read_manifest turns it into a
 * Release only when it offers a newer version. download_package streams the package under a size
 * cap and a low-speed limit, then verify_package checks its minisign signature and run_installer
 * runs it. Every address, the filled endpoint and the package address included, passes
 * check_scheme, which allows plain http only when allow_insecure_transport is set.
 */
#include "updates/updater.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "lib/http_status.h"
#include "lib/log.h"
#include "lib/runtime.h"
#include "lib/strict_json.h"
#include "os/files.h"
#include "os/process.h"
#include "service/http_client.h"
#include "updates/minisign.h"
#include "updates/semver.h"

namespace quellion::updates {
namespace {

constexpr std::string_view kTarget = "quellion_lib::updates";

using Json = nlohmann::json;

std::string lower(std::string_view s) {
  std::string out(s);
  // Casting to unsigned char keeps tolower defined for bytes above 127.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the pattern is not
  // expanded again: replacing "a" by "aa" in "a" gives "aa".
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::string scheme_of(std::string_view address) {
  auto colon = address.find(':');
  // An address without a colon has an empty scheme and so fails check_scheme.
  return colon == std::string_view::npos ? std::string() : lower(address.substr(0, colon));
}

std::expected<void, std::string> check_scheme(std::string_view address,
                                              const UpdaterSettings& settings) {
  auto scheme = scheme_of(address);
  // Scheme case is ignored, so "HTTPS:" passes.
  if (scheme == "https" || (settings.allow_insecure_transport && scheme == "http")) return {};
  return std::unexpected(fmt::format("The update address must use https: {}", address));
}

// ---- release manifest ----

bool digits(std::string_view s, std::size_t n) {
  return s.size() == n && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

int number(std::string_view s) {
  int v = 0;
  // Used only on parts already checked to be two or four digits, so the ignored from_chars result
  // cannot be an error.
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// An RFC 3339 date and time, such as 2024-05-01T12:00:00.5Z or 2024-05-01T12:00:00+02:00.
bool is_rfc3339(std::string_view s) {
  // The fixed part "YYYY-MM-DDTHH:MM:SS" takes 19 characters; 20 is the shortest whole value, with
  // a single 'Z' after it.
  if (s.size() < 20 || !digits(s.substr(0, 4), 4) || s[4] != '-' || !digits(s.substr(5, 2), 2) ||
      s[7] != '-' || !digits(s.substr(8, 2), 2) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s.substr(11, 2), 2) || s[13] != ':' || !digits(s.substr(14, 2), 2) || s[16] != ':' ||
      !digits(s.substr(17, 2), 2))
    return false;
  int year = number(s.substr(0, 4)), month = number(s.substr(5, 2)), day = number(s.substr(8, 2));
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2024 and 2000 are leap years and 1900 is not, so 1900-02-29 is refused.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
  // Seconds up to 60 allow for a leap second.
  if (number(s.substr(11, 2)) > 23 || number(s.substr(14, 2)) > 59 || number(s.substr(17, 2)) > 60)
    return false;
  std::string_view rest = s.substr(19);
  if (rest.starts_with('.')) {
    std::size_t n = 1;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    // A '.' must be followed by at least one digit; any number of fraction digits is accepted.
    if (n == 1) return false;
    rest.remove_prefix(n);
  }
  if (rest == "Z" || rest == "z") return true;
  // A numeric offset is exactly "+HH:MM" or "-HH:MM", with hours up to 23 and minutes up to 59.
  return rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && digits(rest.substr(1, 2), 2) &&
         rest[3] == ':' && digits(rest.substr(4, 2), 2) && number(rest.substr(1, 2)) <= 23 &&
         number(rest.substr(4, 2)) <= 59;
}

std::expected<std::optional<std::string>, std::string> optional_string(const Json& object,
                                                                       const char* key) {
  auto it = object.find(key);
  // A missing key and an explicit null both read as absent; any other non-string value is an error
  // that names the key.
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::unexpected(fmt::format("\"{}\" is not a string", key));
  return it->get<std::string>();
}

struct PackageRef {
  std::string url;
  std::string signature;
};

std::expected<PackageRef, std::string> package_ref(const Json& object, std::string_view where) {
  if (!object.is_object()) return std::unexpected(fmt::format("{} is not an object", where));
  auto url = optional_string(object, "url");
  auto signature = optional_string(object, "signature");
  if (!url) return std::unexpected(url.error());
  if (!signature) return std::unexpected(signature.error());
  // Both members must be present as strings; the error names the object through where.
  if (!*url || !*signature)
    return std::unexpected(fmt::format("{} lacks \"url\" or \"signature\"", where));
  return PackageRef{std::move(**url), std::move(**signature)};
}

// ---- transfers ----

// A request of the facility on the shared client: no user agent of ours and no credential; the
// allowed schemes only, for the address and for the redirects it follows.
service::RequestBuilder facility_request(const std::shared_ptr<service::HttpClient>& http,
                                         const std::string& url, const UpdaterSettings& settings,
                                         std::string_view accept) {
  auto request = service::service_request(http, "GET", url);
  request.header("Accept", accept)
      .no_user_agent()
      .schemes(settings.allow_insecure_transport ? "http,https" : "https")
      .follow_redirects(10);
  return request;
}

// "256 MiB", "1 KiB" or "1500 bytes".
std::string size_text(std::uint64_t bytes) {
  // Only whole mebibytes and kibibytes get a unit: 268435456 gives "256 MiB", 2048 gives "2 KiB",
  // and 1536 gives "1536 bytes".
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

// "10 minutes", "1 second" or "1500 ms".
std::string duration_text(std::chrono::milliseconds limit) {
  auto count = limit.count();
  auto plural = [](long long n, std::string_view unit) {
    return fmt::format("{} {}{}", n, unit, n == 1 ? "" : "s");
  };
  // 600000 gives "10 minutes", 1000 gives "1 second", and 1500 stays "1500 ms"; zero and negative
  // counts are also written in ms.
  if (count > 0 && count % 60'000 == 0) return plural(count / 60'000, "minute");
  if (count > 0 && count % 1000 == 0) return plural(count / 1000, "second");
  return fmt::format("{} ms", count);
}

// The package as it arrives, with the callback told of each chunk.
struct Download {
  ChunkCallback on_chunk;
  // The cap taken from the settings; take_chunk keeps data from growing past it.
  std::uint64_t max_bytes = 0;
  std::optional<std::uint64_t> total;
  // Set by the first chunk, so the content-length header is read once per download.
  bool total_read = false;
  std::string data;
  std::optional<std::string> refused;  // why the download was stopped
};

// Thrown from the chunk callback; the same text is kept in refused, and download_error prefers it
// once the request has failed.
struct PackageTooLarge : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void take_chunk(Download& download, const service::HttpResponse& head, std::string_view chunk) {
  if (!download.total_read) {
    download.total_read = true;
    if (auto length = head.header("content-length")) download.total = parse_content_length(*length);
    // Refused before anything is kept: the size it announces is already too much.
    if (download.total && *download.total > download.max_bytes) {
      download.refused = fmt::format("the package is larger than {} ({} bytes announced)",
                                     size_text(download.max_bytes), *download.total);
      throw PackageTooLarge(*download.refused);
    }
  }
  // Written as a subtraction because data.size() never exceeds max_bytes, so nothing can overflow:
  // with a cap of 100 and 90 bytes held, a 20-byte chunk is refused.
  if (chunk.size() > download.max_bytes - download.data.size()) {
    download.refused = fmt::format("the package is larger than {}", size_text(download.max_bytes));
    throw PackageTooLarge(*download.refused);
  }
  // The callback runs before the append, with the announced total or none.
  download.on_chunk(chunk.size(), download.total);
  download.data.append(chunk);
}

// The text of a failed download: the size refusal or the low-speed limit in words, else the
// client's text.
std::string download_error(const Download& download, const service::HttpError& error,
                           const UpdaterSettings& settings) {
  if (download.refused) return *download.refused;
  // The download has no overall limit, so a time-out can only be the low-speed limit.
  if (error.kind == service::HttpError::Kind::timeout)
    return fmt::format("the download was slower than {} per second for {}",
                       size_text(static_cast<std::uint64_t>(settings.low_speed_bytes_per_second)),
                       duration_text(settings.low_speed_time));
  return error.message;
}

// ---- installer ----

bool is_installer_program(std::string_view data) {
  // Accepts only data that begins with an ELF header or a "#!" line; anything else is never
  // written to disk or run.
  return data.starts_with(
             "\x7f"
             "ELF") ||
         data.starts_with("#!");
}

std::expected<void, std::string> spawn_and_wait(const std::filesystem::path& program,
                                                const std::string& mode_switch,
                                                std::chrono::milliseconds time_limit) {
  // The mode switch is the only argument passed to the installer.
  auto exit = os::spawn_and_wait(program, {mode_switch}, time_limit);
  // Three failures come before any exit status exists: the installer never started, it passed the
  // time limit, or it was lost while waiting.
  if (!exit && !exit.error().started)
    return std::unexpected(
        fmt::format("the installer could not be started: {}", exit.error().message));
  if (!exit && exit.error().timed_out)
    return std::unexpected(fmt::format("the installer did not finish within {} and was stopped",
                                       duration_text(time_limit)));
  if (!exit)
    return std::unexpected(fmt::format("the installer was lost: {}", exit.error().message));
  if (!exit->signaled && exit->code == 0) return {};
  if (!exit->signaled)
    return std::unexpected(fmt::format("the installer failed with exit status {}", exit->code));
  // For a signaled exit, code holds the signal number, not an exit status.
  return std::unexpected(fmt::format("the installer was ended by signal {}", exit->code));
}

}  // namespace

std::expected<Updater, std::string> make_updater(std::string endpoint, UpdaterSettings settings,
                                                 std::shared_ptr<service::HttpClient> http) {
  // The endpoint is checked here before filling, and check_for_release checks it again after
  // filling.
  if (auto ok = check_scheme(endpoint, settings); !ok) return std::unexpected(ok.error());
  return Updater{std::move(endpoint), std::move(settings), std::move(http)};
}

std::string fill_placeholders(std::string_view endpoint, std::string_view target,
                              std::string_view arch, std::string_view version) {
  std::string encoded_version;
  for (unsigned char c : version) {
    // Control characters, DEL and '+' are percent-encoded and every other byte passes unchanged:
    // "1.0.0+b" becomes "1.0.0%2Bb".
    if (c < 0x20 || c == 0x7f || c == '+')
      encoded_version += fmt::format("%{:02X}", c);
    else
      encoded_version += static_cast<char>(c);
  }
  std::string out(endpoint);
  for (auto [name, value] :
       {std::pair<std::string_view, std::string_view>{"current_version", encoded_version},
        {"target", target},
        {"arch", arch}}) {
    // Each placeholder is replaced both as "{{name}}" and as its percent-encoded form
    // "%7B%7Bname%7D%7D", so an endpoint that was already URL-encoded still gets filled.
    replace_all(out, fmt::format("{{{{{}}}}}", name), value);
    replace_all(out, fmt::format("%7B%7B{}%7D%7D", name), value);
  }
  return out;
}

std::expected<std::optional<Release>, std::string> read_manifest(std::string_view body,
                                                                 const UpdaterSettings& settings) {
  auto invalid = [](std::string_view why) {
    return std::unexpected(fmt::format("The update manifest is not valid: {}", why));
  };
  auto parsed = strict_json::parse_value<Json>(body);
  // Nesting beyond strict_json's limit gets its own message naming that limit; other parse errors
  // pass their detail through.
  if (!parsed && parsed.error().kind == strict_json::ParseError::Kind::too_deep)
    return invalid(fmt::format("it nests deeper than {} levels", strict_json::kDefaultMaxDepth));
  if (!parsed) return invalid(parsed.error().detail);
  const Json& manifest = *parsed;
  if (!manifest.is_object()) return invalid("it is not a JSON object");

  auto version_text = optional_string(manifest, "version");
  if (!version_text) return invalid(version_text.error());
  if (!*version_text) {
    // "name" is read only when "version" is absent or null; a "version" that is not a string fails
    // at once.
    version_text = optional_string(manifest, "name");
    if (!version_text) return invalid(version_text.error());
  }
  if (!*version_text) return invalid("it has no version");
  auto notes = optional_string(manifest, "notes");
  if (!notes) return invalid(notes.error());
  auto pub_date = optional_string(manifest, "pub_date");
  if (!pub_date) return invalid(pub_date.error());
  if (*pub_date && !is_rfc3339(**pub_date)) return invalid("\"pub_date\" is not a date and time");

  std::optional<PackageRef> package;
  const std::string platform_key = settings.target + "-" + settings.arch;
  auto platforms = manifest.find("platforms");
  if (platforms != manifest.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return invalid("\"platforms\" is not an object");
    // Every entry is validated even when its key is not this platform's, so one malformed entry
    // rejects the whole manifest.
    for (const auto& [key, entry] : platforms->items()) {
      auto ref = package_ref(entry, fmt::format("the entry \"{}\"", key));
      if (!ref) return invalid(ref.error());
      if (key == platform_key) package = std::move(*ref);
    }
  } else {
    // Without "platforms", the manifest itself must carry url and signature.
    auto ref = package_ref(manifest, "the manifest");
    if (!ref) return invalid(ref.error());
    package = std::move(*ref);
  }

  auto offered = parse_offered_version(**version_text);
  if (!offered) return invalid(fmt::format("\"{}\" is not a semantic version", **version_text));
  // The current version is parsed strictly, with no leading 'v' allowed, unlike the offered one.
  auto current = parse_semver(settings.current_version);
  if (!current)
    return std::unexpected(
        fmt::format("The current version {} is not a semantic version", settings.current_version));
  // An offered version equal to or older than the current one means no update, even when no entry
  // matches this platform; only a newer version without an entry is an error.
  if (compare_precedence(*offered, *current) <= 0) return std::nullopt;
  if (!package)
    return std::unexpected(
        fmt::format("The update manifest has no entry for the platform {}", platform_key));
  // The version is stored in canonical form, without any leading 'v'.
  return Release{to_string(*offered), std::move(*notes), std::move(package->url),
                 std::move(package->signature)};
}

boost::asio::awaitable<std::expected<std::optional<Release>, std::string>> check_for_release(
    Updater updater) {
  const UpdaterSettings& s = updater.settings;
  // The placeholders are filled on every check, and the filled address is checked again before any
  // request is sent.
  const std::string url = fill_placeholders(updater.endpoint, s.target, s.arch, s.current_version);
  if (auto ok = check_scheme(url, s); !ok) co_return std::unexpected(ok.error());
  auto request = facility_request(updater.http, url, s, "application/json");
  request.time_limit(s.timeout);
  auto response = co_await request.send();
  if (!response) {
    log::debug(kTarget, "update manifest request failed: {}", response.error().message);
    co_return std::unexpected(response.error().message);
  }
  const int status = response->status();
  // The body is read before the status is judged, so a failure while reading is reported even for
  // a status that would otherwise be refused.
  auto body = service::read_response_body(std::move(*response));
  if (!body) {
    log::debug(kTarget, "update manifest request failed: {}", body.error().message);
    co_return std::unexpected(body.error().message);
  }
  log::debug(kTarget, "update manifest {} -> {}", url, status);
  // A 204 means no update; any other status outside 200 to 299 is an error.
  if (status == 204) co_return std::nullopt;
  if (status < 200 || status > 299)
    co_return std::unexpected(
        fmt::format("Could not fetch a valid release: the update service answered {}",
                    http_status::status_text(status)));
  co_return read_manifest(*body, s);
}

boost::asio::awaitable<std::expected<std::string, std::string>> download_package(
    std::shared_ptr<service::HttpClient> http, Release release, UpdaterSettings settings,
    ChunkCallback on_chunk) {
  auto address = service::parse_url(release.url);
  if (!address)
    co_return std::unexpected(
        fmt::format("error sending request for url ({}): {}", release.url, address.error()));
  // The package address comes from the manifest, not from the settings, so it gets its own scheme
  // check.
  if (auto ok = check_scheme(*address, settings); !ok) co_return std::unexpected(ok.error());
  // Held by a shared pointer, so the callback's copy and this coroutine see the same buffer and
  // refusal text.
  auto download = std::make_shared<Download>();
  download->on_chunk = std::move(on_chunk);
  download->max_bytes = settings.max_package_bytes;
  auto request = facility_request(http, *address, settings, "application/octet-stream");
  // No overall limit, for a package of any size on a slow line; but a line slower than the
  // low-speed limit is dead.
  request.no_time_limit().low_speed_limit(settings.low_speed_bytes_per_second,
                                          settings.low_speed_time);
  request.stream_body([download](const service::HttpResponse& head, std::string_view chunk) {
    take_chunk(*download, head, chunk);
  });
  auto response = co_await request.send();
  // When the callback threw PackageTooLarge, the request fails here and download_error returns the
  // refusal text stored in download.
  if (!response) co_return std::unexpected(download_error(*download, response.error(), settings));
  const int status = response->status();
  // A streamed body: this only says whether all of it arrived.
  if (auto whole = service::read_response_body(std::move(*response)); !whole)
    co_return std::unexpected(download_error(*download, whole.error(), settings));
  // The status is judged only after the whole body has streamed in, so an error page also counts
  // against the cap.
  if (status < 200 || status > 299)
    co_return std::unexpected(
        fmt::format("`Download request failed with status: {}`", http_status::status_text(status)));
  co_return std::move(download->data);
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  // One leading '+' is accepted, but other signs, spaces and empty values are not: "+42" gives 42,
  // while "-1" and " 42" give none.
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty() || !std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // Values beyond 64 bits fail here with result_out_of_range.
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return n;
}

std::expected<void, std::string> verify_package(std::string_view data, const Release& release,
                                                const UpdaterSettings& settings) {
  // The signature text comes from the manifest and the key from the settings.
  return verify_minisign(data, release.signature, settings.pubkey);
}

std::expected<void, std::string> run_installer(const std::string& package,
                                               const UpdaterSettings& settings) {
  if (!is_installer_program(package))
    return std::unexpected(std::string("invalid updater binary format"));
  // The package is written as "installer" in a fresh temporary directory and run from there.
  auto made = os::create_temp_dir("corvanta-update-");
  if (!made)
    return std::unexpected(fmt::format("the installer could not be saved: {}", made.error()));
  const std::filesystem::path dir = *made;
  const auto program = dir / "installer";
  std::expected<void, std::string> outcome = os::write_private_program(program, package);
  if (!outcome) {
    outcome = std::unexpected(fmt::format("the installer could not be saved: {}", outcome.error()));
  } else {
    log::info(kTarget, "running the update installer");
    outcome = spawn_and_wait(program, "--" + settings.install_mode, settings.install_time_limit);
  }
  // Errors from removal are ignored, and the directory is removed after a failure too, so the
  // caller sees the install outcome itself.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return outcome;
}

}  // namespace quellion::updates
