// What starts a contact synchronisation and what is done with its outcome: the page's request, the
// periodic background task, and the background run after each local edit.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <vector>

#include "contacts/contact_store.h"
#include "contacts/contact_sync.h"
#include "lib/event_sink.h"

namespace quellion::contacts {

// Everything a synchronisation trigger needs; each trigger holds its own copy.
struct SyncContext {
  std::shared_ptr<ContactStore> store;
  ServiceAccess service;
  std::shared_ptr<EventSink> events;
};

struct SyncSchedule {
  std::chrono::steady_clock::duration first_delay = std::chrono::seconds(8);
  std::chrono::steady_clock::duration period = std::chrono::seconds(60);
};

// Sends "contacts-changed" with the whole list.
void emit_contacts_changed(EventSink& events, const std::vector<Contact>& list);

// One full synchronisation asked for by the page; "contacts-changed" goes out before the outcome
// is returned when the list was replaced.
boost::asio::awaitable<std::expected<ContactsSyncResult, std::string>> contacts_sync(
    SyncContext ctx);

// One synchronisation whose failure is only logged.
boost::asio::awaitable<void> background_contact_sync(SyncContext ctx);
// Starts background_contact_sync as a detached task and returns at once.
void spawn_background_sync(SyncContext ctx);

// Starts a background synchronisation after first_delay and then every period, counted from start
// to start; never returns.
boost::asio::awaitable<void> contacts_sync_loop(SyncContext ctx, SyncSchedule schedule = {});

}  // namespace quellion::contacts
