// network_config: how the page reaches its SIP server, from the provisioned profile.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/network_profile.h"
#include "service/provisioning.h"
#include "tunnel/gateway_connection.h"

#include "tunnel/tunnel_controller.h"

namespace quellion::tunnel {

// The reply's record; written as JSON with its members in this order.
struct NetworkConfig {
  service::NetworkMode mode = service::NetworkMode::off;
  std::string sip_domain;
  std::string wss_url;
  std::vector<service::IceServer> ice_servers;
  bool relay_only = false;
};

nlohmann::ordered_json to_json(const NetworkConfig& config);

// The reply for a device without a provisioned profile or token.
inline constexpr std::string_view kNotProvisionedError =
    "This device is not set up for the phone service yet. Sign in again or contact your "
    "administrator.";
inline constexpr std::string_view kNoGatewayError =
    "Tunnel mode is enabled but no gateway is configured.";
// A gateway every relayed connection would refuse before contacting it.
inline constexpr std::string_view kPlainGatewayError =
    "The tunnel gateway {} is refused: it must use a secure address (wss://), or the service "
    "credential would travel in the clear.";
inline constexpr std::string_view kUnusableGatewayError =
    "The tunnel gateway address cannot be used: {}";

// "stun:" or "stuns:" at the start, exactly.
bool is_stun_url(std::string_view url);
// The first server with a "turn:" or "turns:" address, pointed at the local TURN relay.
std::optional<service::IceServer> first_turn_server(const std::vector<service::IceServer>& servers,
                                                    std::uint16_t turn_port);
// The public STUN server added when a profile gives none.
service::IceServer default_stun_server();

// The reply in modes off and direct.
NetworkConfig direct_config(const service::NetworkProfile& profile);
// The reply in tunnel mode for relays on the given loopback ports. Logs a warning when the
// profile has no TURN server, since the page's media cannot flow then.
NetworkConfig tunnel_config(const service::NetworkProfile& profile, std::uint16_t sip_port,
                            std::uint16_t turn_port);

// What the page asks for its connection. Runs on the runtime. In tunnel mode it has the controller
// start the relays or point the running ones at the current gateway and token; in the other modes
// it stops them.
boost::asio::awaitable<std::expected<NetworkConfig, std::string>> network_config(
    std::shared_ptr<service::Provisioning> provisioning, std::shared_ptr<TunnelController> tunnel);

// Points relays that already run at the provisioned gateway and token; nothing when the profile
// is not in tunnel mode or no relay runs. For a token that changed while the relays run.
void retarget_running_tunnel(const service::Provisioning& provisioning, TunnelController& tunnel);

}  // namespace quellion::tunnel
