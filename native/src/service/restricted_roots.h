// Roots trusted only for names under a suffix (Mozilla's store restricts one root, by a name
// constraint, to names under ".tr"). A PEM list of roots cannot carry that restriction, so both
// TLS clients of the program (the shared HTTP client and the gateway connection) install it on
// their TLS configuration with restrict_roots.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace quellion::service {

// A restricted root, known by its public key, so that any certificate carrying that key (the
// root itself or a cross-signed copy of it) is restricted alike.
struct RestrictedRoot {
  std::array<unsigned char, 32> key_sha256{};  // SHA-256 of the SubjectPublicKeyInfo (DER)
  std::string suffix;                          // such as ".tr"
};

// Whether the host name lies under `suffix` (which begins with "."): it ends with the suffix and
// has at least one label before it, ASCII letters compared without regard to case, one final
// "." of a fully qualified name ignored. Under ".tr": "x.tr" and "a.b.tr", not "tr", "xtr" or
// "tr.example.com".
bool name_under(std::string_view name, std::string_view suffix);

// The built-in list's restricted roots and, when both are given (only tests give them), an extra
// root restricted to `extra_suffix`. Fails when the extra root is not one PEM certificate.
std::expected<std::vector<RestrictedRoot>, std::string> restricted_roots(
    const std::optional<std::string>& extra_root_pem,
    const std::optional<std::string>& extra_suffix);

// Makes a TLS client configuration refuse, during the handshake, a chain that holds one of the
// roots' keys unless the server name it sent and every DNS name of the certificates below that
// root lie under the root's suffix; such a certificate that names an IP address is refused too.
// The error is "permitted subtree violation". `roots` must outlive the configuration and every
// connection made with it.
void restrict_roots(ssl_ctx_st* ctx, const std::vector<RestrictedRoot>* roots);

}  // namespace quellion::service
