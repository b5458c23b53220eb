/*
 * Stores, reads and deletes secrets as generic credentials in the Windows Credential Manager.
 * `names` builds and checks the target and user names, and every public method calls it first.
 * Failures from the system are turned into a CredentialError by `last_error`, which reports a
 * missing entry as `no_entry` and anything else as `other`. The secret is kept byte for byte, and
 * copies of it in process memory are wiped once they are no longer needed.
 */
#include "os/credentials.h"

#include <windows.h>
// wincred.h needs the types windows.h declares.
#include <wincred.h>

#include <string>

#include "os/windows/text.h"

namespace quellion::os {

namespace {

// Any conversion failure from `win::widen` becomes an `other` error that carries the converter's
// message.
std::expected<std::wstring, CredentialError> widen(std::string_view text) {
  auto w = win::widen(text);
  if (!w) return std::unexpected(CredentialError{CredentialError::Kind::other, w.error()});
  return std::move(*w);
}

// Reads GetLastError, so it must run straight after the failing Cred call, before any other system
// call can overwrite the code.
CredentialError last_error() {
  DWORD code = GetLastError();
  if (code == ERROR_NOT_FOUND)
    return CredentialError{CredentialError::Kind::no_entry,
                           "No matching entry found in secure storage"};
  return CredentialError{CredentialError::Kind::other, win::error_text(code)};
}

struct Names {
  std::wstring target;
  std::wstring user;
};

// The target is the user, a dot, then the service; user "me" and service "sync" give "me.sync".
// Both length limits are checked in UTF-16 units after widening, not in input bytes.
std::expected<Names, CredentialError> names(std::string_view service, std::string_view user) {
  // The wide strings reach the API through c_str, so an embedded NUL would cut the name short
  // without notice; such input is refused up front.
  if (user.find('\0') != std::string_view::npos || service.find('\0') != std::string_view::npos)
    return std::unexpected(
        CredentialError{CredentialError::Kind::other, "The user name contains a NUL character."});
  auto wuser = widen(user);
  if (!wuser) return std::unexpected(wuser.error());
  auto wservice = widen(service);
  if (!wservice) return std::unexpected(wservice.error());
  Names n{*wuser + L"." + *wservice, *wuser};
  if (n.target.size() > CRED_MAX_GENERIC_TARGET_NAME_LENGTH)
    return std::unexpected(CredentialError{
        CredentialError::Kind::other, "The account name is too long for the credential store."});
  if (n.user.size() > CRED_MAX_USERNAME_LENGTH)
    return std::unexpected(CredentialError{
        CredentialError::Kind::other, "The account name is too long for the credential store."});
  return n;
}

}  // namespace

// Only checks that the names can be built. The store itself is never touched, so a missing entry
// still succeeds here.
std::expected<void, CredentialError> SystemCredentialStore::check_entry(std::string_view service,
                                                                        std::string_view user) {
  auto n = names(service, user);
  if (!n) return std::unexpected(n.error());
  return {};
}

std::expected<std::string, CredentialError> SystemCredentialStore::get(std::string_view service,
                                                                       std::string_view user) {
  auto n = names(service, user);
  if (!n) return std::unexpected(n.error());
  // CredReadW allocates `cred`; it must be released with CredFree once the blob has been copied.
  PCREDENTIALW cred = nullptr;
  if (!CredReadW(n->target.c_str(), CRED_TYPE_GENERIC, 0, &cred))
    return std::unexpected(last_error());
  // The blob size is in bytes, so the string gets exactly the stored bytes, including any NULs.
  std::string secret(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
  // The system's copy is wiped before it is freed, so only the returned string still holds the
  // secret.
  SecureZeroMemory(cred->CredentialBlob, cred->CredentialBlobSize);
  CredFree(cred);
  return secret;
}

std::expected<void, CredentialError> SystemCredentialStore::set(std::string_view service,
                                                                std::string_view user,
                                                                std::string_view secret) {
  auto n = names(service, user);
  if (!n) return std::unexpected(n.error());
  if (secret.size() > CRED_MAX_CREDENTIAL_BLOB_SIZE)
    return std::unexpected(CredentialError{CredentialError::Kind::other,
                                           "The password is too long for the credential store."});
  // A writable copy, because CredentialBlob is a non-const byte pointer and the copy is wiped
  // afterwards.
  std::string blob(secret);
  CREDENTIALW cred{};
  cred.Type = CRED_TYPE_GENERIC;
  cred.TargetName = n->target.data();
  cred.UserName = n->user.data();
  // The size cast cannot truncate, since the secret was checked against
  // CRED_MAX_CREDENTIAL_BLOB_SIZE above.
  cred.CredentialBlobSize = static_cast<DWORD>(blob.size());
  cred.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
  cred.Persist = CRED_PERSIST_ENTERPRISE;
  BOOL ok = CredWriteW(&cred, 0);
  // Wiped before the result is checked, so the copy is cleared on success and on failure alike.
  SecureZeroMemory(blob.data(), blob.size());
  if (!ok) return std::unexpected(last_error());
  return {};
}

std::expected<void, CredentialError> SystemCredentialStore::remove(std::string_view service,
                                                                   std::string_view user) {
  auto n = names(service, user);
  if (!n) return std::unexpected(n.error());
  // A missing entry sets ERROR_NOT_FOUND, which `last_error` reports as `no_entry`.
  if (!CredDeleteW(n->target.c_str(), CRED_TYPE_GENERIC, 0)) return std::unexpected(last_error());
  return {};
}

}  // namespace quellion::os
