// The network_config reply as the page receives it, for the tests of the tunnel controller.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <memory>
#include <string>

#include "lib/runtime.h"
#include "tunnel/network_config.h"
#include "tunnel/tunnel_controller.h"

namespace quellion::testing {

inline std::expected<nlohmann::json, std::string> network_config_reply(
    const std::shared_ptr<service::Provisioning>& provisioning,
    const std::shared_ptr<tunnel::TunnelController>& controller) {
  auto config = boost::asio::co_spawn(rt::io(), tunnel::network_config(provisioning, controller),
                                      boost::asio::use_future)
                    .get();
  if (!config) return std::unexpected(config.error());
  return nlohmann::json(tunnel::to_json(*config));
}

}  // namespace quellion::testing
