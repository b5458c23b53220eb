// The contact commands, and the periodic synchronisation that shares their context.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "app/commands/command_context.h"
#include "contacts/contact_sync_triggers.h"
#include "lib/invocation.h"

namespace quellion::app {

Reply contacts_list(const CommandContext& ctx, const Invocation& inv);
// A save or delete answers at once and starts a background synchronisation when it changed the
// list.
Reply contacts_save(const CommandContext& ctx, const Invocation& inv);
Reply contacts_delete(const CommandContext& ctx, const Invocation& inv);
boost::asio::awaitable<Reply> contacts_sync(const CommandContext& ctx, const Invocation& inv);

// What a synchronisation needs of the shared state; events go to the pages.
contacts::SyncContext contact_sync_context(const AppState& state,
                                           std::shared_ptr<EventSink> events);

// Starts the background synchronisation: 8 s after set-up, then every 60 s.
void start_contacts_sync_loop(const AppState& state, std::shared_ptr<EventSink> events,
                              contacts::SyncSchedule schedule = {});

}  // namespace quellion::app
