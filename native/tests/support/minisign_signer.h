// A throw-away minisign signing key for tests: its public-key file in the configured form and
// signature files for data, in both algorithms.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quellion::testing {

class MinisignSigner {
 public:
  // A fresh Ed25519 key pair with a random key id.
  MinisignSigner();

  // Base64 of the public-key file, as the build configures it.
  std::string public_key_base64() const;
  // The signature file (four lines); prehashed is "ED", otherwise the legacy "Ed".
  std::string signature_file(
      std::string_view data, bool prehashed = true,
      std::string_view trusted_comment = "timestamp:1700000000\tfile:installer") const;
  // Base64 of the signature file, as a release manifest carries it.
  std::string sign(std::string_view data, bool prehashed = true) const;

  std::array<std::uint8_t, 8> key_id{};

 private:
  std::string ed25519(std::string_view message) const;
  std::string secret_;  // 32-byte seed
  std::string public_;  // 32 bytes
};

}  // namespace quellion::testing
