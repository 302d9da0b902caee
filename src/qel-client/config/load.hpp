#pragma once
// The configuration file from its path to the run's settings: loading and
// parsing, the checks a configuration must pass (in order, first failure
// reported), the key material it names and the conversion into
// TunnelSettings.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "qel-client/config/client_config.hpp"
#include "qel-client/config/tunnel_settings.hpp"
#include "qel-core/error.hpp"
#include "qel-core/ip.hpp"
#include "qel-transport/options.hpp"

namespace qel::client {

// Reads the file (context "reading {path}") and parses it (context
// "in {path}").
Result<ClientConfig> load_client_config(const std::filesystem::path& path);

// Parses TOML text into a ClientConfig and applies check_client_config.
Result<ClientConfig> parse_client_config(std::string_view text);

// The fifteen checks, in their order; the first failure is returned.
Result<void> check_client_config(const ClientConfig& config);

// 1280 when an interface address or a blocked network is IPv6, else 576.
std::uint16_t minimum_mtu(const ClientConfig& config);

// The host:port text to resolve: peer.endpoint when set and well formed,
// else server_name:server_port.
Result<std::string> parse_peer_endpoint(const ClientConfig& config);

// The node's 32-byte key pin from its standard padded Base64 text.
Result<std::array<std::uint8_t, 32>> parse_server_public_key(std::string_view text);

// The transport choice of transport.profile and its two switches.
Result<transport::TransportMode> select_transport_mode(const TransportConfig& transport);

// Pin, CA certificates from peer.ca_file, or the system's trust store.
Result<ServerTrust> load_server_trust(const ClientConfig& config);

// The device key from interface.private_key or interface.private_key_file.
// Neither the key text nor the file's contents appear in any error.
Result<core::Identity> load_private_key(const ClientConfig& config);

// The settings of one tunnel run; server_address is the resolved endpoint.
Result<TunnelSettings> client_settings_from_config(const ClientConfig& config, const SocketAddr& server_address);

}  // namespace qel::client
