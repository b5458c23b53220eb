// Where the provisioned data come from: "provisioning.json" in the data folder,
// {"network_profile": ..., "service_token": ..., "account": ...}. It is read once at start, before
// the page can read the account, and again whenever the file changes (checked every few seconds).
// A document is applied whole or not at all; its content is never logged.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "lib/credential_store.h"
#include "lib/event_sink.h"
#include "os/files.h"

#include "service/network_profile.h"
#include "service/provisioning.h"

namespace quellion::service {

inline constexpr std::string_view kProvisioningFileName = "provisioning.json";

// `token_changed` runs on the checking thread after a document with a new service token has been
// applied (the tunnel's relays take the new token through it).
class ProvisioningSource : public std::enable_shared_from_this<ProvisioningSource> {
 public:
  ProvisioningSource(std::shared_ptr<Provisioning> provisioning,
                     std::shared_ptr<CredentialStore> credentials,
                     std::shared_ptr<EventSink> events, std::filesystem::path file,
                     std::function<void()> token_changed = nullptr);

  // Reads the file when it changed since the last look and applies it; "account-changed" goes
  // out when the account or the network profile changed. Blocking (file and credential store);
  // safe to call from any thread.
  void check_now();

  // The first look, before the page has read anything: applies what is on disk and announces
  // nothing, since the page reads the account and the profile itself when it connects. Blocking.
  void load();

  // Checks at once, then every `interval`, on the runtime's blocking pool, until the process ends.
  void start(std::chrono::milliseconds interval = std::chrono::seconds(3));

 private:
  void check(bool announce);
  void apply(ProvisioningDocument document, bool announce);

  std::shared_ptr<Provisioning> provisioning_;
  std::shared_ptr<CredentialStore> credentials_;
  std::shared_ptr<EventSink> events_;
  std::filesystem::path file_;
  std::function<void()> token_changed_;
  std::mutex check_mutex_;
  std::optional<os::FileStamp> last_;
};

}  // namespace quellion::service
