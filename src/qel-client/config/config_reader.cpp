// Reading the configuration document. toml++ keeps tables as maps ordered by
// key, so every table's keys are first put back into file order by their
// source position; that is what makes "the first fault wins" hold.

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "qel-client/config/client_config.hpp"

namespace qel::client {
namespace {

using Pos = std::optional<SourcePosition>;
using Void = Result<void>;

Pos position_of(const toml::source_region& r) {
  if (r.begin.line == 0) return std::nullopt;
  return SourcePosition{static_cast<std::uint32_t>(r.begin.line), static_cast<std::uint32_t>(r.begin.column)};
}

Error read_fault(std::string message, Pos pos) {
  std::string text = message;
  if (pos) text += fmt::format(" at line {} column {}", pos->line, pos->column);
  return Error::typed(ConfigReadError{std::move(message), pos}, std::move(text));
}

std::unexpected<Error> fault_at(std::string message, const toml::node& n) {
  return std::unexpected(read_fault(std::move(message), position_of(n.source())));
}

std::string quoted_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", u);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string float_text(double d) {
  std::string t = fmt::format("{}", d);
  if (t.find_first_of(".eEna") == std::string::npos) t += ".0";
  return t;
}

// The reader's description of a value. For a secret key the value itself is
// left out, only its kind is named.
std::string describe(const toml::node& n, bool secret = false) {
  switch (n.type()) {
    case toml::node_type::string:
      return secret ? "string" : "string " + quoted_string(n.as_string()->get());
    case toml::node_type::integer:
      return secret ? "integer" : fmt::format("integer `{}`", n.as_integer()->get());
    case toml::node_type::floating_point:
      return secret ? "floating point" : fmt::format("floating point `{}`", float_text(n.as_floating_point()->get()));
    case toml::node_type::boolean:
      return secret ? "boolean" : fmt::format("boolean `{}`", n.as_boolean()->get());
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    default: return "datetime";
  }
}

std::unexpected<Error> wrong_type(const toml::node& n, std::string_view expected, bool secret = false) {
  return fault_at(fmt::format("invalid type: {}, expected {}", describe(n, secret), expected), n);
}

// "`a` or `b`" for two names, "one of `a`, `b`, ..." for more.
std::string expected_names(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

struct Entry {
  const toml::key* key;
  const toml::node* value;
};

std::vector<Entry> in_file_order(const toml::table& t) {
  std::vector<Entry> entries;
  entries.reserve(t.size());
  for (auto&& [k, v] : t) entries.push_back({&k, &v});
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    const auto& pa = a.key->source().begin;
    const auto& pb = b.key->source().begin;
    if (pa.line != pb.line) return pa.line < pb.line;
    if (pa.column != pb.column) return pa.column < pb.column;
    return a.key->str() < b.key->str();
  });
  return entries;
}

// Walks a table's keys in file order; an unknown key fails at once. The
// handler gets the index of the known key and its value.
template <class Handler>
Void read_keys(const toml::table& t, std::span<const std::string_view> known, Handler&& handle) {
  for (const Entry& e : in_file_order(t)) {
    std::string_view name = e.key->str();
    auto it = std::find(known.begin(), known.end(), name);
    if (it == known.end()) {
      return std::unexpected(read_fault(fmt::format("unknown field `{}`, expected {}", name, expected_names(known)),
                                        position_of(e.key->source())));
    }
    if (auto r = handle(static_cast<std::size_t>(it - known.begin()), *e.value); !r) return r;
  }
  return {};
}

std::unexpected<Error> missing(std::string_view field, const toml::node& table) {
  return fault_at(fmt::format("missing field `{}`", field), table);
}

Result<const toml::table*> as_struct(const toml::node& n, std::string_view struct_name) {
  if (auto* t = n.as_table()) return t;
  return wrong_type(n, fmt::format("struct {}", struct_name));
}

Result<std::string> read_string(const toml::node& n, bool secret = false) {
  if (auto* s = n.as_string()) return s->get();
  return wrong_type(n, "a string", secret);
}

Result<std::filesystem::path> read_path(const toml::node& n) {
  if (auto* s = n.as_string()) return std::filesystem::path(s->get());
  return wrong_type(n, "path string");
}

Result<bool> read_bool(const toml::node& n) {
  if (auto* b = n.as_boolean()) return b->get();
  return wrong_type(n, "a boolean");
}

template <class T>
Result<T> read_uint(const toml::node& n, std::string_view type_name) {
  auto* i = n.as_integer();
  if (!i) return wrong_type(n, type_name);
  std::int64_t v = i->get();
  if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max())
    return fault_at(fmt::format("invalid value: integer `{}`, expected {}", v, type_name), n);
  return static_cast<T>(v);
}

template <class T, class Item>
Result<std::vector<T>> read_list(const toml::node& n, Item&& read_item) {
  auto* a = n.as_array();
  if (!a) return wrong_type(n, "a sequence");
  std::vector<T> out;
  out.reserve(a->size());
  for (const toml::node& item : *a) {
    auto r = read_item(item);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

Result<IpNetwork> read_network(const toml::node& n) {
  auto* s = n.as_string();
  if (!s) return wrong_type(n, "IP network");
  if (auto net = IpNetwork::parse(s->get())) return *net;
  return fault_at("invalid IP address syntax", n);
}

Result<std::vector<IpNetwork>> read_networks(const toml::node& n) { return read_list<IpNetwork>(n, read_network); }

Result<IpAddr> read_address(const toml::node& n) {
  auto* s = n.as_string();
  if (!s) return wrong_type(n, "IP address");
  if (auto a = IpAddr::parse(s->get())) return *a;
  return fault_at("invalid IP address syntax", n);
}

Result<SocketAddr> read_socket_address(const toml::node& n) {
  auto* s = n.as_string();
  if (!s) return wrong_type(n, "socket address");
  if (auto a = SocketAddr::parse(s->get())) return *a;
  return fault_at("invalid socket address syntax", n);
}

// A single network or a list of them; any inner failure gives one text.
Result<OneOrMany> read_one_or_many(const toml::node& n) {
  if (auto* s = n.as_string()) {
    if (auto net = IpNetwork::parse(s->get())) return OneOrMany::one(*net);
  } else if (auto* a = n.as_array()) {
    std::vector<IpNetwork> list;
    list.reserve(a->size());
    bool ok = true;
    for (const toml::node& item : *a) {
      auto* is = item.as_string();
      auto net = is ? IpNetwork::parse(is->get()) : std::nullopt;
      if (!net) {
        ok = false;
        break;
      }
      list.push_back(*net);
    }
    if (ok) return OneOrMany::many(std::move(list));
  }
  return fault_at("data did not match any variant of untagged enum OneOrMany", n);
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

Result<MtuSetting> read_mtu(const toml::node& n) {
  if (auto* i = n.as_integer()) {
    std::int64_t v = i->get();
    if (v >= 0 && v <= 65535) return MtuSetting::fixed(static_cast<std::uint16_t>(v));
  } else if (auto* s = n.as_string()) {
    if (equals_ascii_nocase(s->get(), "auto")) return MtuSetting::automatic();
    return fault_at(fmt::format("invalid mtu `{}`: expected \"auto\" or a number", s->get()), n);
  }
  return fault_at("data did not match any variant of untagged enum Raw", n);
}

template <class E, std::size_t N>
Result<E> read_variant(const toml::node& n, const std::array<std::string_view, N>& names, std::string_view enum_name) {
  auto* s = n.as_string();
  if (!s) return wrong_type(n, fmt::format("enum {}", enum_name));
  for (std::size_t i = 0; i < N; ++i)
    if (s->get() == names[i]) return static_cast<E>(i);
  return fault_at(fmt::format("unknown variant `{}`, expected {}", s->get(), expected_names(names)), n);
}

// Assigns a successful read to the field, or passes the fault on.
template <class T, class R>
Void set(T& field, R&& r) {
  if (!r) return std::unexpected(std::move(r.error()));
  field = std::move(*r);
  return {};
}

constexpr std::array<std::string_view, 6> kInterfaceKeys{"name", "address", "mtu", "dns", "private_key",
                                                         "private_key_file"};
constexpr std::array<std::string_view, 8> kPeerKeys{"server_name",       "server_port", "endpoint",
                                                    "server_public_key", "ca_file",     "allowed_ips",
                                                    "excluded_ips",      "blocked_ips"};
constexpr std::array<std::string_view, 9> kTransportKeys{"profile",         "quic",       "tls_tcp",
                                                         "split",           "alpn",       "idle_timeout_ms",
                                                         "congestion",      "padding",    "connections"};
constexpr std::array<std::string_view, 2> kPaddingKeys{"enabled", "budget_percent"};
constexpr std::array<std::string_view, 4> kHealthKeys{"probe_interval_ms", "fail_threshold", "recover_threshold",
                                                      "cooldown_ms"};
constexpr std::array<std::string_view, 2> kObservabilityKeys{"log_level", "metrics_listen"};
constexpr std::array<std::string_view, 5> kTopKeys{"interface", "peer", "transport", "health", "observability"};
constexpr std::array<std::string_view, 4> kProfileNames{"auto", "fast", "compat", "split"};
constexpr std::array<std::string_view, 2> kCongestionNames{"bbr", "cubic"};

Result<InterfaceConfig> read_interface(const toml::node& n) {
  auto t = as_struct(n, "InterfaceConfig");
  if (!t) return std::unexpected(std::move(t.error()));
  InterfaceConfig c;
  bool have_address = false;
  auto r = read_keys(**t, kInterfaceKeys, [&](std::size_t key, const toml::node& v) -> Void {
    switch (key) {
      case 0: return set(c.name, read_string(v));
      case 1: have_address = true; return set(c.address, read_one_or_many(v));
      case 2: return set(c.mtu, read_mtu(v));
      case 3: return set(c.dns, read_list<IpAddr>(v, read_address));
      case 4: return set(c.private_key, read_string(v, /*secret=*/true));
      default: return set(c.private_key_file, read_path(v));
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  if (!have_address) return missing("address", n);
  return c;
}

Result<PeerConfig> read_peer(const toml::node& n) {
  auto t = as_struct(n, "PeerConfig");
  if (!t) return std::unexpected(std::move(t.error()));
  PeerConfig c;
  bool have_name = false, have_allowed = false;
  auto r = read_keys(**t, kPeerKeys, [&](std::size_t key, const toml::node& v) -> Void {
    switch (key) {
      case 0: have_name = true; return set(c.server_name, read_string(v));
      case 1: return set(c.server_port, read_uint<std::uint16_t>(v, "u16"));
      case 2: return set(c.endpoint, read_string(v));
      case 3: return set(c.server_public_key, read_string(v));
      case 4: return set(c.ca_file, read_path(v));
      case 5: have_allowed = true; return set(c.allowed_ips, read_networks(v));
      case 6: return set(c.excluded_ips, read_networks(v));
      default: return set(c.blocked_ips, read_networks(v));
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  if (!have_name) return missing("server_name", n);
  if (!have_allowed) return missing("allowed_ips", n);
  return c;
}

Result<PaddingConfig> read_padding(const toml::node& n) {
  auto t = as_struct(n, "PaddingConfig");
  if (!t) return std::unexpected(std::move(t.error()));
  PaddingConfig c;
  auto r = read_keys(**t, kPaddingKeys, [&](std::size_t key, const toml::node& v) -> Void {
    if (key == 0) return set(c.enabled, read_bool(v));
    return set(c.budget_percent, read_uint<std::uint8_t>(v, "u8"));
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return c;
}

Result<TransportConfig> read_transport(const toml::node& n) {
  auto t = as_struct(n, "TransportConfig");
  if (!t) return std::unexpected(std::move(t.error()));
  TransportConfig c = TransportConfig::defaults();
  auto r = read_keys(**t, kTransportKeys, [&](std::size_t key, const toml::node& v) -> Void {
    switch (key) {
      case 0: return set(c.profile, read_variant<TransportProfile>(v, kProfileNames, "TransportProfile"));
      case 1: return set(c.quic, read_bool(v));
      case 2: return set(c.tls_tcp, read_bool(v));
      case 3: return set(c.split, read_bool(v));
      case 4: return set(c.alpn, read_list<std::string>(v, [](const toml::node& i) { return read_string(i); }));
      case 5: return set(c.idle_timeout_ms, read_uint<std::uint64_t>(v, "u64"));
      case 6: return set(c.congestion, read_variant<CongestionControl>(v, kCongestionNames, "CongestionControl"));
      case 7: return set(c.padding, read_padding(v));
      default: return set(c.connections, read_uint<std::uint64_t>(v, "usize"));
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return c;
}

Result<HealthSection> read_health(const toml::node& n) {
  auto t = as_struct(n, "HealthSection");
  if (!t) return std::unexpected(std::move(t.error()));
  HealthSection c;
  auto r = read_keys(**t, kHealthKeys, [&](std::size_t key, const toml::node& v) -> Void {
    switch (key) {
      case 0: return set(c.probe_interval_ms, read_uint<std::uint64_t>(v, "u64"));
      case 1: return set(c.fail_threshold, read_uint<std::uint32_t>(v, "u32"));
      case 2: return set(c.recover_threshold, read_uint<std::uint32_t>(v, "u32"));
      default: return set(c.cooldown_ms, read_uint<std::uint64_t>(v, "u64"));
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return c;
}

Result<ObservabilityConfig> read_observability(const toml::node& n) {
  auto t = as_struct(n, "ObservabilityConfig");
  if (!t) return std::unexpected(std::move(t.error()));
  ObservabilityConfig c;
  auto r = read_keys(**t, kObservabilityKeys, [&](std::size_t key, const toml::node& v) -> Void {
    if (key == 0) return set(c.log_level, read_string(v));
    return set(c.metrics_listen, read_socket_address(v));
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return c;
}

}  // namespace

Result<ClientConfig> ClientConfig::deserialize(const toml::table& doc) {
  ClientConfig c;
  bool have_interface = false, have_peer = false;
  auto r = read_keys(doc, kTopKeys, [&](std::size_t key, const toml::node& v) -> Void {
    switch (key) {
      case 0: have_interface = true; return set(c.interface, read_interface(v));
      case 1: have_peer = true; return set(c.peer, read_peer(v));
      case 2: return set(c.transport, read_transport(v));
      case 3: return set(c.health, read_health(v));
      default: return set(c.observability, read_observability(v));
    }
  });
  if (!r) return std::unexpected(std::move(r.error()));
  if (!have_interface) return missing("interface", doc);
  if (!have_peer) return missing("peer", doc);
  return c;
}

}  // namespace qel::client
