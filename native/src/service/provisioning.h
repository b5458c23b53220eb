// The device's provisioned data for the whole process: the network profile, the service token
// and the flag that tells the page its account changed, under one lock held only to copy.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "service/http_client.h"
#include "service/network_profile.h"

namespace quellion::service {

class Provisioning {
 public:
  Provisioning(std::filesystem::path account_path, std::shared_ptr<HttpClient> http_client);
  Provisioning(const Provisioning&) = delete;
  Provisioning& operator=(const Provisioning&) = delete;

  // "account.json" in the data folder.
  const std::filesystem::path& account_path() const { return account_path_; }
  // The one shared HTTP client.
  const std::shared_ptr<HttpClient>& http_client() const { return http_client_; }

  // Copies of the current data; none when the device holds none.
  std::optional<std::string> service_token() const;
  std::optional<NetworkProfile> network_profile() const;
  std::optional<std::string> sip_domain() const;

  // Replaces profile and token together, in one hold of the lock.
  void set_provisioned(std::optional<NetworkProfile> profile, std::optional<std::string> token);

  void mark_account_changed();
  // Reads and clears the account-changed flag.
  bool take_account_changed();

 private:
  const std::filesystem::path account_path_;
  const std::shared_ptr<HttpClient> http_client_;
  mutable std::mutex mutex_;
  std::optional<std::string> service_token_;
  std::optional<NetworkProfile> profile_;
  bool account_changed_ = false;
};

// The record for the data folder with a freshly built shared client. The error is the client's
// (set-up ends the program with "http client").
std::expected<std::shared_ptr<Provisioning>, std::string> new_provisioning(
    const std::filesystem::path& data_dir, HttpClientOptions options = {});

}  // namespace quellion::service
