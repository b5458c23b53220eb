// The system's credential store: the Secret Service (libsecret) on Linux, with one item per
// (service, user) carrying the attributes "service" and "username"; the Credential Manager's
// generic credentials named "{user}.{service}" on Windows. Secrets are kept byte for byte.
#pragma once

#include "lib/credential_store.h"

namespace quellion::os {

class SystemCredentialStore final : public CredentialStore {
 public:
  std::expected<void, CredentialError> check_entry(std::string_view service,
                                                   std::string_view user) override;
  std::expected<std::string, CredentialError> get(std::string_view service,
                                                  std::string_view user) override;
  std::expected<void, CredentialError> set(std::string_view service, std::string_view user,
                                           std::string_view secret) override;
  std::expected<void, CredentialError> remove(std::string_view service,
                                              std::string_view user) override;
};

}  // namespace quellion::os
