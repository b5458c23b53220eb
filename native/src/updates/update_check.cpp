/*
 * Builds an updater from the context, runs one release check and reduces its result to an
 * UpdateInfo, and repeats that check in a background loop. Each call to check_for_update,
 * including each pass of the loop, builds a fresh updater from the context it was given.
 */
#include "updates/update_check.h"

#include <exception>

#include "lib/log.h"
#include "lib/runtime.h"
#include "service/http_client.h"

namespace quellion::updates {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "quellion_lib::updates";

}  // namespace

nlohmann::ordered_json update_info_json(const UpdateInfo& info) {
  nlohmann::ordered_json out;
  out["version"] = info.version;
  // Absent notes are written as JSON null, so both members are always present.
  out["notes"] = info.notes ? nlohmann::ordered_json(*info.notes) : nlohmann::ordered_json(nullptr);
  return out;
}

std::string update_info_text(const UpdateInfo& info) {
  return update_info_json(info).dump();
}

std::expected<Updater, std::string> build_updater(const UpdateContext& ctx) {
  auto address = service::parse_url(ctx.base_url + std::string(kUpdatePath));
  if (!address) return std::unexpected("bad update address: " + address.error());
  UpdaterSettings settings = ctx.settings;
  // The context's request timeout replaces whatever timeout the copied settings held.
  settings.timeout = ctx.request_timeout;
  return make_updater(std::move(*address), std::move(settings), ctx.http_client);
}

asio::awaitable<std::expected<std::optional<UpdateInfo>, std::string>> check_for_update(
    UpdateContext ctx) {
  auto updater = build_updater(ctx);
  if (!updater) co_return std::unexpected(updater.error());
  auto release = co_await check_for_release(std::move(*updater));
  if (!release) co_return std::unexpected(release.error());
  if (!*release) co_return std::nullopt;
  co_return UpdateInfo{(*release)->version, (*release)->notes};
}

asio::awaitable<void> update_check_loop(UpdateContext ctx, UpdateSchedule schedule) {
  co_await rt::sleep_for(schedule.first_delay);
  for (;;) {
    std::expected<std::optional<UpdateInfo>, std::string> outcome;
    try {
      // An exception from the check becomes an error outcome, so one failure does not end the
      // loop.
      outcome = co_await check_for_update(ctx);
    } catch (const std::exception& e) {
      outcome = std::unexpected(std::string(e.what()));
    }
    if (!outcome) {
      log::warn(kTarget, "update check failed: {}", outcome.error());
    } else if (*outcome && ctx.events) {
      try {
        ctx.events->emit("update-available", update_info_json(**outcome));
      } catch (...) {
        // The next check tells the page again.
      }
    }
    co_await rt::sleep_for(schedule.period);
  }
}

}  // namespace quellion::updates
