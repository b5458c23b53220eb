/*
 * Contact commands read the shared state first and then their arguments, and act on the state's
 * contact store. A save or delete does not wait for the service: it passes a sync context to the
 * context's start_contact_sync hook and answers at once. The explicit sync command instead awaits
 * the whole synchronisation. All of these, and the periodic loop, build their sync context the
 * same way, from the store, the provisioning-based service access and the page's event sink.
 */
#include "app/commands/contacts.h"

#include "app/commands/dispatcher.h"
#include "contacts/contact_edits.h"
#include "lib/runtime.h"

namespace quellion::app {

// The context holds its own copy of the store's shared pointer, so a running synchronisation keeps
// the store alive after the command that started it has answered.
contacts::SyncContext contact_sync_context(const AppState& state,
                                           std::shared_ptr<EventSink> events) {
  return {state.contact_store, contacts::service_access(state.provisioning), std::move(events)};
}

Reply contacts_list(const CommandContext& ctx, const Invocation& inv) {
  auto state = get_app_state(ctx, inv);
  if (!state) return std::unexpected(state.error());
  return contacts::contacts_to_json((*state)->contact_store->snapshot_contacts());
}

Reply contacts_save(const CommandContext& ctx, const Invocation& inv) {
  auto state = get_app_state(ctx, inv);
  if (!state) return std::unexpected(state.error());
  // Arguments are read in a fixed order, and the first missing or mistyped one becomes the reply's
  // error. Nothing is saved until all four have been read.
  auto id = command_arg<std::optional<std::string>>(inv, "id");
  if (!id) return std::unexpected(id.error());
  auto name = command_arg<std::string>(inv, "name");
  if (!name) return std::unexpected(name.error());
  auto number = command_arg<std::string>(inv, "number");
  if (!number) return std::unexpected(number.error());
  auto blf = command_arg<bool>(inv, "blf");
  if (!blf) return std::unexpected(blf.error());
  auto saved =
      contacts::save_contact(*(*state)->contact_store, std::move(*id), *name, *number, *blf);
  if (!saved) return std::unexpected(saved.error());
  // A synchronisation is started only after a successful save. A failed save returns its error and
  // launches nothing.
  ctx.start_contact_sync(contact_sync_context(**state, ctx.events));
  return contacts::contact_to_json(*saved);
}

Reply contacts_delete(const CommandContext& ctx, const Invocation& inv) {
  auto state = get_app_state(ctx, inv);
  if (!state) return std::unexpected(state.error());
  auto id = command_arg<std::string>(inv, "id");
  if (!id) return std::unexpected(id.error());
  // The delete's outcome is not inspected, so every delete that gets this far starts a
  // synchronisation and answers null.
  contacts::delete_contact(*(*state)->contact_store, *id);
  ctx.start_contact_sync(contact_sync_context(**state, ctx.events));
  return Json(nullptr);
}

boost::asio::awaitable<Reply> contacts_sync(const CommandContext& ctx, const Invocation& inv) {
  auto state = get_app_state(ctx, inv);
  if (!state) co_return std::unexpected(state.error());
  auto sync = contact_sync_context(**state, ctx.events);
  // The command's reply waits for this one synchronisation. Its error text becomes the reply's
  // error.
  auto outcome = co_await contacts::contacts_sync(std::move(sync));
  if (!outcome) co_return std::unexpected(outcome.error());
  co_return contacts::sync_result_to_json(*outcome);
}

void start_contacts_sync_loop(const AppState& state, std::shared_ptr<EventSink> events,
                              contacts::SyncSchedule schedule) {
  // The loop is spawned detached on the runtime with its own context copy, so the caller's state
  // reference need not outlive it.
  rt::spawn(contacts::contacts_sync_loop(contact_sync_context(state, std::move(events)), schedule),
            "contact sync loop");
}

}  // namespace quellion::app
