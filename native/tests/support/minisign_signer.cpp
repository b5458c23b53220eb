/*
 * Produces minisign-format keys and signatures for tests from a fresh in-memory Ed25519 key pair
 * made with OpenSSL. The constructor exports the raw 32-byte secret and public keys and draws a
 * random 8-byte key id. ed25519() rebuilds the private key from the saved bytes for each
 * signature. signature_file() signs the data or its BLAKE2b-512 digest, then signs that signature
 * together with the trusted comment. public_key_base64() and sign() add one more base64 layer over
 * the resulting text.
 */
#include "support/minisign_signer.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

#include "updates/minisign.h"

namespace quellion::testing {
namespace {

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

std::string raw(const std::array<std::uint8_t, 8>& a) {
  return std::string(reinterpret_cast<const char*>(a.data()), a.size());
}

// Prints the id bytes from last to first, high nibble first, so bytes 01 02 ... 08 give
// "0807060504030201".
std::string hex_id(const std::array<std::uint8_t, 8>& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out += kHex[*it >> 4];
    out += kHex[*it & 15];
  }
  return out;
}

std::string blake2b512(std::string_view data) {
  MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &n) != 1)
    throw std::runtime_error("BLAKE2b-512 failed");
  return std::string(reinterpret_cast<const char*>(digest), n);
}

}  // namespace

MinisignSigner::MinisignSigner() {
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
  if (!key) throw std::runtime_error("Ed25519 key generation failed");
  secret_.resize(32);
  public_.resize(32);
  std::size_t n = 32;
  if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(secret_.data()),
                                   &n) != 1 ||
      n != 32)
    throw std::runtime_error("Ed25519 secret key unavailable");
  n = 32;
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(public_.data()),
                                  &n) != 1 ||
      n != 32)
    throw std::runtime_error("Ed25519 public key unavailable");
  if (RAND_bytes(key_id.data(), static_cast<int>(key_id.size())) != 1)
    throw std::runtime_error("no random key id");
}

// Ed25519 takes the message whole, so EVP_DigestSign runs once with no digest type and must yield
// exactly 64 bytes.
std::string MinisignSigner::ed25519(std::string_view message) const {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                        reinterpret_cast<const unsigned char*>(secret_.data()),
                                        secret_.size()),
           &EVP_PKEY_free);
  MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string sig(64, '\0');
  std::size_t n = sig.size();
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      n != 64)
    throw std::runtime_error("Ed25519 signing failed");
  return sig;
}

std::string MinisignSigner::public_key_base64() const {
  // The key line is base64 of "Ed", the 8-byte id and the 32-byte public key; public_key_base64()
  // then base64-encodes the whole two-line text again.
  std::string file = "untrusted comment: minisign public key " + hex_id(key_id) + "\n" +
                     updates::base64_encode("Ed" + raw(key_id) + public_) + "\n";
  return updates::base64_encode(file);
}

std::string MinisignSigner::signature_file(std::string_view data, bool prehashed,
                                           std::string_view trusted_comment) const {
  // Prehashed mode signs the 64-byte BLAKE2b-512 digest and is tagged "ED"; otherwise the raw data
  // is signed and tagged "Ed".
  std::string signature = ed25519(prehashed ? blake2b512(data) : std::string(data));
  // The global signature covers the data signature followed by the trusted comment, which ties the
  // comment to that signature.
  std::string global = ed25519(signature + std::string(trusted_comment));
  return "untrusted comment: signature from minisign secret key\n" +
         updates::base64_encode((prehashed ? "ED" : "Ed") + raw(key_id) + signature) + "\n" +
         "trusted comment: " + std::string(trusted_comment) + "\n" +
         updates::base64_encode(global) + "\n";
}

std::string MinisignSigner::sign(std::string_view data, bool prehashed) const {
  return updates::base64_encode(signature_file(data, prehashed));
}

}  // namespace quellion::testing
