// The optional running tunnel behind an asynchronous lock; empty until tunnel mode starts one.
#pragma once

#include <memory>

#include "lib/async_lock.h"

namespace quellion::tunnel {

// The local relays to the gateway (tunnel/tunnel.h).
class Tunnel;

struct TunnelSlot {
  // Held by network_config from choosing what to do until its reply is built.
  std::shared_ptr<rt::AsyncLock> lock = rt::AsyncLock::create();
  // Empty at start; only read or changed while `lock` is held.
  std::shared_ptr<Tunnel> tunnel;
};

}  // namespace quellion::tunnel
