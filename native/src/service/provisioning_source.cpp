#include "service/provisioning_source.h"

#include <functional>

#include "lib/atomic_file.h"
#include "lib/log.h"
#include "lib/runtime.h"
#include "os/files.h"
#include "service/account_store.h"
#include "settings/json_store.h"

namespace quellion::service {

namespace {

constexpr std::string_view kTarget = "quellion_lib::tunnel";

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

}  // namespace

ProvisioningSource::ProvisioningSource(std::shared_ptr<Provisioning> provisioning,
                                       std::shared_ptr<CredentialStore> credentials,
                                       std::shared_ptr<EventSink> events,
                                       std::filesystem::path file,
                                       std::function<void()> token_changed)
    : provisioning_(std::move(provisioning)),
      credentials_(std::move(credentials)),
      events_(std::move(events)),
      file_(std::move(file)),
      token_changed_(std::move(token_changed)) {}

void ProvisioningSource::check_now() {
  check(true);
}

void ProvisioningSource::load() {
  check(false);
}

void ProvisioningSource::check(bool announce) {
  std::lock_guard lock(check_mutex_);
  const os::FileStamp now = os::file_stamp(file_);
  if (last_ && *last_ == now) return;
  const bool first = !last_;
  last_ = now;

  if (!now.exists) {
    // No document means nothing is provisioned; at start there is nothing to withdraw.
    if (first) return;
    log::info(kTarget, "provisioning: {} removed, provisioned data withdrawn",
              kProvisioningFileName);
    apply(ProvisioningDocument{}, announce);
    return;
  }
  // Read through the handle that was checked, so the permission check covers what is read.
  auto text = os::read_private_file(file_);
  if (!text) {
    log::warn(kTarget, "provisioning: {}", text.error());
    return;
  }
  auto document = read_provisioning_document(*text);
  if (!document) {
    log::warn(kTarget, "provisioning: {}", document.error().redacted);
    return;
  }
  apply(std::move(*document), announce);
}

void ProvisioningSource::apply(ProvisioningDocument document, bool announce) {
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
  if (token_changed && token_changed_) token_changed_();
  apply_provisioned_account(p, *credentials_, document.account);

  // The flag is taken either way: what the first look applied is what the page reads anyway.
  if (take_account_changed(p) || profile_changed) {
    if (!announce) return;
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

}  // namespace quellion::service
