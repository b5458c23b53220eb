#include "tunnel/provisioning_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "lib/atomic_file.h"
#include "lib/log.h"
#include "lib/runtime.h"
#include "settings/json_store.h"
#include "tunnel/account_store.h"
#include "tunnel/tunnel.h"

namespace quellion::tunnel {

namespace {

constexpr std::string_view kTarget = "quellion_lib::tunnel";

std::int64_t ns(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::string_view account_extension_on_disk(const std::filesystem::path& account_path,
                                           std::string& holder) {
  auto text = files::read_file(account_path);
  if (!text) return {};
  auto value = settings::parse_json(*text);
  if (!value || !value->is_object()) return {};
  auto ext = value->find("extension");
  if (ext == value->end() || !ext->is_string()) return {};
  holder = ext->get<std::string>();
  return holder;
}

// The file's bytes, read through one descriptor so the permission check covers what is read.
std::expected<std::string, std::string> read_private_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return std::unexpected(
        fmt::format("cannot read {}: {}", file.filename().string(), std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(fmt::format("{} is not a regular file", file.filename().string()));
  }
  if (st.st_mode & (S_IRGRP | S_IROTH)) {
    ::close(fd);
    return std::unexpected(fmt::format(
        "{} is readable by other users (mode {:o}); refused, make it private (chmod 600)",
        file.filename().string(), st.st_mode & 0777));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(
          fmt::format("cannot read {}: {}", file.filename().string(), std::strerror(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Points relays that already run at the current gateway and token. The page asks for the network
// configuration again only when the account or the profile changes, so without this a replaced
// token would reach the relays only after a restart, and a revoked one would keep the phone
// from reconnecting. Connections already relayed keep what they were given.
rt::asio::awaitable<void> retarget_running_tunnel(std::shared_ptr<Provisioning> provisioning,
                                                  std::shared_ptr<TunnelSlot> slot) {
  // Copied before the slot is taken: the provisioned-data lock is never held under it.
  const auto profile = provisioning->network_profile();
  const auto token = provisioning->service_token();
  auto guard = co_await slot->lock->lock();
  if (!slot->tunnel || !profile || profile->mode != NetworkMode::tunnel || !profile->gateway_url ||
      !token)
    co_return;
  retarget_tunnel(*slot->tunnel, *profile->gateway_url, *token);
  log::info(kTarget, "tunnel relays use the new service credential");
}

}  // namespace

ProvisioningSource::ProvisioningSource(std::shared_ptr<Provisioning> provisioning,
                                       std::shared_ptr<CredentialStore> credentials,
                                       std::shared_ptr<EventSink> events,
                                       std::filesystem::path file,
                                       std::shared_ptr<TunnelSlot> tunnel_slot)
    : provisioning_(std::move(provisioning)),
      credentials_(std::move(credentials)),
      events_(std::move(events)),
      file_(std::move(file)),
      tunnel_slot_(std::move(tunnel_slot)) {}

ProvisioningSource::Stamp ProvisioningSource::stamp_of(const std::filesystem::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return Stamp{};
  return Stamp{true,
               static_cast<std::uintmax_t>(st.st_size),
               ns(st.st_mtim),
               ns(st.st_ctim),
               static_cast<std::uint64_t>(st.st_ino),
               static_cast<std::uint64_t>(st.st_dev),
               static_cast<unsigned>(st.st_mode)};
}

void ProvisioningSource::check_now() {
  std::lock_guard lock(check_mutex_);
  const Stamp now = stamp_of(file_);
  if (last_ && *last_ == now) return;
  const bool first = !last_;
  last_ = now;

  if (!now.exists) {
    // No document means nothing is provisioned; at start there is nothing to withdraw.
    if (first) return;
    log::info(kTarget, "provisioning: {} removed, provisioned data withdrawn",
              kProvisioningFileName);
    apply(ProvisioningDocument{});
    return;
  }
  auto text = read_private_file(file_);
  if (!text) {
    log::warn(kTarget, "provisioning: {}", text.error());
    return;
  }
  auto document = read_provisioning_document(*text);
  if (!document) {
    log::warn(kTarget, "provisioning: {}", document.error().redacted);
    return;
  }
  apply(std::move(*document));
}

void ProvisioningSource::apply(ProvisioningDocument document) {
  Provisioning& p = *provisioning_;
  const auto old_profile = p.network_profile();

  // Withdraw the old provisioned account while the old profile still names its domain, when
  // the new document drops it or moves it to another entry in the credential store.
  if (old_profile) {
    std::string holder;
    const bool same_entry =
        document.account && document.network_profile &&
        document.network_profile->sip_domain == old_profile->sip_domain &&
        account_extension_on_disk(p.account_path(), holder) == document.account->extension;
    if (!same_entry) apply_provisioned_account(p, *credentials_, std::nullopt);
  }

  const bool profile_changed = old_profile != document.network_profile;
  const bool token_changed = p.service_token() != document.service_token;
  p.set_provisioned(document.network_profile, std::move(document.service_token));
  if (token_changed && tunnel_slot_)
    rt::spawn(retarget_running_tunnel(provisioning_, tunnel_slot_), "tunnel retarget");
  apply_provisioned_account(p, *credentials_, document.account);

  if (take_account_changed(p) || profile_changed) {
    log::info(kTarget, "provisioned account or network profile changed");
    if (events_) events_->emit("account-changed", nullptr);
  }
}

namespace {

// A plain function, not a lambda: g++ 12 mishandles lambda coroutines and their captures.
void check_logged(const std::shared_ptr<ProvisioningSource>& source) {
  try {
    source->check_now();
  } catch (const std::exception& e) {
    log::warn(kTarget, "provisioning: {}", e.what());
  }
}

rt::asio::awaitable<void> watch(std::shared_ptr<ProvisioningSource> source,
                                std::chrono::milliseconds every) {
  for (;;) {
    co_await rt::run_blocking(std::bind(&check_logged, source));
    co_await rt::sleep_for(every);
  }
}

}  // namespace

void ProvisioningSource::start(std::chrono::milliseconds interval) {
  rt::spawn(watch(shared_from_this(), interval), "provisioning watch");
}

}  // namespace quellion::tunnel
