/*
 * Keeps the process-wide provisioned data behind one mutex: every getter copies under the lock,
 * and set_provisioned replaces profile and token in a single hold, so no reader sees one without
 * the other. The account-changed flag is raised by mark_account_changed and consumed by
 * take_account_changed. new_provisioning builds the HTTP client first and returns that client's
 * error unchanged.
 */
#include "service/provisioning.h"

namespace quellion::service {

Provisioning::Provisioning(std::filesystem::path account_path,
                           std::shared_ptr<HttpClient> http_client)
    : account_path_(std::move(account_path)), http_client_(std::move(http_client)) {}

std::optional<std::string> Provisioning::service_token() const {
  std::lock_guard lock(mutex_);
  return service_token_;
}

std::optional<NetworkProfile> Provisioning::network_profile() const {
  std::lock_guard lock(mutex_);
  return profile_;
}

std::optional<std::string> Provisioning::sip_domain() const {
  std::lock_guard lock(mutex_);
  if (!profile_) return std::nullopt;
  return profile_->sip_domain;
}

void Provisioning::set_provisioned(std::optional<NetworkProfile> profile,
                                   std::optional<std::string> token) {
  std::lock_guard lock(mutex_);
  profile_ = std::move(profile);
  service_token_ = std::move(token);
}

void Provisioning::mark_account_changed() {
  std::lock_guard lock(mutex_);
  account_changed_ = true;
}

bool Provisioning::take_account_changed() {
  std::lock_guard lock(mutex_);
  // Reading and clearing happen in one hold of the lock, so of two racing callers only one sees
  // true.
  return std::exchange(account_changed_, false);
}

std::expected<std::shared_ptr<Provisioning>, std::string> new_provisioning(
    const std::filesystem::path& data_dir, HttpClientOptions options) {
  auto client = build_http_client(std::move(options));
  if (!client) return std::unexpected(client.error());
  return std::make_shared<Provisioning>(data_dir / "account.json", std::move(*client));
}

}  // namespace quellion::service
