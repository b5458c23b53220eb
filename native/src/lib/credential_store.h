// The operating system's credential store as the core sees it: one secret per (service, user).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quellion {

struct CredentialError {
  enum class Kind {
    no_entry,  // the entry does not exist
    other,
  };
  Kind kind = Kind::other;
  std::string message;  // the store's display text; never contains the secret
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Whether the store accepts the pair as an entry's address (lengths, characters).
  virtual std::expected<void, CredentialError> check_entry(std::string_view service,
                                                           std::string_view user) = 0;
  // The secret, byte for byte; no_entry when there is none.
  virtual std::expected<std::string, CredentialError> get(std::string_view service,
                                                          std::string_view user) = 0;
  // Creates the entry or replaces its secret.
  virtual std::expected<void, CredentialError> set(std::string_view service, std::string_view user,
                                                   std::string_view secret) = 0;
  // Removes the entry; no_entry when there was none.
  virtual std::expected<void, CredentialError> remove(std::string_view service,
                                                      std::string_view user) = 0;
};

}  // namespace quellion
