// The built-in web-PKI roots: Mozilla's roots for TLS server authentication, embedded at build
// time. The system's certificate store is never read.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace quellion::context {

// A root that is trusted only for names under `suffix` (a name constraint in Mozilla's store).
// A PEM list cannot carry that, so every TLS client of the program enforces it itself.
struct NameRestrictedRoot {
  std::string_view subject;                  // for messages
  std::array<unsigned char, 32> key_sha256;  // SHA-256 of its SubjectPublicKeyInfo (DER)
  std::string_view suffix;                   // such as ".tr"
};

// Every built-in root, as one PEM bundle.
std::string_view root_certificates_pem();
std::size_t root_certificate_count();
// The built-in roots that are restricted to names under a suffix.
std::span<const NameRestrictedRoot> name_restricted_roots();

namespace generated {
extern const char* const kRootsPem;
extern const std::size_t kRootsPemSize;
extern const std::size_t kRootCount;
extern const NameRestrictedRoot* const kNameRestrictedRoots;
extern const std::size_t kNameRestrictedRootCount;
}  // namespace generated

}  // namespace quellion::context
