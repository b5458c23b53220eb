#include "updates/updater.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "context/app_context.h"
#include "lib/log.h"
#include "lib/runtime.h"
#include "os/files.h"
#include "os/process.h"
#include "updates/minisign.h"
#include "updates/semver.h"

namespace quellion::updates {
namespace {

constexpr std::string_view kTarget = "quellion_lib::updates";

using Json = nlohmann::json;

bool curl_ready() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

std::string scheme_of(std::string_view address) {
  auto colon = address.find(':');
  return colon == std::string_view::npos ? std::string() : lower(address.substr(0, colon));
}

std::expected<void, std::string> check_scheme(std::string_view address,
                                              const UpdaterSettings& settings) {
  auto scheme = scheme_of(address);
  if (scheme == "https" || (settings.allow_insecure_transport && scheme == "http")) return {};
  return std::unexpected(fmt::format("The update address must use https: {}", address));
}

// ---- release manifest ----

bool digits(std::string_view s, std::size_t n) {
  return s.size() == n && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

int number(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// An RFC 3339 date and time, such as 2024-05-01T12:00:00.5Z or 2024-05-01T12:00:00+02:00.
bool is_rfc3339(std::string_view s) {
  if (s.size() < 20 || !digits(s.substr(0, 4), 4) || s[4] != '-' || !digits(s.substr(5, 2), 2) ||
      s[7] != '-' || !digits(s.substr(8, 2), 2) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s.substr(11, 2), 2) || s[13] != ':' || !digits(s.substr(14, 2), 2) || s[16] != ':' ||
      !digits(s.substr(17, 2), 2))
    return false;
  int year = number(s.substr(0, 4)), month = number(s.substr(5, 2)), day = number(s.substr(8, 2));
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
  if (number(s.substr(11, 2)) > 23 || number(s.substr(14, 2)) > 59 || number(s.substr(17, 2)) > 60)
    return false;
  std::string_view rest = s.substr(19);
  if (rest.starts_with('.')) {
    std::size_t n = 1;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (n == 1) return false;
    rest.remove_prefix(n);
  }
  if (rest == "Z" || rest == "z") return true;
  return rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && digits(rest.substr(1, 2), 2) &&
         rest[3] == ':' && digits(rest.substr(4, 2), 2) && number(rest.substr(1, 2)) <= 23 &&
         number(rest.substr(4, 2)) <= 59;
}

std::expected<std::optional<std::string>, std::string> optional_string(const Json& object,
                                                                       const char* key) {
  auto it = object.find(key);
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
  if (!*url || !*signature)
    return std::unexpected(fmt::format("{} lacks \"url\" or \"signature\"", where));
  return PackageRef{std::move(**url), std::move(**signature)};
}

// ---- transfers ----

struct Transfer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the last response head
  std::string body;
  std::optional<std::uint64_t> total;
  bool streaming = false;       // a download: chunks go to the callback
  bool refused_status = false;  // stopped at a status outside 200 to 299
  bool total_read = false;
  const ChunkCallback* on_chunk = nullptr;
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();
    auto sp = line.find(' ');
    t->status = 0;
    if (sp != std::string_view::npos && line.size() >= sp + 4)
      std::from_chars(line.data() + sp + 1, line.data() + sp + 4, t->status);
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t->headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

std::optional<std::string> header_of(const Transfer& t, std::string_view name) {
  std::optional<std::string> found;
  for (const auto& [k, v] : t.headers)
    if (k == name) found = v;
  return found;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t length = size * n;
  if (!t->streaming) {
    t->body.append(data, length);
    return length;
  }
  if (t->status < 200 || t->status > 299) {
    // No progress for an error page; stop reading it.
    t->refused_status = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (!t->total_read) {
    t->total_read = true;
    auto length_header = header_of(*t, "content-length");
    if (length_header) t->total = parse_content_length(*length_header);
  }
  (*t->on_chunk)(length, t->total);
  t->body.append(data, length);
  return length;
}

struct Handle {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
  }
};

// GET on a handle of our own: built-in roots, redirects only to the allowed schemes, proxy
// variables honoured, no user agent and no credential.
std::expected<void, std::string> perform(const std::string& url, const UpdaterSettings& settings,
                                         const char* accept, bool limited, Transfer& t) {
  if (!curl_ready()) return std::unexpected(std::string("libcurl could not be initialised"));
  Handle h;
  if (!h.curl) return std::unexpected(std::string("libcurl handle could not be created"));
  const char* protocols = settings.allow_insecure_transport ? "http,https" : "https";
  auto roots = context::root_certificates_pem();
  curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_COPY};
  h.headers = curl_slist_append(h.headers, fmt::format("Accept: {}", accept).c_str());
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h.curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h.curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.curl, CURLOPT_HTTPHEADER, h.headers);
  curl_easy_setopt(h.curl, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h.curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h.curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h.curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h.curl, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h.curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h.curl, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(h.curl, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(h.curl, CURLOPT_PROXY_CAPATH, nullptr);
  curl_easy_setopt(h.curl, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  curl_easy_setopt(h.curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h.curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h.curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h.curl, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h.curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h.curl, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h.curl, CURLOPT_WRITEDATA, &t);
  if (limited) {
    curl_easy_setopt(h.curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout.count()));
  } else {
    // No overall limit, but a connection that delivers nothing for two minutes is dead.
    curl_easy_setopt(h.curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h.curl, CURLOPT_LOW_SPEED_TIME, 120L);
  }
  CURLcode rc = curl_easy_perform(h.curl);
  if (rc == CURLE_OK || t.refused_status) return {};
  std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  if (t.status != 0 && !t.body.empty())
    return std::unexpected(fmt::format("error decoding response body: {}", text));
  return std::unexpected(fmt::format("error sending request for url ({}): {}", url, text));
}

std::expected<std::optional<Release>, std::string> check_blocking(const Updater& updater) {
  const auto& s = updater.settings;
  std::string url = fill_placeholders(updater.endpoint, s.target, s.arch, s.current_version);
  if (auto ok = check_scheme(url, s); !ok) return std::unexpected(ok.error());
  Transfer t;
  if (auto ok = perform(url, s, "application/json", true, t); !ok) {
    log::debug(kTarget, "update manifest request failed: {}", ok.error());
    return std::unexpected(ok.error());
  }
  log::debug(kTarget, "update manifest {} -> {}", url, t.status);
  if (t.status == 204) return std::nullopt;
  if (t.status < 200 || t.status > 299)
    return std::unexpected(fmt::format(
        "Could not fetch a valid release: the update service answered {}", status_text(t.status)));
  return read_manifest(t.body, s);
}

boost::asio::awaitable<std::expected<std::optional<Release>, std::string>> run_check(
    std::shared_ptr<const Updater> updater) {
  auto job = [updater] { return check_blocking(*updater); };
  co_return co_await rt::run_blocking(std::move(job));
}

std::expected<std::string, std::string> download_blocking(const Release& release,
                                                          const UpdaterSettings& settings,
                                                          const ChunkCallback& on_chunk) {
  auto address = parse_address(release.url);
  if (!address)
    return std::unexpected(
        fmt::format("error sending request for url ({}): {}", release.url, address.error()));
  if (auto ok = check_scheme(*address, settings); !ok) return std::unexpected(ok.error());
  Transfer t;
  t.streaming = true;
  t.on_chunk = &on_chunk;
  if (auto ok = perform(*address, settings, "application/octet-stream", false, t); !ok)
    return std::unexpected(ok.error());
  if (t.status < 200 || t.status > 299)
    return std::unexpected(
        fmt::format("`Download request failed with status: {}`", status_text(t.status)));
  return std::move(t.body);
}

boost::asio::awaitable<std::expected<std::string, std::string>> run_download(
    std::shared_ptr<const Release> release, std::shared_ptr<const UpdaterSettings> settings,
    std::shared_ptr<const ChunkCallback> on_chunk) {
  auto job = [release, settings, on_chunk] {
    return download_blocking(*release, *settings, *on_chunk);
  };
  co_return co_await rt::run_blocking(std::move(job));
}

// ---- installer ----

bool is_installer_program(std::string_view data) {
  return data.starts_with(
             "\x7f"
             "ELF") ||
         data.starts_with("#!");
}

std::expected<void, std::string> spawn_and_wait(const std::filesystem::path& program,
                                                const std::string& mode_switch) {
  auto exit = os::spawn_and_wait(program, {mode_switch});
  if (!exit && !exit.error().started)
    return std::unexpected(
        fmt::format("the installer could not be started: {}", exit.error().message));
  if (!exit)
    return std::unexpected(fmt::format("the installer was lost: {}", exit.error().message));
  if (!exit->signaled && exit->code == 0) return {};
  if (!exit->signaled)
    return std::unexpected(fmt::format("the installer failed with exit status {}", exit->code));
  return std::unexpected(fmt::format("the installer was ended by signal {}", exit->code));
}

}  // namespace

std::expected<std::string, std::string> parse_address(std::string_view text) {
  if (!curl_ready()) return std::unexpected(std::string("libcurl could not be initialised"));
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) return std::unexpected(std::string(curl_url_strerror(CURLUE_OUT_OF_MEMORY)));
  std::string owned(text);
  if (owned.find('\0') != std::string::npos)
    return std::unexpected(std::string(curl_url_strerror(CURLUE_MALFORMED_INPUT)));
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, owned.c_str(),
                              CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  char* out = nullptr;
  rc = curl_url_get(url.get(), CURLUPART_URL, &out, 0);
  if (rc != CURLUE_OK) return std::unexpected(std::string(curl_url_strerror(rc)));
  std::string result(out);
  curl_free(out);
  return result;
}

std::expected<Updater, std::string> make_updater(std::string endpoint, UpdaterSettings settings) {
  if (auto ok = check_scheme(endpoint, settings); !ok) return std::unexpected(ok.error());
  return Updater{std::move(endpoint), std::move(settings)};
}

std::string fill_placeholders(std::string_view endpoint, std::string_view target,
                              std::string_view arch, std::string_view version) {
  std::string encoded_version;
  for (unsigned char c : version) {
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
  Json manifest;
  try {
    manifest = Json::parse(body);
  } catch (const Json::exception& e) {
    return invalid(e.what());
  }
  if (!manifest.is_object()) return invalid("it is not a JSON object");

  auto version_text = optional_string(manifest, "version");
  if (!version_text) return invalid(version_text.error());
  if (!*version_text) {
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
    for (const auto& [key, entry] : platforms->items()) {
      auto ref = package_ref(entry, fmt::format("the entry \"{}\"", key));
      if (!ref) return invalid(ref.error());
      if (key == platform_key) package = std::move(*ref);
    }
  } else {
    auto ref = package_ref(manifest, "the manifest");
    if (!ref) return invalid(ref.error());
    package = std::move(*ref);
  }

  auto offered = parse_offered_version(**version_text);
  if (!offered) return invalid(fmt::format("\"{}\" is not a semantic version", **version_text));
  auto current = parse_semver(settings.current_version);
  if (!current)
    return std::unexpected(
        fmt::format("The current version {} is not a semantic version", settings.current_version));
  if (compare_precedence(*offered, *current) <= 0) return std::nullopt;
  if (!package)
    return std::unexpected(
        fmt::format("The update manifest has no entry for the platform {}", platform_key));
  return Release{to_string(*offered), std::move(*notes), std::move(package->url),
                 std::move(package->signature)};
}

boost::asio::awaitable<std::expected<std::optional<Release>, std::string>> check_for_release(
    Updater updater) {
  return run_check(std::make_shared<const Updater>(std::move(updater)));
}

boost::asio::awaitable<std::expected<std::string, std::string>> download_package(
    Release release, UpdaterSettings settings, ChunkCallback on_chunk) {
  return run_download(std::make_shared<const Release>(std::move(release)),
                      std::make_shared<const UpdaterSettings>(std::move(settings)),
                      std::make_shared<const ChunkCallback>(std::move(on_chunk)));
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty() || !std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return n;
}

std::string status_text(int status) {
  static constexpr std::pair<int, const char*> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (auto [code, reason] : kReasons)
    if (code == status) return fmt::format("{} {}", code, reason);
  return fmt::format("{:03} <unknown status code>", status);
}

std::expected<void, std::string> verify_package(std::string_view data, const Release& release,
                                                const UpdaterSettings& settings) {
  return verify_minisign(data, release.signature, settings.pubkey);
}

std::expected<void, std::string> run_installer(const std::string& package,
                                               const UpdaterSettings& settings) {
  if (!is_installer_program(package))
    return std::unexpected(std::string("invalid updater binary format"));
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
    outcome = spawn_and_wait(program, "--" + settings.install_mode);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return outcome;
}

}  // namespace quellion::updates
