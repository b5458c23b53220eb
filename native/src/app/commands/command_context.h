// What a command body may use: the shared state, events to the page, the shell around the window
// and the few services of the platform that commands reach. The program builds one from the
// running application; tests build their own from fakes and real stores.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/app_state.h"
#include "contacts/contact_sync_triggers.h"
#include "lib/credential_store.h"
#include "lib/event_sink.h"
#include "recordings/recordings.h"
#include "updates/update_check.h"

namespace quellion::app {

// The program's shell as commands see it. Called on the main thread only.
class Shell {
 public:
  virtual ~Shell() = default;
  // Restores, shows and focuses the main window; nothing when there is none.
  virtual void show_main_window() = 0;
  virtual void set_tray_tooltip(std::string_view text) = 0;
  // Hands an address or a local folder to the desktop's handler; false when that cannot start.
  virtual bool open_url(std::string_view url) = 0;
  virtual bool open_folder(const std::filesystem::path& folder) = 0;
  // Ends the program after an installed update so that it starts again; returns at once.
  virtual void restart_for_update() = 0;
};

struct CommandContext {
  // The registered shared state, or null before set-up registered it.
  std::function<std::shared_ptr<AppState>()> app_state;
  std::shared_ptr<EventSink> events;
  std::shared_ptr<Shell> shell;
  std::shared_ptr<CredentialStore> credentials;
  recordings::DocumentsDir documents_dir;
  // The phone service's base address, without a trailing "/".
  std::string service_base_url;
  // The service's update address, the build's key, install mode and version; events.
  updates::UpdateContext updates;
  // Starts one background contact synchronisation and returns at once.
  std::function<void(contacts::SyncContext)> start_contact_sync = &contacts::spawn_background_sync;
};

}  // namespace quellion::app
