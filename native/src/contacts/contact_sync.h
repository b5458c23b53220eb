// One two-way synchronisation of the contact list with the phone service: probe, one-time upload
// of the contacts that existed before synchronisation began, push of the queued changes one at a
// time, pull of the service's list and merge.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contacts/contact.h"
#include "contacts/contact_store.h"

namespace quellion::service {
class HttpClient;
class Provisioning;
}  // namespace quellion::service

namespace quellion::contacts {

inline constexpr const char* kSyncRefusedError =
    "The phone service refused contact synchronisation.";
inline constexpr const char* kDecodeError = "error decoding response body";

struct ContactsSyncResult {
  std::vector<Contact> contacts;
  bool online = false;
  bool changed = false;  // this run replaced the local list with the service's
};

// {"contacts": [...], "online": ..., "changed": ...} in that order.
nlohmann::ordered_json sync_result_to_json(const ContactsSyncResult& result);

// What a synchronisation needs of the account side; read once at the start of each run.
struct ServiceAccess {
  std::function<bool()> has_network_profile;
  std::function<std::optional<std::string>()> service_token;
  std::shared_ptr<service::HttpClient> http_client;
  std::string base_url;  // without a trailing "/"
};

// The provisioned profile and token, the shared client and the build-time service address.
ServiceAccess service_access(std::shared_ptr<service::Provisioning> provisioning);

// How the answer to one pushed change is handled.
enum class PushOutcome {
  accepted,  // 2xx: the change leaves the queue
  dropped,   // refused for good (400, 404, 409, ...): warned about, then leaves the queue
  retry,     // temporary (408, 429, redirects, 5xx): stays first, the run ends offline
  refused,   // 401, 403: stays first, the run ends with the refusal error
};
PushOutcome classify_push_status(int status);

// The full Unicode lower-case mapping of the name (no locale rules, Final_Sigma applied).
std::string name_sort_key(std::string_view name);
// Stable sort by name_sort_key, compared octet by octet.
void sort_by_name(std::vector<Contact>& list);

// The id as one percent-encoded path segment; nullopt for ids that cannot name an item ("", ".",
// "..") because the address would point at another resource.
std::optional<std::string> item_address(std::string_view collection, std::string_view id);

// The id each queued change names, in queue order, duplicates kept.
std::vector<std::string> pending_op_ids(const std::vector<Op>& pending);

// One synchronisation. Runs under the store's sync lock from start to end. The error is a text
// for the user; being offline is not an error.
boost::asio::awaitable<std::expected<ContactsSyncResult, std::string>> run_contact_sync(
    std::shared_ptr<ContactStore> store, ServiceAccess service);

}  // namespace quellion::contacts
