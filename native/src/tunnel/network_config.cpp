#include "tunnel/network_config.h"

#include <fmt/format.h>

#include "lib/log.h"

namespace quellion::tunnel {

namespace {

constexpr std::string_view kTarget = "quellion_lib::tunnel";

bool is_turn_url(std::string_view url) {
  return url.starts_with("turn:") || url.starts_with("turns:");
}

nlohmann::ordered_json ice_server_json(const service::IceServer& server) {
  nlohmann::ordered_json out;
  out["urls"] = server.urls;
  if (server.username) out["username"] = *server.username;
  if (server.credential) out["credential"] = *server.credential;
  return out;
}

}  // namespace

nlohmann::ordered_json to_json(const NetworkConfig& config) {
  nlohmann::ordered_json out;
  out["mode"] = std::string(service::network_mode_name(config.mode));
  out["sip_domain"] = config.sip_domain;
  out["wss_url"] = config.wss_url;
  out["ice_servers"] = nlohmann::ordered_json::array();
  for (const auto& s : config.ice_servers) out["ice_servers"].push_back(ice_server_json(s));
  out["relay_only"] = config.relay_only;
  return out;
}

bool is_stun_url(std::string_view url) {
  return url.starts_with("stun:") || url.starts_with("stuns:");
}

std::optional<service::IceServer> first_turn_server(const std::vector<service::IceServer>& servers,
                                                    std::uint16_t turn_port) {
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      if (!is_turn_url(url)) continue;
      return service::IceServer{{fmt::format("turn:127.0.0.1:{}?transport=tcp", turn_port)},
                                server.username,
                                server.credential};
    }
  }
  return std::nullopt;
}

service::IceServer default_stun_server() {
  return service::IceServer{{"stun:stun.l.google.com:19302"}, std::nullopt, std::nullopt};
}

NetworkConfig direct_config(const service::NetworkProfile& profile) {
  NetworkConfig config{profile.mode, profile.sip_domain, profile.wss_url, profile.ice_servers,
                       profile.mode == service::NetworkMode::direct && profile.relay_only};
  bool has_stun = false;
  for (const auto& server : profile.ice_servers)
    for (const auto& url : server.urls) has_stun = has_stun || is_stun_url(url);
  if (!has_stun) config.ice_servers.push_back(default_stun_server());
  return config;
}

NetworkConfig tunnel_config(const service::NetworkProfile& profile, std::uint16_t sip_port,
                            std::uint16_t turn_port) {
  NetworkConfig config{service::NetworkMode::tunnel,
                       profile.sip_domain,
                       fmt::format("ws://127.0.0.1:{}", sip_port),
                       {},
                       true};
  if (auto turn = first_turn_server(profile.ice_servers, turn_port)) {
    config.ice_servers.push_back(std::move(*turn));
  } else {
    // The reply stays valid, but relay-only media without a TURN server cannot flow.
    log::warn(kTarget, "tunnel mode without a TURN server in the profile: call audio cannot flow");
  }
  return config;
}

boost::asio::awaitable<std::expected<NetworkConfig, std::string>> network_config(
    std::shared_ptr<service::Provisioning> provisioning, std::shared_ptr<TunnelController> tunnel) {
  // Both read before the tunnel is touched: nothing has changed when either is missing.
  auto profile = provisioning->network_profile();
  if (!profile) co_return std::unexpected(std::string(kNotProvisionedError));
  auto token = provisioning->service_token();
  if (!token) co_return std::unexpected(std::string(kNotProvisionedError));

  if (profile->mode == service::NetworkMode::tunnel) {
    // A running tunnel is left exactly as it was.
    if (!profile->gateway_url) co_return std::unexpected(std::string(kNoGatewayError));
    // A gateway that every relayed connection refuses would leave the page reconnecting for
    // ever to relays that accept it and drop it; the page shows why instead.
    auto address = parse_gateway_address(gateway_endpoint(*profile->gateway_url, "/t/sip"));
    if (!address)
      co_return std::unexpected(fmt::format(fmt::runtime(kUnusableGatewayError), address.error()));
    if (auto refused = gateway_refusal(*address)) {
      if (*refused == GatewayRefusal::scheme)
        co_return std::unexpected(
            fmt::format(fmt::runtime(kUnusableGatewayError), "it must begin with wss://"));
      co_return std::unexpected(fmt::format(fmt::runtime(kPlainGatewayError), address->host));
    }
    auto ports = tunnel->run(TunnelTarget{*profile->gateway_url, *token});
    if (!ports) co_return std::unexpected(ports.error());
    co_return tunnel_config(*profile, ports->sip, ports->turn);
  }
  // Leaving tunnel mode stops a running tunnel.
  tunnel->stop();
  co_return direct_config(*profile);
}

// The page asks for the network configuration again only when the account or the profile changes,
// so without this a replaced token would reach the relays only after a restart, and a revoked one
// would keep the phone from reconnecting. Connections already relayed keep what they were given.
void retarget_running_tunnel(const service::Provisioning& provisioning, TunnelController& tunnel) {
  const auto profile = provisioning.network_profile();
  const auto token = provisioning.service_token();
  if (!profile || profile->mode != service::NetworkMode::tunnel || !profile->gateway_url || !token)
    return;
  if (tunnel.retarget(TunnelTarget{*profile->gateway_url, *token}))
    log::info(kTarget, "tunnel relays use the new service credential");
}

}  // namespace quellion::tunnel
