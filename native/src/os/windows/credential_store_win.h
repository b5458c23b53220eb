// The credential store on the Windows Credential Manager: generic credentials whose target
// name is "{user}.{service}"; the secret is kept byte for byte.
#pragma once

#ifdef _WIN32

#include "lib/credential_store.h"

namespace quellion::os {

class WindowsCredentialStore final : public CredentialStore {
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

#endif  // _WIN32
