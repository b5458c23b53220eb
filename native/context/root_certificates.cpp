/*
 * Returns views over the build-generated root bundle, its count and the name-restricted roots;
 * nothing is parsed or copied.
 */
#include "context/root_certificates.h"

namespace quellion::context {

std::string_view root_certificates_pem() {
  return {generated::kRootsPem, generated::kRootsPemSize};
}

std::size_t root_certificate_count() {
  return generated::kRootCount;
}

std::span<const NameRestrictedRoot> name_restricted_roots() {
  return {generated::kNameRestrictedRoots, generated::kNameRestrictedRootCount};
}

}  // namespace quellion::context
