/*
 * Verifies minisign signatures. base64_decode strictly decodes the key and signature files and
 * their inner binary lines, lines_of splits the decoded files, and the two parse functions copy
 * fixed-offset fields out of the binary lines. verify_minisign parses both and requires matching
 * key ids. It then checks the Ed25519 signature over the data, or over its BLAKE2b-512 digest, and
 * finally the global signature over the signature bytes followed by the trusted comment. OpenSSL
 * does the hashing and both verifications.
 */
#include "updates/minisign.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

namespace quellion::updates {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The index in kAlphabet is the character's six-bit value; any character outside it, '=' included,
// gives -1.
int decode_char(char c) {
  auto at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// The file's lines without their line ends ("\n" or "\r\n"); a final line end is optional.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    // "a\nb\n" yields two lines, because the loop ends once text is empty; "a\n\nb" yields three,
    // the middle one empty, which fails the exact line counts below.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Copies exactly N bytes without looking at bytes.size(), so the caller must pass at least N
// bytes.
template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::memcpy(out.data(), bytes.data(), N);
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& key, std::string_view message,
                    const std::array<std::uint8_t, 64>& signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
      &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // With no digest and no engine given, Ed25519 is verified in one pass over the whole message,
  // with no separate hash step.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::expected<std::string, std::string> blake2b512(std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1)
    return std::unexpected(std::string("BLAKE2b-512 is not available"));
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(std::string("Invalid base64 length"));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      // '=' counts only in the final group and only at positions 2 or 3, so "ab==" decodes but
      // "a===" and "ab=c" fail; after a pad, the pad > 0 test rejects any ordinary character.
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || (v[k] = decode_char(c)) < 0)
        return std::unexpected(std::string("Invalid base64 character"));
    }
    // The first character lands in the highest bits: "TWFu" gives 19, 22, 5 and 46, which pack to
    // the bytes 'M', 'a', 'n'.
    std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) |
                      (static_cast<std::uint32_t>(v[1]) << 12) |
                      (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    // Bits below the last whole byte must be zero, so every text decodes one way only.
    if ((pad == 1 && (n & 0xFF)) || (pad == 2 && (n & 0xFFFF)))
      return std::unexpected(std::string("Invalid base64 padding"));
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // The output is the input rounded up to whole groups of three, times four: 5 bytes give 8
  // characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t n = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<std::uint8_t>(bytes[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    // A missing second or third byte in the last group becomes '=', and each group writes four
    // characters.
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? kAlphabet[n & 63] : '=');
  }
  return out;
}

std::expected<MinisignPublicKey, std::string> parse_public_key(std::string_view base64_file) {
  auto file = base64_decode(base64_file);
  if (!file) return std::unexpected("The update public key is not valid: " + file.error());
  auto lines = lines_of(*file);
  // The configured key is base64 of the whole two-line file, so it is decoded twice: once for the
  // file and once for its key line.
  if (lines.size() != 2 || !lines[0].starts_with("untrusted comment:"))
    return std::unexpected(std::string("The update public key is not a minisign public key"));
  auto raw = base64_decode(lines[1]);
  // 42 bytes: two algorithm bytes, then the 8-byte key id at offset 2, then the 32-byte Ed25519
  // key at offset 10.
  if (!raw || raw->size() != 42 || !raw->starts_with("Ed"))
    return std::unexpected(std::string("The update public key is not a minisign public key"));
  MinisignPublicKey key;
  copy_into(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

std::expected<MinisignSignature, std::string> parse_signature(std::string_view text) {
  std::string file;
  // A text that starts with the comment prefix is taken as the file itself; any other text must be
  // base64 of the file.
  if (text.starts_with("untrusted comment:")) {
    file = std::string(text);
  } else {
    auto decoded = base64_decode(text);
    if (!decoded) return std::unexpected("The update signature is not valid: " + decoded.error());
    file = std::move(*decoded);
  }
  constexpr std::string_view kTrusted = "trusted comment: ";
  const std::string bad = "The update signature is not a minisign signature";
  auto lines = lines_of(file);
  if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with(kTrusted))
    return std::unexpected(bad);
  auto raw = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // 74 bytes: two algorithm bytes, the 8-byte key id and the 64-byte signature; the global
  // signature line holds 64 bytes alone.
  if (!raw || raw->size() != 74 || !global || global->size() != 64) return std::unexpected(bad);
  MinisignSignature sig;
  if (raw->starts_with("ED"))
    sig.prehashed = true;
  else if (!raw->starts_with("Ed"))
    return std::unexpected(std::string("The update signature uses an unsupported algorithm"));
  copy_into(sig.key_id, std::string_view(*raw).substr(2, 8));
  copy_into(sig.signature, std::string_view(*raw).substr(10, 64));
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_into(sig.global_signature, *global);
  return sig;
}

std::expected<void, std::string> verify_minisign(std::string_view data, std::string_view signature,
                                                 std::string_view base64_public_key) {
  auto key = parse_public_key(base64_public_key);
  if (!key) return std::unexpected(key.error());
  auto sig = parse_signature(signature);
  if (!sig) return std::unexpected(sig.error());
  // This is checked before any cryptography, so a signature made with another key reports this
  // mismatch rather than a failed verification.
  if (sig->key_id != key->key_id)
    return std::unexpected(
        std::string("The signature was created with a different key than the one provided"));
  std::string digest;
  // Only the prehashed form signs the 64-byte digest; for the legacy form digest stays empty and
  // the data is verified directly.
  if (sig->prehashed) {
    auto hashed = blake2b512(data);
    if (!hashed) return std::unexpected(hashed.error());
    digest = std::move(*hashed);
  }
  if (!ed25519_verify(key->key, sig->prehashed ? std::string_view(digest) : data, sig->signature))
    return std::unexpected(std::string("The signature verification failed"));
  // The trusted comment is bound to the signature: altering either breaks this one.
  std::string global(reinterpret_cast<const char*>(sig->signature.data()), sig->signature.size());
  global += sig->trusted_comment;
  if (!ed25519_verify(key->key, global, sig->global_signature))
    return std::unexpected(std::string("The signature's trusted comment failed verification"));
  return {};
}

}  // namespace quellion::updates
