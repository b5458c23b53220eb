// Semantic versions (2.0.0): strict parsing, the canonical text and precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellion::updates {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers; empty for a release
  std::vector<std::string> build;
};

// A whole text such as "1.2.3-rc.1+exp.sha"; none when it is not a semantic version.
std::optional<SemVer> parse_semver(std::string_view text);
// A version as a release manifest writes it: any number of leading "v" characters, then a
// semantic version.
std::optional<SemVer> parse_offered_version(std::string_view text);
std::string to_string(const SemVer& v);
// Precedence: build metadata is ignored; a pre-release sorts before its release.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace quellion::updates
