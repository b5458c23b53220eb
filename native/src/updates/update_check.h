// Whether the phone service offers a newer version: the updater built for this program, one
// check reduced to an UpdateInfo, and the periodic background check that tells the page with
// "update-available".
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "lib/event_sink.h"
#include "updates/updater.h"

namespace quellion::updates {

// The update address under the service base address; the facility fills the placeholders.
inline constexpr std::string_view kUpdatePath =
    "/v1/apps/windows/update/{{target}}/{{arch}}/{{current_version}}";

struct UpdateInfo {
  std::string version;
  std::optional<std::string> notes;
};

// {"version":…,"notes":… or null}, members in that order.
nlohmann::ordered_json update_info_json(const UpdateInfo& info);
// The same in its compact text form, members in that order.
std::string update_info_text(const UpdateInfo& info);

// What every check and install needs; each task holds its own copy.
struct UpdateContext {
  std::string base_url;      // the service base address, without a trailing "/"
  UpdaterSettings settings;  // key, install mode, current version, platform
  std::chrono::milliseconds request_timeout{30'000};
  std::shared_ptr<EventSink> events;
  std::shared_ptr<service::HttpClient> http_client;  // the shared client
};

// An updater whose only endpoint is the base address followed by kUpdatePath. Fails with
// "bad update address: {}" when that does not parse, or with the facility's refusal.
std::expected<Updater, std::string> build_updater(const UpdateContext& ctx);

// One check: none, an UpdateInfo for a newer version, or an error text.
boost::asio::awaitable<std::expected<std::optional<UpdateInfo>, std::string>> check_for_update(
    UpdateContext ctx);

struct UpdateSchedule {
  std::chrono::steady_clock::duration first_delay = std::chrono::seconds(60);
  std::chrono::steady_clock::duration period = std::chrono::seconds(14'400);
};

// Checks after first_delay, then period after the end of each check, for ever. A newer version
// sends "update-available"; a failure is logged as a warning.
boost::asio::awaitable<void> update_check_loop(UpdateContext ctx, UpdateSchedule schedule = {});

}  // namespace quellion::updates
