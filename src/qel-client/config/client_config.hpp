#pragma once
// The client configuration file of the `run` subcommand as it is held in
// memory: five tables with their defaults, and their reading from a parsed
// TOML document. The checks and the run-time settings are in load.hpp.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <toml++/toml.h>

#include "qel-core/error.hpp"
#include "qel-core/ip.hpp"

namespace qel::client {

// One network or a list of them; remembers which form the file used, since
// only the list form can be empty.
struct OneOrMany {
  std::variant<IpNetwork, std::vector<IpNetwork>> value = std::vector<IpNetwork>{};

  static OneOrMany one(IpNetwork n) { return OneOrMany{n}; }
  static OneOrMany many(std::vector<IpNetwork> v) { return OneOrMany{std::move(v)}; }

  bool is_list() const { return std::holds_alternative<std::vector<IpNetwork>>(value); }
  bool empty() const { return is_list() && std::get<std::vector<IpNetwork>>(value).empty(); }
  std::vector<IpNetwork> networks() const {
    if (auto* one = std::get_if<IpNetwork>(&value)) return {*one};
    return std::get<std::vector<IpNetwork>>(value);
  }

  friend bool operator==(const OneOrMany&, const OneOrMany&) = default;
};

// Automatic, or a fixed MTU for the run.
class MtuSetting {
 public:
  static MtuSetting automatic() { return MtuSetting{}; }
  static MtuSetting fixed(std::uint16_t mtu) {
    MtuSetting m;
    m.fixed_ = mtu;
    return m;
  }
  bool is_auto() const { return !fixed_; }
  // The fixed number, or none for automatic.
  std::optional<std::uint16_t> value() const { return fixed_; }

  friend bool operator==(const MtuSetting&, const MtuSetting&) = default;

 private:
  std::optional<std::uint16_t> fixed_;
};

enum class TransportProfile : std::uint8_t { Auto, Fast, Compat, Split };
enum class CongestionControl : std::uint8_t { Bbr, Cubic };

// "auto", "fast", "compat", "split".
std::string_view profile_name(TransportProfile p);
// "Auto", "Fast", "Compat", "Split".
std::string_view profile_display_name(TransportProfile p);
// "bbr", "cubic".
std::string_view congestion_name(CongestionControl c);

struct InterfaceConfig {
  std::string name = "qel0";
  OneOrMany address;  // required
  MtuSetting mtu = MtuSetting::automatic();
  std::vector<IpAddr> dns;
  // Secret: the device's private key text. Never log or echo it.
  std::optional<std::string> private_key;
  std::optional<std::filesystem::path> private_key_file;

  friend bool operator==(const InterfaceConfig&, const InterfaceConfig&) = default;
};

struct PeerConfig {
  std::string server_name;  // required
  std::uint16_t server_port = 443;
  std::optional<std::string> endpoint;
  std::optional<std::string> server_public_key;
  std::optional<std::filesystem::path> ca_file;
  std::vector<IpNetwork> allowed_ips;  // required
  std::vector<IpNetwork> excluded_ips;
  std::vector<IpNetwork> blocked_ips;

  friend bool operator==(const PeerConfig&, const PeerConfig&) = default;
};

struct PaddingConfig {
  bool enabled = true;
  std::uint8_t budget_percent = 8;

  friend bool operator==(const PaddingConfig&, const PaddingConfig&) = default;
};

struct TransportConfig {
  TransportProfile profile = TransportProfile::Auto;
  bool quic = true;
  bool tls_tcp = true;
  bool split = true;  // kept, read by nothing
  std::vector<std::string> alpn{"h3"};
  std::uint64_t idle_timeout_ms = 30000;
  CongestionControl congestion = CongestionControl::Bbr;
  PaddingConfig padding;
  std::uint64_t connections = 1;

  // Used for an absent table and for every absent key in one.
  static TransportConfig defaults() { return TransportConfig{}; }

  friend bool operator==(const TransportConfig&, const TransportConfig&) = default;
};

struct HealthSection {
  std::uint64_t probe_interval_ms = 3000;
  std::uint32_t fail_threshold = 3;
  std::uint32_t recover_threshold = 5;
  std::uint64_t cooldown_ms = 15000;  // kept, read by nothing

  friend bool operator==(const HealthSection&, const HealthSection&) = default;
};

struct ObservabilityConfig {
  std::string log_level = "info";
  std::optional<SocketAddr> metrics_listen;

  friend bool operator==(const ObservabilityConfig&, const ObservabilityConfig&) = default;
};

struct ClientConfig {
  InterfaceConfig interface;
  PeerConfig peer;
  TransportConfig transport;
  HealthSection health;
  ObservabilityConfig observability;

  // Keys in file order, the first fault wins, unknown keys and tables
  // refused, absent keys defaulted. A fault is an Error whose root holds a
  // ConfigReadError. Nothing is normalised or checked beyond types.
  static Result<ClientConfig> deserialize(const toml::table& doc);

  friend bool operator==(const ClientConfig&, const ClientConfig&) = default;
};

// Where in the file a reading fault lies (1-based, as the TOML reader counts).
struct SourcePosition {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  friend bool operator==(const SourcePosition&, const SourcePosition&) = default;
};

// Typed root of a reading fault: the message without the position, and the
// position of the offending key or value when known. The error's text is
// the message followed by " at line {} column {}".
struct ConfigReadError {
  std::string message;
  std::optional<SourcePosition> position;
};

}  // namespace qel::client
