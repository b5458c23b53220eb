/*
 * Serialises every tunnel operation on one mutex. run either starts a tunnel through start_tunnel
 * with the stored options or retargets the one already running, and retarget acts only on a
 * running tunnel. stop drops the controller's reference. ports and target read the current tunnel
 * under the same lock, so a reader never sees a half-started or half-stopped tunnel.
 */
#include "tunnel/tunnel_controller.h"

#include "tunnel/tunnel.h"

namespace quellion::tunnel {

TunnelController::TunnelController(GatewayOptions options) : options_(std::move(options)) {}

TunnelController::~TunnelController() = default;

std::expected<TunnelPorts, std::string> TunnelController::run(TunnelTarget target) {
  std::lock_guard lock(mutex_);
  if (tunnel_) {
    retarget_tunnel(*tunnel_, std::move(target.gateway_url), std::move(target.token));
  } else {
    // A failed start leaves the tunnel stopped, so the next call tries again.
    auto started = start_tunnel(std::move(target.gateway_url), std::move(target.token), options_);
    if (!started) return std::unexpected(started.error());
    tunnel_ = std::move(*started);
  }
  return TunnelPorts{tunnel_->sip_port(), tunnel_->turn_port()};
}

bool TunnelController::retarget(TunnelTarget target) {
  std::lock_guard lock(mutex_);
  if (!tunnel_) return false;
  retarget_tunnel(*tunnel_, std::move(target.gateway_url), std::move(target.token));
  return true;
}

void TunnelController::stop() {
  std::shared_ptr<Tunnel> stopped;
  {
    std::lock_guard lock(mutex_);
    // The controller's reference moves out here and is released only when stopped leaves scope,
    // after the lock, so any teardown that release triggers runs without the mutex held.
    stopped = std::move(tunnel_);
  }
}

std::optional<TunnelPorts> TunnelController::ports() const {
  std::lock_guard lock(mutex_);
  if (!tunnel_) return std::nullopt;
  return TunnelPorts{tunnel_->sip_port(), tunnel_->turn_port()};
}

std::optional<TunnelTarget> TunnelController::target() const {
  std::lock_guard lock(mutex_);
  if (!tunnel_) return std::nullopt;
  return tunnel_->target();
}

}  // namespace quellion::tunnel
