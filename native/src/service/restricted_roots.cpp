/*
 * Restricts built-in root certificates, and optionally one extra root, to DNS suffixes during TLS
 * verification. restricted_roots collects each root as the SHA-256 of its public key plus a
 * suffix. restrict_roots stores a pointer to that list on an SSL_CTX and installs verify as the
 * callback. At the server certificate, verify finds the first chain certificate whose key matches
 * a listed root and fails verification unless the requested host name and every certificate below
 * it lie under that root's suffix.
 */
#include "service/restricted_roots.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>

#include "context/root_certificates.h"

namespace quellion::service {
namespace {

// Hashes the DER form of the public key info, so a root matches by key whatever certificate
// carries it; the DER buffer is freed before returning.
std::optional<std::array<unsigned char, 32>> key_sha256(X509* cert) {
  unsigned char* der = nullptr;
  const int size = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (size <= 0) return std::nullopt;
  std::array<unsigned char, 32> digest{};
  unsigned int digest_size = 0;
  const bool ok = EVP_Digest(der, static_cast<std::size_t>(size), digest.data(), &digest_size,
                             EVP_sha256(), nullptr) == 1 &&
                  digest_size == digest.size();
  OPENSSL_free(der);
  if (!ok) return std::nullopt;
  return digest;
}

// Where the roots of a configuration are kept for its verification callback.
int roots_index() {
  // Allocated once, on first use, and shared by every context.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Every DNS name the certificate carries lies under the suffix, and it names no IP address.
bool names_under(X509* cert, std::string_view suffix) {
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  // A certificate without subject alternative names passes; only IP and DNS entries are judged.
  if (!names) return true;
  bool ok = true;
  for (int i = 0; ok && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_IPADD) {
      ok = false;
    } else if (name->type == GEN_DNS) {
      const ASN1_STRING* dns = name->d.dNSName;
      ok = name_under({reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                       static_cast<std::size_t>(ASN1_STRING_length(dns))},
                      suffix);
    }
  }
  GENERAL_NAMES_free(names);
  return ok;
}

// Runs for each certificate of a chain that verified so far; decides at the server's own
// certificate (depth 0), when the whole chain is known.
int verify(int ok, X509_STORE_CTX* store) {
  if (!ok || X509_STORE_CTX_get_error_depth(store) != 0) return ok;
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (!ssl) return ok;
  const auto* roots = static_cast<const std::vector<RestrictedRoot>*>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), roots_index()));
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(store);
  if (!roots || roots->empty() || !chain) return ok;
  // Walks up from the leaf at index 0; only the first certificate matching a listed root decides.
  // With no match the result stays ok.
  for (int at = 0; at < sk_X509_num(chain); ++at) {
    const auto key = key_sha256(sk_X509_value(chain, at));
    if (!key) {
      X509_STORE_CTX_set_error(store, X509_V_ERR_UNSPECIFIED);
      return 0;
    }
    const auto restricted = std::ranges::find(*roots, *key, &RestrictedRoot::key_sha256);
    if (restricted == roots->end()) continue;
    const char* host = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    bool allowed = host && name_under(host, restricted->suffix);
    for (int below = 0; allowed && below < at; ++below)
      allowed = names_under(sk_X509_value(chain, below), restricted->suffix);
    if (!allowed) {
      X509_STORE_CTX_set_error(store, X509_V_ERR_PERMITTED_VIOLATION);
      return 0;
    }
    return ok;
  }
  return ok;
}

}  // namespace

bool name_under(std::string_view name, std::string_view suffix) {
  if (name.ends_with('.')) name.remove_suffix(1);
  // Example: "Sip.Example.com." with ".example.com" drops the final dot, matches the last twelve
  // characters case-insensitively, and checks that the character before them, 'p', is not a dot,
  // so true; "example.com" is too short and fails.
  if (!suffix.starts_with('.') || name.size() <= suffix.size()) return false;
  const std::string_view tail = name.substr(name.size() - suffix.size());
  const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  return std::ranges::equal(tail, suffix, {}, lower, lower) &&
         name[name.size() - suffix.size() - 1] != '.';
}

std::expected<std::vector<RestrictedRoot>, std::string> restricted_roots(
    const std::optional<std::string>& extra_root_pem,
    const std::optional<std::string>& extra_suffix) {
  std::vector<RestrictedRoot> roots;
  for (const auto& root : context::name_restricted_roots())
    roots.push_back({root.key_sha256, std::string(root.suffix)});
  // The extra root is added only when both its PEM text and its suffix are given, and only the
  // first certificate in the text is read.
  if (!extra_root_pem || !extra_suffix) return roots;
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(extra_root_pem->data(), static_cast<int>(extra_root_pem->size())), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr, &X509_free);
  const auto key = cert ? key_sha256(cert.get()) : std::nullopt;
  if (!key) return std::unexpected(std::string("the extra root is not a PEM certificate"));
  roots.push_back({*key, *extra_suffix});
  return roots;
}

// The context keeps only a pointer to roots, so the vector must outlive it; the existing verify
// mode is kept and only the callback replaced.
void restrict_roots(ssl_ctx_st* ctx, const std::vector<RestrictedRoot>* roots) {
  SSL_CTX_set_ex_data(ctx, roots_index(), const_cast<std::vector<RestrictedRoot>*>(roots));
  SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), &verify);
}

}  // namespace quellion::service
