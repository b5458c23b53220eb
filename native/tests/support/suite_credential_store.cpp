/*
 * Chooses the credential store for test suites: under ThreadSanitizer a map in memory keyed by
 * service and user, otherwise the system's store. The memory store follows the same interface: set
 * stores or overwrites once check_entry accepts the names, get and remove report no_entry for an
 * unknown pair, and a single mutex guards the map.
 */
#include "support/suite_credential_store.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "os/credentials.h"

namespace quellion::testing {

namespace {

// One secret per (service, user), as the system's store keeps them; safe on any thread.
class MemoryCredentialStore final : public CredentialStore {
 public:
  // Takes no lock because it reads only its arguments. A name holding a NUL byte is refused; any
  // other text, empty included, is accepted.
  std::expected<void, CredentialError> check_entry(std::string_view service,
                                                   std::string_view user) override {
    if (service.find('\0') != std::string_view::npos || user.find('\0') != std::string_view::npos)
      return std::unexpected(CredentialError{CredentialError::Kind::other,
                                             "not a valid text for the credential store"});
    return {};
  }
  // get and remove skip check_entry, so a name with a NUL simply finds no entry.
  std::expected<std::string, CredentialError> get(std::string_view service,
                                                  std::string_view user) override {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key(service, user));
    if (it == entries_.end()) return std::unexpected(no_entry());
    return it->second;
  }
  std::expected<void, CredentialError> set(std::string_view service, std::string_view user,
                                           std::string_view secret) override {
    if (auto ok = check_entry(service, user); !ok) return ok;
    std::lock_guard lock(mutex_);
    // operator[] inserts or replaces, so a second set for the same pair keeps only the latest
    // secret.
    entries_[key(service, user)] = std::string(secret);
    return {};
  }
  std::expected<void, CredentialError> remove(std::string_view service,
                                              std::string_view user) override {
    std::lock_guard lock(mutex_);
    // erase on a map removes 0 or 1 entries, so an absent pair gives no_entry.
    if (entries_.erase(key(service, user)) == 0) return std::unexpected(no_entry());
    return {};
  }

 private:
  static std::pair<std::string, std::string> key(std::string_view service, std::string_view user) {
    return {std::string(service), std::string(user)};
  }
  static CredentialError no_entry() {
    return CredentialError{CredentialError::Kind::no_entry,
                           "No matching entry found in secure storage"};
  }
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
};

}  // namespace

std::shared_ptr<CredentialStore> suite_credential_store() {
#if defined(__SANITIZE_THREAD__)
  // Chosen when the compiler defines __SANITIZE_THREAD__; each call returns a new empty store, so
  // two suites do not share secrets.
  return std::make_shared<MemoryCredentialStore>();
#else
  return std::make_shared<os::SystemCredentialStore>();
#endif
}

}  // namespace quellion::testing
