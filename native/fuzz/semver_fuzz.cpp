// Semantic versions as release manifests offer them: a parsed version writes back to the same
// text, and precedence is a total order (up to build metadata) on any three versions.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "updates/semver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace qu = quellion::updates;
  using quellion::fuzz::check;
  const std::string_view text = quellion::fuzz::as_text(data, size);

  // Up to three versions, separated by NUL bytes.
  std::vector<qu::SemVer> versions;
  std::size_t start = 0;
  for (int i = 0; i < 3 && start <= text.size(); ++i) {
    auto end = text.find('\0', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view part = text.substr(start, end - start);
    start = end + 1;
    if (auto v = qu::parse_semver(part)) {
      check(qu::to_string(*v) == part, "a version writes back to its own text", part);
      versions.push_back(std::move(*v));
    }
    if (auto offered = qu::parse_offered_version(part)) {
      auto again = qu::parse_semver(qu::to_string(*offered));
      check(again && qu::to_string(*again) == qu::to_string(*offered),
            "an offered version has a canonical text", part);
    }
  }

  for (const auto& a : versions) {
    check(qu::compare_precedence(a, a) == 0, "a version ranks equal to itself");
    for (const auto& b : versions) {
      auto ab = qu::compare_precedence(a, b), ba = qu::compare_precedence(b, a);
      check((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0), "precedence is antisymmetric");
      for (const auto& c : versions) {
        if (ab <= 0 && qu::compare_precedence(b, c) <= 0)
          check(qu::compare_precedence(a, c) <= 0, "precedence is transitive");
      }
    }
  }
  return 0;
}
