// The configuration document's tables, each declared once as its fields;
// toml_fields reads them in file order with the reader's fault texts.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "qel-client/config/client_config.hpp"
#include "qel-client/config/toml_fields.hpp"

namespace qel::client::toml_fields {
namespace {

// The position of a name is the value of its enumerator, because read_enum casts the index
// directly. The list must therefore keep the order of TransportProfile: "compat" stands at index 2
// and gives the enumerator with value 2.
constexpr std::array<std::string_view, 4> kProfileNames{"auto", "fast", "compat", "split"};
// Bound to the order of CongestionControl in the same way, so "cubic" gives the enumerator with
// value 1.
constexpr std::array<std::string_view, 2> kCongestionNames{"bbr", "cubic"};

// Sizes are compared first because this form of std::equal takes no end for b and would read past
// it if b were shorter.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Folds A to Z only and ignores the locale. Bytes of multi-byte UTF-8 characters pass
           // through unchanged and must match exactly.
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Maps a name to an enumerator through its index in names. E must number its values from 0 in the
// order of that array; a fault from read_name is handed on unchanged.
template <class E, std::size_t N>
Result<E> read_enum(const toml::node& n, const std::array<std::string_view, N>& names, std::string_view enum_name) {
  auto index = read_name(n, names, enum_name);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<E>(*index);
}

// The connection count is a machine-sized number to the reader.
constexpr Unsigned<std::uint64_t> kUsize{"usize"};

}  // namespace

// A single network or a list of them; any inner failure gives one text.
template <>
struct Reader<OneOrMany> {
  // The node's type picks the form: a string gives one network, an array gives many. A string that
  // does not parse drops out of the branches and ends at the same final fault as a node of another
  // type.
  static Result<OneOrMany> read(const toml::node& n, bool) {
    if (auto* s = n.as_string()) {
      if (auto net = IpNetwork::parse(s->get())) return OneOrMany::one(*net);
    } else if (auto* a = n.as_array()) {
      std::vector<IpNetwork> list;
      list.reserve(a->size());
      bool ok = true;
      for (const toml::node& item : *a) {
        auto* is = item.as_string();
        // An item that is no string counts the same as a string that is no network, so a list
        // holding the number 5 is refused as a whole.
        auto net = is ? IpNetwork::parse(is->get()) : std::nullopt;
        if (!net) {
          ok = false;
          break;
        }
        list.push_back(*net);
      }
      // An empty array never enters the loop, so it is accepted here as an empty list; whether
      // that is allowed is left to check_client_config.
      if (ok) return OneOrMany::many(std::move(list));
    }
    return fault_at("data did not match any variant of untagged enum OneOrMany", n);
  }
};

template <>
struct Reader<MtuSetting> {
  static Result<MtuSetting> read(const toml::node& n, bool) {
    if (auto* i = n.as_integer()) {
      std::int64_t v = i->get();
      // The range is tested before the cast, since 65536 would wrap to 0 in 16 bits. The narrower
      // limits depend on other fields and are applied by check_client_config.
      if (v >= 0 && v <= 65535) return MtuSetting::fixed(static_cast<std::uint16_t>(v));
    } else if (auto* s = n.as_string()) {
      // "AUTO" and "Auto" are accepted as well. A number in quotes, such as "1400", is a string
      // and gets the fault below, not a fixed MTU.
      if (equals_ascii_nocase(s->get(), "auto")) return MtuSetting::automatic();
      return fault_at(fmt::format("invalid mtu `{}`: expected \"auto\" or a number", s->get()), n);
    }
    return fault_at("data did not match any variant of untagged enum Raw", n);
  }
};

// The name "split" is in the list and so is read without a fault; select_transport_mode is what
// refuses it later, with a text of its own.
template <>
struct Reader<TransportProfile> {
  static Result<TransportProfile> read(const toml::node& n, bool) {
    return read_enum<TransportProfile>(n, kProfileNames, "TransportProfile");
  }
};

template <>
struct Reader<CongestionControl> {
  static Result<CongestionControl> read(const toml::node& n, bool) {
    return read_enum<CongestionControl>(n, kCongestionNames, "CongestionControl");
  }
};

// Neither key field is marked required, because the rule that exactly one is set spans both and is
// checked in check_client_config. Only private_key is marked secret: it carries the key text
// itself, while private_key_file carries a path.
template <>
struct Table<InterfaceConfig> {
  static constexpr std::string_view name = "InterfaceConfig";
  static constexpr auto fields = std::tuple{
      field("name", &InterfaceConfig::name),
      field("address", &InterfaceConfig::address, required),
      field("mtu", &InterfaceConfig::mtu),
      field("dns", &InterfaceConfig::dns),
      field("private_key", &InterfaceConfig::private_key, secret),
      field("private_key_file", &InterfaceConfig::private_key_file),
  };
};

// The endpoint may be left out because parse_peer_endpoint then builds one from server_name and
// server_port. With neither server_public_key nor ca_file, load_server_trust uses the system's
// roots.
template <>
struct Table<PeerConfig> {
  static constexpr std::string_view name = "PeerConfig";
  static constexpr auto fields = std::tuple{
      field("server_name", &PeerConfig::server_name, required),
      field("server_port", &PeerConfig::server_port),
      field("endpoint", &PeerConfig::endpoint),
      field("server_public_key", &PeerConfig::server_public_key),
      field("ca_file", &PeerConfig::ca_file),
      field("allowed_ips", &PeerConfig::allowed_ips, required),
      field("excluded_ips", &PeerConfig::excluded_ips),
      field("blocked_ips", &PeerConfig::blocked_ips),
  };
};

template <>
struct Table<PaddingConfig> {
  static constexpr std::string_view name = "PaddingConfig";
  static constexpr auto fields = std::tuple{
      field("enabled", &PaddingConfig::enabled),
      field("budget_percent", &PaddingConfig::budget_percent),
  };
};

// The range of connections, 1 to 4, is not part of the kUsize reader, so a 9 is read here and
// refused by check_client_config. The same holds for the upper limit on the padding budget.
template <>
struct Table<TransportConfig> {
  static constexpr std::string_view name = "TransportConfig";
  static constexpr auto fields = std::tuple{
      field("profile", &TransportConfig::profile),
      field("quic", &TransportConfig::quic),
      field("tls_tcp", &TransportConfig::tls_tcp),
      field("split", &TransportConfig::split),
      field("alpn", &TransportConfig::alpn),
      field("idle_timeout_ms", &TransportConfig::idle_timeout_ms),
      field("congestion", &TransportConfig::congestion),
      field("padding", &TransportConfig::padding),
      field("connections", &TransportConfig::connections, kUsize),
  };
};

// Zero thresholds and short probe intervals are values the table does not rule out; their lower
// limits are in check_client_config.
template <>
struct Table<HealthSection> {
  static constexpr std::string_view name = "HealthSection";
  static constexpr auto fields = std::tuple{
      field("probe_interval_ms", &HealthSection::probe_interval_ms),
      field("fail_threshold", &HealthSection::fail_threshold),
      field("recover_threshold", &HealthSection::recover_threshold),
      field("cooldown_ms", &HealthSection::cooldown_ms),
  };
};

template <>
struct Table<ObservabilityConfig> {
  static constexpr std::string_view name = "ObservabilityConfig";
  static constexpr auto fields = std::tuple{
      field("log_level", &ObservabilityConfig::log_level),
      field("metrics_listen", &ObservabilityConfig::metrics_listen),
  };
};

template <>
struct Table<ClientConfig> {
  static constexpr std::string_view name = "ClientConfig";
  static constexpr auto fields = std::tuple{
      field("interface", &ClientConfig::interface, required),
      field("peer", &ClientConfig::peer, required),
      field("transport", &ClientConfig::transport),
      field("health", &ClientConfig::health),
      field("observability", &ClientConfig::observability),
  };
};

}  // namespace qel::client::toml_fields

namespace qel::client {

// Stands after the specializations because this call instantiates the reader, and C++ wants an
// explicit specialization declared before the first use that would instantiate it. Rules that span
// several fields are not applied here; parse_client_config runs them next.
Result<ClientConfig> ClientConfig::deserialize(const toml::table& doc) {
  return toml_fields::read_table<ClientConfig>(doc);
}

}  // namespace qel::client
