// The release manifest of the update check, and the Content-Length of the package download:
// a manifest either names a strictly newer release for this platform or says why not.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "updates/semver.h"
#include "updates/updater.h"

namespace {

// A plain reading of Content-Length: one optional leading "+", then at least one ASCII digit and
// nothing else. The result is nullopt for any other character, for an empty value, or for a value
// above 2^64-1.
std::optional<std::uint64_t> content_length_reference(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // This guard runs before the multiplication. With n = 1844674407370955161, the digit 5 gives
    // (UINT64_MAX-5)/10 = 1844674407370955161, so it is accepted as UINT64_MAX. The digit 6 gives
    // a bound of 1844674407370955160, so it is rejected.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace qu = quellion::updates;
  using quellion::fuzz::check;
  FuzzedDataProvider in(data, size);
  static constexpr const char* kCurrent[] = {"0.4.0", "1.0.0-rc.1", "0.0.1", "2.10.3+build.7"};
  qu::UpdaterSettings settings;
  settings.current_version = in.PickValueInArray(kCurrent);
  // About one input in eight tests the header parser, and all the others test the manifest.
  const bool header = in.ConsumeIntegralInRange<int>(0, 7) == 0;
  const std::string body = in.ConsumeRemainingBytesAsString();

  if (header) {
    check(qu::parse_content_length(body) == content_length_reference(body),
          "Content-Length is an unsigned 64-bit decimal with an optional \"+\"", body);
    return 0;
  }

  auto release = qu::read_manifest(body, settings);
  if (!release) {
    check(release.error().starts_with("The update manifest "), "a refused manifest says why",
          release.error());
    return 0;
  }
  // A manifest that is read cleanly but names no release has no version to check.
  if (!*release) return 0;
  auto offered = qu::parse_semver((*release)->version);
  check(offered && qu::to_string(*offered) == (*release)->version,
        "the release's version is a canonical semantic version", (*release)->version);
  auto current = qu::parse_semver(settings.current_version);
  // The offered version must rank strictly above the version this run claims to be running.
  check(qu::compare_precedence(*offered, *current) > 0, "only a newer release is offered");
  return 0;
}
