// Keeps a provisioned SIP account in step with the service: "account.json" (the store
// "account") and the password in the credential store under "{extension}@{sip_domain}".
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "lib/credential_store.h"
#include "service/network_profile.h"
#include "service/provisioning.h"

namespace quellion::service {

// The provisioned form of the stored account: authUser, displayName, extension, provisioned.
nlohmann::json provisioned_account_document(const SipAccount& account);

// The credential-store user name of an account: extension "@" domain, joined as they are.
std::string credential_user(std::string_view extension, std::string_view sip_domain);

// Brings the account file and the credential store in line with the provisioned account (none:
// withdraws a provisioned one) and flags a change the page must see. Does nothing without a
// provisioned profile. Never fails.
void apply_provisioned_account(Provisioning& provisioning, CredentialStore& credentials,
                               const std::optional<SipAccount>& account);

// Removes a provisioned account (file and password); true when one was removed. An account the
// user entered is left alone.
bool forget_provisioned_account(Provisioning& provisioning, CredentialStore& credentials,
                                std::string_view sip_domain);

// Reads and clears the account-changed flag.
bool take_account_changed(Provisioning& provisioning);

}  // namespace quellion::service
