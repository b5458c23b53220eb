/*
 * Stores, reads and removes secrets in the desktop Secret Service through libsecret, each item
 * found by its service and user name attributes. Every public call first checks both strings with
 * check_entry, copies them into NUL-terminated strings and then makes one synchronous libsecret
 * call with the shared schema. A GError becomes a CredentialError of kind other, and a lookup or
 * removal that matches no item becomes no_entry. Secrets travel as binary values with an explicit
 * length, so bytes after a NUL are kept.
 */
#include "os/credentials.h"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <string>

namespace quellion::os {

namespace {

// Built once, on the first call, and returned by pointer to every libsecret call; the attribute
// list ends at the entry with a null name, and the fields after it are left null.
const SecretSchema* schema() {
  // The generic schema name is not matched, so items are found by their attributes alone
  // (also those made with secret-tool).
  static const SecretSchema s = {"org.freedesktop.Secret.Generic",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Takes ownership of the error: the result is built before it is freed here, so a caller must not
// use it afterwards. A null error, or one without a message, yields the generic text.
CredentialError from_gerror(GError* error) {
  CredentialError e{CredentialError::Kind::other,
                    error && error->message ? error->message : "Secret Service error"};
  if (error) g_error_free(error);
  return e;
}

// D-Bus strings must be UTF-8 without NUL; anything else would address another item or abort.
// GLib's own check is the one its D-Bus layer applies.
std::expected<void, CredentialError> check_text(std::string_view what, std::string_view text) {
  if (text.find('\0') != std::string_view::npos ||
      !g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
    return std::unexpected(CredentialError{
        CredentialError::Kind::other,
        fmt::format("Invalid {}: not a valid text for the credential store", what)});
  return {};
}

}  // namespace

// The service is checked first, and the error names the field that failed.
std::expected<void, CredentialError> SystemCredentialStore::check_entry(std::string_view service,
                                                                        std::string_view user) {
  if (auto ok = check_text("service", service); !ok) return ok;
  return check_text("user name", user);
}

std::expected<std::string, CredentialError> SystemCredentialStore::get(std::string_view service,
                                                                       std::string_view user) {
  if (auto ok = check_entry(service, user); !ok) return std::unexpected(ok.error());
  const std::string s(service), u(user);
  GError* error = nullptr;
  // No cancellable is passed, and the trailing nullptr ends the attribute list; a null result
  // without an error means no item matched.
  SecretValue* value = secret_password_lookup_binary_sync(
      schema(), nullptr, &error, "service", s.c_str(), "username", u.c_str(), nullptr);
  if (error) return std::unexpected(from_gerror(error));
  if (!value)
    return std::unexpected(CredentialError{CredentialError::Kind::no_entry,
                                           "No matching entry found in secure storage"});
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // Built from the pointer and length rather than as a C string, so a secret with embedded NUL
  // bytes comes back whole; a null pointer gives an empty secret.
  std::string secret(bytes ? bytes : "", bytes ? length : 0);
  secret_value_unref(value);
  return secret;
}

std::expected<void, CredentialError> SystemCredentialStore::set(std::string_view service,
                                                                std::string_view user,
                                                                std::string_view secret) {
  if (auto ok = check_entry(service, user); !ok) return ok;
  const std::string s(service), u(user);
  // The item's visible label: service "mail" with user "me" gives "mail: me".
  const std::string label = fmt::format("{}: {}", s, u);
  SecretValue* value =
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  GError* error = nullptr;
  // Stored in the default collection under the same two attributes that get and remove look up.
  gboolean stored = secret_password_store_binary_sync(
      schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error, "service",
      s.c_str(), "username", u.c_str(), nullptr);
  // Released before the result is checked, so neither the error path nor the success path keeps a
  // reference.
  secret_value_unref(value);
  if (error) return std::unexpected(from_gerror(error));
  if (!stored)
    return std::unexpected(
        CredentialError{CredentialError::Kind::other, "The secret could not be stored"});
  return {};
}

std::expected<void, CredentialError> SystemCredentialStore::remove(std::string_view service,
                                                                   std::string_view user) {
  if (auto ok = check_entry(service, user); !ok) return ok;
  const std::string s(service), u(user);
  GError* error = nullptr;
  // Clears every item that matches both attributes; false without an error means nothing matched,
  // which is reported as no_entry.
  gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(),
                                                "username", u.c_str(), nullptr);
  if (error) return std::unexpected(from_gerror(error));
  if (!removed)
    return std::unexpected(CredentialError{CredentialError::Kind::no_entry,
                                           "No matching entry found in secure storage"});
  return {};
}

}  // namespace quellion::os
