// The one record of shared state, registered once in set-up and looked up by every command and
// background task for the rest of the process.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>

#include "contacts/contact_store.h"
#include "service/provisioning.h"
#include "tunnel/tunnel_controller.h"

namespace quellion::app {

struct AppState {
  std::shared_ptr<service::Provisioning> provisioning;
  std::shared_ptr<contacts::ContactStore> contact_store;
  std::shared_ptr<tunnel::TunnelController> tunnel = std::make_shared<tunnel::TunnelController>();
  std::filesystem::path data_dir;
};

// Set by the tray's Quit and before an update restarts the program; never cleared.
extern std::atomic<bool> quitting;

}  // namespace quellion::app
