// The SIP password of each account in the credential store; one entry per account text under the
// program's identifier.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "lib/credential_store.h"

namespace quellion::settings {

// The service name of every entry this program keeps.
inline constexpr std::string_view kCredentialService = "com.corvanta.phone";

// The password of the account, or none when none is stored.
std::expected<std::optional<std::string>, std::string> sip_password_get(CredentialStore& store,
                                                                        std::string_view account);

// Stores a non-empty password byte for byte; a missing or empty one removes the entry.
std::expected<void, std::string> sip_password_set(CredentialStore& store, std::string_view account,
                                                  const std::optional<std::string>& password);

}  // namespace quellion::settings
