// Our update facility: reads the release manifest at the update address, downloads the package
// for this platform, verifies its minisign signature and runs the installer. Its requests go
// through the shared HTTP client with settings of their own: no user agent of ours, no
// credential, https only (redirects included), a limit of their own.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "os/process.h"

namespace quellion::service {
class HttpClient;
}

namespace quellion::updates {

struct UpdaterSettings {
  std::string pubkey;  // base64 of the minisign public-key file
  std::string install_mode = "passive";
  std::string current_version;
  std::string target{os::platform_name()};
  std::string arch = "x86_64";
  // Limit of the manifest request, from its start to the end of its answer; the package
  // download has none.
  std::chrono::milliseconds timeout{30'000};
  // The package download has no overall limit, but one slower than this for this long is
  // dead and fails.
  long low_speed_bytes_per_second = 1024;
  std::chrono::seconds low_speed_time{60};
  // The largest package taken: a larger announced size is refused before the body is read,
  // and a download that grows past it is stopped. The package is held whole in memory.
  std::uint64_t max_package_bytes = std::uint64_t{256} << 20;
  // How long the installer may run; then it is killed and the install fails.
  std::chrono::milliseconds install_time_limit{std::chrono::minutes(10)};
  // Lets tests reach a plain-HTTP service on loopback; never set by the program.
  bool allow_insecure_transport = false;
};

// One instance of the facility: its one endpoint (placeholders still in it), settings and the
// client it asks with.
struct Updater {
  std::string endpoint;
  UpdaterSettings settings;
  std::shared_ptr<service::HttpClient> http;
};

// The release a check found newer than the running program.
struct Release {
  std::string version;  // canonical semantic version
  std::optional<std::string> notes;
  std::string url;        // the package for this platform
  std::string signature;  // its minisign signature (base64 of the signature file)
};

// Refuses an endpoint that is not https (unless the settings allow plain HTTP).
std::expected<Updater, std::string> make_updater(std::string endpoint, UpdaterSettings settings,
                                                 std::shared_ptr<service::HttpClient> http);

// Puts target, arch and version in place of {{target}}, {{arch}} and {{current_version}}, in
// their plain and percent-encoded (%7B%7B..%7D%7D) forms. Control characters and "+" of the
// version are percent-encoded.
std::string fill_placeholders(std::string_view endpoint, std::string_view target,
                              std::string_view arch, std::string_view version);

// Judges a manifest body: a release newer than the current version, none, or why the body is
// not a usable manifest.
std::expected<std::optional<Release>, std::string> read_manifest(std::string_view body,
                                                                 const UpdaterSettings& settings);

// One check: GET of the filled endpoint with "Accept: application/json" within the time limit.
// 204 or a version that is not newer: none.
boost::asio::awaitable<std::expected<std::optional<Release>, std::string>> check_for_release(
    Updater updater);

// Called once per chunk of the package with its length and the announced total size.
using ChunkCallback = std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)>;

// Fetches the whole package into memory. A status outside 200 to 299 fails with
// "Download request failed with status: <code> <reason>"; so do a package larger than the
// settings allow and a download slower than their low-speed limit.
boost::asio::awaitable<std::expected<std::string, std::string>> download_package(
    std::shared_ptr<service::HttpClient> http, Release release, UpdaterSettings settings,
    ChunkCallback on_chunk);

// Content-Length as a total size: an unsigned decimal of at most 64 bits, one leading "+"
// allowed; none for anything else.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// Verifies the package against the release's signature with the configured key.
std::expected<void, std::string> verify_package(std::string_view data, const Release& release,
                                                const UpdaterSettings& settings);

// Saves a verified package to a private temporary folder and runs it as the installer with
// the install mode's switch ("--passive"), waiting until it ends or its time limit has passed
// (then it is killed). Blocks the calling thread.
std::expected<void, std::string> run_installer(const std::string& package,
                                               const UpdaterSettings& settings);

}  // namespace quellion::updates
