/*
 * Runs one two-way contact synchronisation with the phone service, plus the helpers it uses to
 * classify answers, build item addresses and sort lists. run_contact_sync holds the store's sync
 * lock for the whole run. It probes with a GET, then, once only, queues uploads of the existing
 * contacts ahead of the pending changes. It pushes the queue head by head, then pulls the
 * service's list and replaces the local one only when no change is still queued. The store's data
 * lock is taken only in short blocks between requests, never across a co_await.
 */
#include "contacts/contact_sync.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "lib/atomic_file.h"
#include "lib/http_status.h"
#include "lib/log.h"
#include "service/http_client.h"
#include "service/provisioning.h"

namespace quellion::contacts {
namespace {

namespace asio = boost::asio;
using SyncOutcome = std::expected<ContactsSyncResult, std::string>;

constexpr const char* kTarget = "quellion_lib::contacts";

bool is_success(int status) {
  return status >= 200 && status <= 299;
}
bool is_refusal(int status) {
  return status == 401 || status == 403;
}

// Any entry of that name counts, and a failed test counts as absent.
bool marker_exists(const std::filesystem::path& path) {
  std::error_code ec;
  auto st = std::filesystem::symlink_status(path, ec);
  return !ec && st.type() != std::filesystem::file_type::not_found;
}

ContactsSyncResult offline(ContactStore& store) {
  // The offline answer: the list as it stands now, with online and changed both false.
  return {store.snapshot_contacts(), false, false};
}

std::string upload_body(const Contact& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = c.name;
  j["number"] = c.number;
  j["blf"] = c.blf;
  // The replace handler writes invalid UTF-8 in a name or number as U+FFFD instead of throwing
  // from dump.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

service::RequestBuilder request(const ServiceAccess& service, const std::string& token,
                                std::string method, std::string url) {
  auto builder = service::service_request(service.http_client, std::move(method), std::move(url));
  builder.bearer_token(token);
  return builder;
}

// Removes the sent change if it still leads the queue; a save or delete of the same id during the
// request has replaced it with a newer change, which must stay.
void settle(ContactStore& store, const Op& sent) {
  auto data = store.lock_data();
  if (!data->pending.empty() && data->pending.front() == sent)
    data->pending.erase(data->pending.begin());
  store.persist_contacts(*data);
}

}  // namespace

nlohmann::ordered_json sync_result_to_json(const ContactsSyncResult& result) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["contacts"] = contacts_to_json(result.contacts);
  j["online"] = result.online;
  j["changed"] = result.changed;
  return j;
}

ServiceAccess service_access(std::shared_ptr<service::Provisioning> provisioning) {
  ServiceAccess access;
  access.base_url = service::service_base_url();
  if (!provisioning) return access;  // nothing provisioned: every run stays offline
  access.has_network_profile = [provisioning] {
    return provisioning->network_profile().has_value();
  };
  access.service_token = [provisioning] { return provisioning->service_token(); };
  access.http_client = provisioning->http_client();
  return access;
}

PushOutcome classify_push_status(int status) {
  if (is_success(status)) return PushOutcome::accepted;
  if (is_refusal(status)) return PushOutcome::refused;
  // 408 means the request did not get through. A redirect is not followed and would answer the
  // same way at every run, so it is dropped like any other refusal of this one change rather than
  // holding up every change queued behind it.
  if (status == 408 || status == 429 || (status >= 500 && status <= 599)) return PushOutcome::retry;
  return PushOutcome::dropped;
}

std::string name_sort_key(std::string_view name) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

void sort_by_name(std::vector<Contact>& list) {
  std::vector<std::pair<std::string, Contact>> keyed;
  keyed.reserve(list.size());
  // Each key is computed once per contact, not once per comparison. Equal keys keep their input
  // order: "Bob" and "bob" both key to "bob" and stay as they were.
  for (auto& c : list) keyed.emplace_back(name_sort_key(c.name), std::move(c));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  list.clear();
  for (auto& [key, c] : keyed) list.push_back(std::move(c));
}

std::optional<std::string> item_address(std::string_view collection, std::string_view id) {
  // An empty id would address the collection itself, and "." or ".." would resolve to it or to its
  // parent.
  if (id.empty() || id == "." || id == "..") return std::nullopt;
  std::string out(collection);
  out += '/';
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char ch : id) {
    bool unreserved = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                      (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' || ch == '_' || ch == '~';
    if (unreserved) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      // Each byte is encoded on its own, so a space gives "%20" and "é" (UTF-8 C3 A9) gives
      // "%C3%A9".
      out += kHex[ch >> 4];
      out += kHex[ch & 0x0F];
    }
  }
  return out;
}

std::vector<std::string> pending_op_ids(const std::vector<Op>& pending) {
  std::vector<std::string> ids;
  ids.reserve(pending.size());
  for (const auto& op : pending) ids.push_back(op_id(op));
  return ids;
}

asio::awaitable<SyncOutcome> run_contact_sync(std::shared_ptr<ContactStore> store,
                                              ServiceAccess service) {
  // The guard lives until the coroutine returns, so a second run waits here until this one has
  // finished or ended early.
  auto sync_guard = co_await store->sync_lock()->lock();

  bool has_profile = service.has_network_profile && service.has_network_profile();
  std::optional<std::string> token;
  if (has_profile && service.service_token) token = service.service_token();
  // An unset callback counts as no profile or no token, and the run answers offline without any
  // request.
  if (!has_profile || !token) co_return offline(*store);

  const std::string collection = service.base_url + "/v1/desktop/contacts";

  // Probe: reachable and accepted before anything local changes.
  {
    auto sent = co_await request(service, *token, "GET", collection).send();
    if (!sent) co_return offline(*store);
    int status = sent->status();
    // A refusal ends the run with an error for the user, unlike any other failure, which only
    // means offline.
    if (is_refusal(status)) co_return std::unexpected(kSyncRefusedError);
    if (!is_success(status)) co_return offline(*store);
  }

  // One-time upload of the contacts that existed before synchronisation began.
  if (!marker_exists(store->synced_marker_path())) {
    auto data = store->lock_data();
    // A contact already named by a queued change is left to that change. If the run ends before
    // the marker is written, the next run finds these uploads still queued and does not add them
    // twice.
    auto ids = pending_op_ids(data->pending);
    std::vector<Op> uploads;
    for (const auto& c : data->contacts) {
      if (!is_valid_contact_id(c.id)) continue;
      if (std::find(ids.begin(), ids.end(), c.id) != ids.end()) continue;
      uploads.push_back(PutOp{c});
    }
    // The uploads go in front so that queued edits of other contacts are sent after them. They are
    // persisted at once so they survive a crash.
    data->pending.insert(data->pending.begin(), uploads.begin(), uploads.end());
    store->persist_contacts(*data);
  }

  // Push, one change at a time, the head of the queue read afresh each time.
  for (;;) {
    std::optional<Op> next;
    {
      auto data = store->lock_data();
      // Only a copy of the head is taken, and the lock is released before the request is awaited.
      if (!data->pending.empty()) next = data->pending.front();
    }
    if (!next) break;

    auto address = item_address(collection, op_id(*next));
    if (!address) {
      log::warn(kTarget, "contact sync dropped a change: the id \"{}\" cannot name a contact",
                op_id(*next));
      // Without removing it, this change would block every change behind it at every run.
      settle(*store, *next);
      continue;
    }
    std::expected<service::HttpResponse, service::HttpError> sent;
    if (const auto* put = std::get_if<PutOp>(&*next)) {
      auto builder = request(service, *token, "PUT", *address);
      builder.body(upload_body(put->contact), "application/json");
      sent = co_await builder.send();
    } else {
      sent = co_await request(service, *token, "DELETE", *address).send();
    }
    // A transport failure leaves the change first in the queue, so it is sent again at the next
    // run.
    if (!sent) co_return offline(*store);
    int status = sent->status();
    switch (classify_push_status(status)) {
      case PushOutcome::retry:
        co_return offline(*store);
      case PushOutcome::refused:
        co_return std::unexpected(kSyncRefusedError);
      case PushOutcome::dropped:
        log::warn(kTarget, "contact sync dropped a change: HTTP {}",
                  http_status::status_text(status));
        [[fallthrough]];
      case PushOutcome::accepted:
        settle(*store, *next);
        break;
    }
  }

  // Reached only once the queue is empty, so the upload was sent in full. The write result is
  // ignored: after a failed write, the next run queues the uploads again.
  if (!marker_exists(store->synced_marker_path()))
    (void)files::write_in_place(store->synced_marker_path(), "1");

  // Pull.
  std::vector<Contact> pulled;
  {
    auto sent = co_await request(service, *token, "GET", collection).send();
    if (!sent) co_return offline(*store);
    int status = sent->status();
    if (is_refusal(status)) co_return std::unexpected(kSyncRefusedError);
    if (!is_success(status)) co_return offline(*store);
    auto body = service::read_response_body(std::move(*sent));
    if (!body) co_return std::unexpected(body.error().message);
    auto list = parse_service_contact_list(*body);
    if (!list) co_return std::unexpected(kDecodeError);
    pulled = std::move(*list);
  }
  // Sorting lets the comparison below ignore order and only look at content.
  sort_by_name(pulled);

  // Merge: a change still queued wins over the service's list.
  auto data = store->lock_data();
  ContactsSyncResult result;
  result.online = true;
  // While any change is queued (for example an edit made during the requests), the service's list
  // is ignored and the local one is returned unchanged, still as online.
  if (data->pending.empty()) {
    auto local = data->contacts;
    sort_by_name(local);
    // The local list is compared as a sorted copy, so a list that differs only in order is not
    // replaced. A replaced list is then stored in name order.
    if (local != pulled) {
      data->contacts = std::move(pulled);
      store->persist_contacts(*data);
      result.changed = true;
    }
  }
  result.contacts = data->contacts;
  co_return result;
}

}  // namespace quellion::contacts
