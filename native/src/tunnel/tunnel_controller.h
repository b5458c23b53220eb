// The one owner of the running tunnel. network_config and the provisioning source both act on the
// relays through it, one at a time, so two callers never start two tunnels and a stop never
// interleaves with a start or a retarget.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tunnel/gateway_connection.h"

namespace quellion::tunnel {

class Tunnel;

struct TunnelPorts {
  std::uint16_t sip = 0;
  std::uint16_t turn = 0;
  bool operator==(const TunnelPorts&) const = default;
};

class TunnelController {
 public:
  // `options` reach every tunnel this controller starts (tests only).
  explicit TunnelController(GatewayOptions options = {});
  ~TunnelController();
  TunnelController(const TunnelController&) = delete;
  TunnelController& operator=(const TunnelController&) = delete;

  // Starts the relays towards `target`, or points the running ones at it (same listeners, same
  // ports). The error is the operating system's text; nothing runs then that did not run before.
  std::expected<TunnelPorts, std::string> run(TunnelTarget target);
  // Points the running relays at `target`; false, and nothing started, when none run.
  bool retarget(TunnelTarget target);
  // Stops the relays; connections already relayed run on until one of their sides ends.
  void stop();

  // The running tunnel's ports and target; none while stopped.
  std::optional<TunnelPorts> ports() const;
  std::optional<TunnelTarget> target() const;

 private:
  // Held only for the synchronous steps of one operation, never across a wait.
  mutable std::mutex mutex_;
  std::shared_ptr<Tunnel> tunnel_;
  GatewayOptions options_;
};

}  // namespace quellion::tunnel
