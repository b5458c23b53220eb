// The command table: every name the page may call, where it runs and its body.
#include "app/commands/contacts.h"
#include "app/commands/dispatcher.h"
#include "app/commands/network.h"
#include "app/commands/recordings.h"
#include "app/commands/settings.h"
#include "app/commands/shell.h"
#include "app/commands/texting.h"
#include "app/commands/updates.h"

namespace quellion::app {
namespace {

// Each entry sets only the body pointer that matches its RunsOn. dispatch_command calls that
// pointer without a null check, so the two must agree. A new name must also stay within the 8 to
// 17 byte range that match_command accepts.
constexpr Command kCommands[] = {
    {"app_info", RunsOn::main_thread, &app_info, nullptr},
    {"store_get", RunsOn::main_thread, &store_get, nullptr},
    {"store_set", RunsOn::main_thread, &store_set, nullptr},
    {"sip_password_get", RunsOn::main_thread, &sip_password_get, nullptr},
    {"sip_password_set", RunsOn::main_thread, &sip_password_set, nullptr},
    {"network_config", RunsOn::task, nullptr, &network_config},
    {"show_window", RunsOn::main_thread, &show_window, nullptr},
    {"set_tray_status", RunsOn::main_thread, &set_tray_status, nullptr},
    {"open_support", RunsOn::main_thread, &open_support, nullptr},
    {"recordings_folder", RunsOn::main_thread, &recordings_folder, nullptr},
    {"open_recordings", RunsOn::main_thread, &open_recordings, nullptr},
    {"save_recording", RunsOn::main_thread, &save_recording, nullptr},
    {"contacts_list", RunsOn::main_thread, &contacts_list, nullptr},
    {"contacts_save", RunsOn::main_thread, &contacts_save, nullptr},
    {"contacts_delete", RunsOn::main_thread, &contacts_delete, nullptr},
    {"contacts_sync", RunsOn::task, nullptr, &contacts_sync},
    {"sms_request", RunsOn::task, nullptr, &sms_request},
    {"check_update", RunsOn::task, nullptr, &check_update},
    {"install_update", RunsOn::task, nullptr, &install_update},
};

}  // namespace

// The span views a constexpr static array, so it stays valid for the whole program.
std::span<const Command> command_table() {
  return kCommands;
}

}  // namespace quellion::app
