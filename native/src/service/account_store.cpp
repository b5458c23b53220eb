/*
 * Keeps the provisioned SIP account's file and its stored password matching what provisioning
 * supplies. apply_provisioned_account compares the file's JSON and the stored password with the
 * account, rewrites whichever differs, and raises the account-changed flag. With no account it
 * calls forget_provisioned_account, which deletes the file and password only when the file is
 * marked provisioned.
 */
#include "service/account_store.h"

#include <filesystem>
#include <system_error>

#include "lib/atomic_file.h"
#include "lib/log.h"
#include "lib/utf8.h"
#include "settings/json_store.h"
#include "settings/sip_password.h"

namespace quellion::service {

namespace {

constexpr std::string_view kTarget = "quellion_lib::tunnel";
// Not the store's own "json.tmp": the page's store_set may write the same file at the same time.
constexpr std::string_view kTmpExtension = "json.provisioning.tmp";

// An unreadable, non-UTF-8 or unparsable file is treated the same as a missing one.
std::optional<nlohmann::json> read_json_file(const std::filesystem::path& path) {
  auto text = files::read_file(path);
  if (!text || !utf8::is_valid(*text)) return std::nullopt;
  auto value = settings::parse_json(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace

nlohmann::json provisioned_account_document(const SipAccount& account) {
  return nlohmann::json{{"authUser", account.auth_user.value_or("")},
                        {"displayName", account.display_name.value_or("")},
                        {"extension", account.extension},
                        {"provisioned", true}};
}

std::string credential_user(std::string_view extension, std::string_view sip_domain) {
  std::string user(extension);
  user += '@';
  user += sip_domain;
  return user;
}

void apply_provisioned_account(Provisioning& provisioning, CredentialStore& credentials,
                               const std::optional<SipAccount>& account) {
  auto domain = provisioning.sip_domain();
  // Without a SIP domain nothing is touched, not even a provisioned account left over.
  if (!domain) return;

  if (!account) {
    if (forget_provisioned_account(provisioning, credentials, *domain))
      provisioning.mark_account_changed();
    return;
  }

  auto current = read_json_file(provisioning.account_path());
  const nlohmann::json document = provisioned_account_document(*account);
  bool changed = false;

  const std::string user = credential_user(account->extension, *domain);
  if (!credentials.check_entry(settings::kCredentialService, user)) {
    changed = true;
  } else {
    // A password that cannot be read or that differs is overwritten. A failed save is only logged,
    // and the change is still flagged.
    auto stored = credentials.get(settings::kCredentialService, user);
    if (!stored || *stored != account->password) {
      changed = true;
      if (auto saved = credentials.set(settings::kCredentialService, user, account->password);
          !saved)
        log::warn(kTarget, "cannot save SIP password: {}", saved.error().message);
    }
  }

  // Anything but an equal JSON object, including a missing file, is rewritten whole. A failed
  // write is logged at debug level and still counts as a change.
  if (!(current && current->is_object() && *current == document)) {
    changed = true;
    if (auto bytes = settings::to_pretty_json(document)) {
      if (auto written = files::write_atomic(provisioning.account_path(), *bytes, kTmpExtension);
          !written)
        log::debug(kTarget, "account file not written: {}", written.error());
    }
  }

  if (changed) provisioning.mark_account_changed();
}

bool forget_provisioned_account(Provisioning& provisioning, CredentialStore& credentials,
                                std::string_view sip_domain) {
  auto current = read_json_file(provisioning.account_path());
  if (!current || !current->is_object()) return false;
  auto provisioned = current->find("provisioned");
  // Only a file whose "provisioned" field is exactly true is removed, so an account the user
  // entered survives.
  if (provisioned == current->end() || *provisioned != nlohmann::json(true)) return false;
  auto extension = current->find("extension");
  if (extension != current->end() && extension->is_string()) {
    const std::string user = credential_user(extension->get<std::string>(), sip_domain);
    // The password is removed only when the file holds the extension as a string; a failed removal
    // is ignored.
    if (credentials.check_entry(settings::kCredentialService, user))
      (void)credentials.remove(settings::kCredentialService, user);
  }
  std::error_code ec;
  // The removal's error is ignored: true means a provisioned file was found, whether or not
  // deleting it worked.
  std::filesystem::remove(provisioning.account_path(), ec);
  return true;
}

bool take_account_changed(Provisioning& provisioning) {
  return provisioning.take_account_changed();
}

}  // namespace quellion::service
