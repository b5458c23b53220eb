// One running instance per user and log-on session. A later start hands its argument list and
// working folder to the running instance and then ends, once the running instance has confirmed
// it. On Linux the channel is a Unix socket in an owner-only folder (the lock file beside it
// serialises simultaneous starts); on Windows a named mutex says whether one runs and a window
// message carries the hand-over.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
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

// How long a later start gives the running instance, on every platform, to take the whole message
// and confirm it. One that does not is hung: the start then reports the link as lost
// (InstanceClaim::unconfirmed) rather than handed over.
inline constexpr std::chrono::milliseconds kHandOverTimeout{5000};

// The milliseconds left until `deadline`, none when it has passed.
std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point deadline);

std::string encode_instance_message(const InstanceMessage& message);
// The message once the buffer holds all of it; nullopt while more bytes are needed; an error
// for a malformed or oversized message.
std::expected<std::optional<InstanceMessage>, std::string> decode_instance_message(
    std::string_view buffer);

struct InstanceEvents {
  std::function<void(InstanceMessage)> message;   // a later start's message, in arrival order
  std::function<void(std::string_view)> warning;  // something dropped or worked around
};

// The running instance's end: receives later starts until it is destroyed.
class InstanceListener {
 public:
  struct Impl;
  explicit InstanceListener(std::unique_ptr<Impl> impl);
  ~InstanceListener();
  InstanceListener(const InstanceListener&) = delete;
  InstanceListener& operator=(const InstanceListener&) = delete;

  // What the caller's event loop watches: when it is readable, call process(). Absent where the
  // messages arrive as window messages that the claiming thread's message loop delivers by
  // itself (Windows).
  std::optional<int> descriptor() const;
  // Accepts, reads and confirms what is ready without blocking, passes every complete message
  // on, and drops later starts that stall.
  void process();

 private:
  std::unique_ptr<Impl> impl_;
};

struct InstanceClaim {
  bool handed_over = false;  // a running instance confirmed the message: this process should end
  std::unique_ptr<InstanceListener> listener;  // otherwise this process now is the running one
  // A running instance holds the channel but did not take the whole message and confirm it in
  // time: the message may be lost, and this process must neither take over nor report success.
  bool unconfirmed = false;
};

// Claims the running instance of `identifier`, or hands `message` to the one that runs. The
// events are called on the thread that calls process() (Linux) or that claimed (Windows);
// warnings also during the claim.
std::expected<InstanceClaim, std::string> claim_instance(std::string_view identifier,
                                                         const InstanceMessage& message,
                                                         InstanceEvents events);

}  // namespace quellion::os
