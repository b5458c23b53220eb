// Minisign signatures: the public-key and signature files and their verification with Ed25519
// (the prehashed "ED" form over BLAKE2b-512 of the data, and the legacy "Ed" form over the data).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quellion::updates {

// Strict standard base64 with padding; none for any other character or a bad length.
std::expected<std::string, std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers BLAKE2b-512 of the data
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The key as configured: base64 of the public-key file (a comment line, then the key line).
std::expected<MinisignPublicKey, std::string> parse_public_key(std::string_view base64_file);
// A signature as a release manifest carries it: base64 of the signature file, or the file itself.
std::expected<MinisignSignature, std::string> parse_signature(std::string_view text);

// Checks the key id, the signature over the data and the trusted comment's signature. The error
// is a text for the user.
std::expected<void, std::string> verify_minisign(std::string_view data, std::string_view signature,
                                                 std::string_view base64_public_key);

}  // namespace quellion::updates
