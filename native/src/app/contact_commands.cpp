/*
 * Adapts the contact commands to the dispatcher. Each takes the shared state and builds a sync
 * context from the contact store, service access derived from the provisioning, and the app's
 * event sink, then calls the contacts module. Save and delete give that module a callback that
 * starts a background synchronisation. Sync awaits one at once, and the loop runs them on a
 * schedule.
 */
#include "app/contact_commands.h"

#include "app/dispatcher.h"
#include "contacts/contact_commands.h"
#include "framework/application.h"
#include "lib/runtime.h"

namespace quellion::app {

contacts::SyncContext contact_sync_context(framework::App& app, const AppState& state) {
  return {state.contact_store, contacts::service_access(state.provisioning), app.event_sink()};
}

Reply contacts_list(framework::App& app, const Invocation& inv) {
  auto state = get_app_state(app, inv);
  if (!state) return std::unexpected(state.error());
  return contacts::contacts_list(*(*state)->contact_store);
}

Reply contacts_save(framework::App& app, const Invocation& inv) {
  auto state = get_app_state(app, inv);
  if (!state) return std::unexpected(state.error());
  auto ctx = contact_sync_context(app, **state);
  // The callback captures the context by value, so it stays valid after this call returns.
  return contacts::contacts_save(inv, *ctx.store, [ctx] { contacts::spawn_background_sync(ctx); });
}

Reply contacts_delete(framework::App& app, const Invocation& inv) {
  auto state = get_app_state(app, inv);
  if (!state) return std::unexpected(state.error());
  auto ctx = contact_sync_context(app, **state);
  return contacts::contacts_delete(inv, *ctx.store,
                                   [ctx] { contacts::spawn_background_sync(ctx); });
}

boost::asio::awaitable<Reply> contacts_sync(framework::App& app, const Invocation& inv) {
  auto state = get_app_state(app, inv);
  if (!state) co_return std::unexpected(state.error());
  co_return co_await contacts::contacts_sync(contact_sync_context(app, **state));
}

void start_contacts_sync_loop(framework::App& app, const AppState& state) {
  rt::spawn(contacts::contacts_sync_loop(contact_sync_context(app, state)), "contact sync loop");
}

}  // namespace quellion::app
