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

#include "tunnel/gateway_connection.h"
#include "tunnel/network_profile.h"
#include "tunnel/provisioning.h"
#include "tunnel/tunnel_slot.h"

namespace quellion::tunnel {

// The reply's record; written as JSON with its members in this order.
struct NetworkConfig {
  NetworkMode mode = NetworkMode::off;
  std::string sip_domain;
  std::string wss_url;
  std::vector<IceServer> ice_servers;
  bool relay_only = false;
};

nlohmann::ordered_json to_json(const NetworkConfig& config);

// The reply for a device without a provisioned profile or token.
inline constexpr std::string_view kNotProvisionedError =
    "This device is not set up for the phone service yet. Sign in again or contact your "
    "administrator.";
inline constexpr std::string_view kNoGatewayError =
    "Tunnel mode is enabled but no gateway is configured.";

// "stun:" or "stuns:" at the start, exactly.
bool is_stun_url(std::string_view url);
// The first server with a "turn:" or "turns:" address, pointed at the local TURN relay.
std::optional<IceServer> first_turn_server(const std::vector<IceServer>& servers,
                                           std::uint16_t turn_port);
// The public STUN server added when a profile gives none.
IceServer default_stun_server();

// The reply in modes off and direct.
NetworkConfig direct_config(const NetworkProfile& profile);
// The reply in tunnel mode for relays on the given loopback ports. Logs a warning when the
// profile has no TURN server, since the page's media cannot flow then.
NetworkConfig tunnel_config(const NetworkProfile& profile, std::uint16_t sip_port,
                            std::uint16_t turn_port);

// What the page asks for its connection. Runs on the runtime; holds the slot's lock until the reply
// is built. In tunnel mode it starts the relays or points the running ones at the current gateway
// and token; in the other modes it stops them. `options` reach a tunnel that this call starts
// (tests only).
boost::asio::awaitable<std::expected<NetworkConfig, std::string>> network_config(
    std::shared_ptr<Provisioning> provisioning, std::shared_ptr<TunnelSlot> slot,
    GatewayOptions options = {});

}  // namespace quellion::tunnel
