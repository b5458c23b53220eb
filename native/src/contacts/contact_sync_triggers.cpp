#include "contacts/contact_sync_triggers.h"

#include <exception>

#include "lib/log.h"
#include "lib/runtime.h"

namespace quellion::contacts {
namespace {

namespace asio = boost::asio;

// Runs one synchronisation; exceptions become error texts so none crosses the task boundary.
asio::awaitable<std::expected<ContactsSyncResult, std::string>> guarded_sync(
    const SyncContext& ctx) {
  try {
    co_return co_await run_contact_sync(ctx.store, ctx.service);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

void emit_contacts_changed(EventSink& events, const std::vector<Contact>& list) {
  try {
    events.emit("contacts-changed", contacts_to_json(list));
  } catch (...) {
    // A page that cannot be told keeps its list until the next answer; nothing else depends on it.
  }
}

asio::awaitable<std::expected<ContactsSyncResult, std::string>> contacts_sync(SyncContext ctx) {
  auto outcome = co_await guarded_sync(ctx);
  if (outcome && outcome->changed && ctx.events)
    emit_contacts_changed(*ctx.events, outcome->contacts);
  co_return outcome;
}

asio::awaitable<void> background_contact_sync(SyncContext ctx) {
  auto outcome = co_await guarded_sync(ctx);
  if (!outcome) {
    log::warn("quellion_lib", "contact sync: {}", outcome.error());
    co_return;
  }
  if (outcome->changed && ctx.events) emit_contacts_changed(*ctx.events, outcome->contacts);
}

void spawn_background_sync(SyncContext ctx) {
  rt::spawn(background_contact_sync(std::move(ctx)), "contact sync");
}

asio::awaitable<void> contacts_sync_loop(SyncContext ctx, SyncSchedule schedule) {
  co_await rt::sleep_for(schedule.first_delay);
  for (;;) {
    spawn_background_sync(ctx);
    co_await rt::sleep_for(schedule.period);
  }
}

}  // namespace quellion::contacts
