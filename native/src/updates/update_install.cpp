/*
 * Runs one install from start to end: a fresh release check, then a download that reports progress
 * through on_chunk, then verification and installation as one job on a blocking worker via
 * run_blocking. Shared pointers keep the package, release and settings alive for that job for as
 * long as it runs.
 */
#include "updates/update_install.h"

#include <atomic>
#include <memory>

#include "lib/runtime.h"

namespace quellion::updates {
namespace {

namespace asio = boost::asio;

const std::string kNotInstalled = "The update could not be installed: ";

struct Progress {
  std::shared_ptr<EventSink> events;
  // The running total of bytes received across all chunks, sent with each progress event.
  std::atomic<std::uint64_t> received{0};
};

void on_chunk(Progress& progress, std::uint64_t length, std::optional<std::uint64_t> total) {
  // The event is [received, total], so 512 bytes of 2048 give [512, 2048]; without an announced
  // length, bytes are still counted but no event is sent.
  std::uint64_t received = progress.received += length;
  if (!total || !progress.events) return;
  try {
    progress.events->emit("update-progress", nlohmann::json::array({received, *total}));
  } catch (...) {
    // A lost progress event only leaves the page's percentage behind.
  }
}

std::expected<void, std::string> verify_and_install(std::shared_ptr<const std::string> package,
                                                    std::shared_ptr<const Release> release,
                                                    std::shared_ptr<const UpdaterSettings> s) {
  // Nothing downloaded is ever run before its signature has verified.
  if (auto ok = verify_package(*package, *release, *s); !ok) return ok;
  return run_installer(*package, *s);
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> install_update(UpdateContext ctx) {
  auto updater = build_updater(ctx);
  if (!updater) co_return std::unexpected(updater.error());
  // The settings and client are copied out before the updater is moved into check_for_release,
  // which takes it by value.
  UpdaterSettings settings = updater->settings;
  std::shared_ptr<service::HttpClient> http = updater->http;
  auto found = co_await check_for_release(std::move(*updater));
  if (!found) co_return std::unexpected(found.error());
  if (!*found) co_return std::unexpected(std::string("This is already the newest version."));
  auto release = std::make_shared<const Release>(std::move(**found));

  auto progress = std::make_shared<Progress>();
  progress->events = ctx.events;
  // Named, not temporaries of the co_await expression: g++ 12 destroys such temporaries twice.
  ChunkCallback report = [progress](std::uint64_t length, std::optional<std::uint64_t> total) {
    on_chunk(*progress, length, total);
  };
  // A copy, because download_package takes the release by value while release stays shared with
  // the install job.
  Release wanted = *release;
  auto package =
      co_await download_package(std::move(http), std::move(wanted), settings, std::move(report));
  if (!package) co_return std::unexpected(kNotInstalled + package.error());

  auto owned = std::make_shared<const std::string>(std::move(*package));
  auto owned_settings = std::make_shared<const UpdaterSettings>(std::move(settings));
  auto job = [owned, release, owned_settings] {
    return verify_and_install(owned, release, owned_settings);
  };
  auto installed = co_await rt::run_blocking(std::move(job));
  if (!installed) co_return std::unexpected(kNotInstalled + installed.error());
  co_return std::expected<void, std::string>{};
}

}  // namespace quellion::updates
