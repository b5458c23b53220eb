// One running instance per user: a Unix socket in an owner-only folder. A later start connects,
// hands over its arguments and working folder, and waits for the running one to confirm.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellion::os {

struct InstanceMessage {
  std::vector<std::string> args;
  std::string cwd;
  bool operator==(const InstanceMessage&) const = default;
};

// Largest message a running instance reads; anything longer is dropped.
inline constexpr std::size_t kMaxInstanceMessageBytes = 1 << 20;
// The byte the running instance answers once it has the whole message.
inline constexpr char kInstanceAck = 'K';

std::string encode_instance_message(const InstanceMessage& message);
// The message once the buffer holds all of it; nullopt while more bytes are needed; an error
// for a malformed or oversized message.
std::expected<std::optional<InstanceMessage>, std::string> decode_instance_message(
    std::string_view buffer);

// The owner-only folder for the socket: $XDG_RUNTIME_DIR/<identifier>, or /tmp/<identifier>-<uid>
// when the runtime folder is missing or unusable. Created when absent; refused when it is not a
// real folder of this user that nobody else may enter.
std::expected<std::filesystem::path, std::string> instance_dir(std::string_view identifier);

// Checks (and creates) one owner-only folder.
std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir);

struct InstanceClaim {
  bool handed_over = false;  // a running instance took the message: this process should end
  int listen_fd = -1;        // otherwise the listening socket of this, now the running, instance
};

// Serialised by a lock file in the folder, so two simultaneous starts never both listen. A socket
// nobody answers on is stale and replaced.
std::expected<InstanceClaim, std::string> claim_instance(const std::filesystem::path& dir,
                                                         const InstanceMessage& message,
                                                         int ack_timeout_ms = 10000);

// The user id of the process at the other end of a connected Unix socket.
std::expected<uid_t, std::string> peer_uid(int fd);

}  // namespace quellion::os
