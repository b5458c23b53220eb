// The provisioned network profile, its ICE servers, the provisioned SIP account and their strict
// JSON readers.
//
// The readers take JSON text and read it with the strict reader (lib/strict_json.h), because a
// duplicate key must be an error here. Each record reads from an object (keys in any order,
// unknown keys skipped) or from an array of its fields in order.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quellion::service {

enum class NetworkMode { off = 0, direct = 1, tunnel = 2 };

// "off", "direct" or "tunnel".
std::string_view network_mode_name(NetworkMode mode);
// The JSON form of a mode: its name as a JSON string.
nlohmann::json write_network_mode(NetworkMode mode);

struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
  bool operator==(const IceServer&) const = default;
};

struct NetworkProfile {
  NetworkMode mode = NetworkMode::off;
  std::string sip_domain;
  std::string wss_url;
  std::vector<IceServer> ice_servers;
  std::optional<std::string> gateway_url;
  bool relay_only = false;
  bool operator==(const NetworkProfile&) const = default;
};

// The provisioned SIP account as the service delivers it.
struct SipAccount {
  std::string extension;
  std::optional<std::string> auth_user;
  std::optional<std::string> display_name;
  std::string password;
  bool operator==(const SipAccount&) const = default;
};

struct ReadError {
  enum class Kind {
    syntax,           // not JSON, or nested too deeply
    type,             // a value of the wrong JSON type
    missing_field,    // a required key absent from an object
    duplicate_field,  // a known key given twice
    length,           // an array form with too few elements
    trailing,         // an array form with more elements than the record has fields
    variant,          // a mode name that is not one of the three
  };
  Kind kind = Kind::syntax;
  std::string message;
  // The message without any text taken from the input (for logs).
  std::string redacted;
};

template <typename T>
using ReadResult = std::expected<T, ReadError>;

ReadResult<NetworkMode> read_network_mode(std::string_view json_text);
ReadResult<IceServer> read_ice_server(std::string_view json_text);
ReadResult<NetworkProfile> read_network_profile(std::string_view json_text);
// null reads as none.
ReadResult<std::optional<SipAccount>> read_sip_account(std::string_view json_text);

// provisioning.json: {"network_profile": NetworkProfile or null, "service_token": text or null,
// "account": SipAccount or null}; an absent key is null, unknown keys are skipped.
struct ProvisioningDocument {
  std::optional<NetworkProfile> network_profile;
  std::optional<std::string> service_token;
  std::optional<SipAccount> account;
};
ReadResult<ProvisioningDocument> read_provisioning_document(std::string_view json_text);

}  // namespace quellion::service
