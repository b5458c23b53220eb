/*
 * Reads and writes an account's SIP password in the credential store, with kCredentialService as
 * the service and the account text as the entry name. Both functions run the store's entry check
 * first and pass its message on. An entry that does not exist means no password, not an error.
 */
#include "settings/sip_password.h"

#include "lib/utf8.h"

namespace quellion::settings {

std::expected<std::optional<std::string>, std::string> sip_password_get(CredentialStore& store,
                                                                        std::string_view account) {
  if (auto ok = store.check_entry(kCredentialService, account); !ok)
    return std::unexpected(ok.error().message);
  auto secret = store.get(kCredentialService, account);
  if (secret) {
    // Another program may have stored bytes that are not text; the page can only take text.
    if (!utf8::is_valid(*secret)) return std::unexpected("The stored password is not valid text.");
    return std::move(*secret);
  }
  // A missing entry is the ordinary "nothing stored" case; any other failure passes the store's
  // message through.
  if (secret.error().kind == CredentialError::Kind::no_entry) return std::nullopt;
  return std::unexpected(secret.error().message);
}

std::expected<void, std::string> sip_password_set(CredentialStore& store, std::string_view account,
                                                  const std::optional<std::string>& password) {
  if (auto ok = store.check_entry(kCredentialService, account); !ok)
    return std::unexpected(ok.error().message);
  if (password && !password->empty()) {
    if (auto ok = store.set(kCredentialService, account, *password); !ok)
      return std::unexpected(ok.error().message);
    return {};
  }
  // A missing or empty password clears the entry, and clearing one that was never there still
  // succeeds, so clearing twice is fine.
  auto removed = store.remove(kCredentialService, account);
  if (!removed && removed.error().kind != CredentialError::Kind::no_entry)
    return std::unexpected(removed.error().message);
  return {};
}

}  // namespace quellion::settings
