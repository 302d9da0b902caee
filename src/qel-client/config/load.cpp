// Loading, parsing and checking the configuration file.

#include "qel-client/config/load.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "qel-client/config/file_read.hpp"
#include "qel-core/decimal.hpp"
#include "qel-core/base64.hpp"
#include "qel-core/utf8.hpp"
#include "qel-observe/log.hpp"
#include "qel-observe/targets.hpp"

namespace qel::client {
namespace {

// A configuration far larger than any real one is refused rather than read.
constexpr std::size_t kMaxConfigBytes = 4 * 1024 * 1024;
constexpr std::uint16_t kMaxMtu = 2048;
constexpr std::uint8_t kMaxPaddingBudget = 50;

constexpr std::string_view kEndpointForm = "peer.endpoint must be host:port, with IPv6 addresses written as [addr]:port";

// The characters of a bare TOML key, used to tell a whole key from a part of a longer one.
bool is_ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Whether a TOML syntax error on this 1-based line may lie inside the value
// of an inline private key: the line assigns one, or a multi-line string
// opened by such an assignment is still open there. The reader's
// description quotes characters of the text, so it is not shown then.
bool line_may_hold_private_key(std::string_view text, std::size_t error_line) {
  constexpr std::string_view key = "private_key";
  std::size_t pos = 0;
  // Visits every occurrence in the text, including those in comments or strings. A false match
  // there only withholds a description, while a missed one could show key text.
  while ((pos = text.find(key, pos)) != std::string_view::npos) {
    std::size_t end = pos + key.size();
    // In private_key_file the match is followed by '_', so it is skipped. A quoted "private_key"
    // still counts, since a quote is no identifier character.
    bool whole_word = (pos == 0 || !is_ident_char(text[pos - 1])) && (end >= text.size() || !is_ident_char(text[end]));
    if (!whole_word) {
      pos = end;
      continue;
    }
    std::size_t first_line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + pos, '\n'));
    std::size_t line_end = text.find('\n', end);
    // Only the remainder of this line is searched for an opening delimiter, so a multi-line string
    // opened further down is not taken for this key's value.
    std::string_view rest = text.substr(end, line_end == std::string_view::npos ? std::string_view::npos : line_end - end);
    std::size_t last_line = first_line;
    // A multi-line string value runs until its closing delimiter.
    for (std::string_view delim : {std::string_view("\"\"\""), std::string_view("'''")}) {
      std::size_t open = rest.find(delim);
      if (open == std::string_view::npos) continue;
      std::size_t from = end + open + delim.size();
      std::size_t close = text.find(delim, from);
      // A string that is never closed runs to the end of the text, so an error reported on any
      // later line counts as inside it.
      std::size_t stop = close == std::string_view::npos ? text.size() : close;
      last_line = first_line + static_cast<std::size_t>(std::count(text.begin() + end, text.begin() + stop, '\n'));
    }
    if (error_line >= first_line && error_line <= last_line) return true;
    pos = end;
  }
  return false;
}

// The message goes out twice: bare in ConfigReadError beside the position, and with the position
// appended as the shown text. Line and column are kept even when the description is withheld, as
// they quote nothing.
Error syntax_fault(std::string_view text, const toml::parse_error& e) {
  const auto& at = e.source().begin;
  std::optional<SourcePosition> pos;
  if (at.line > 0) pos = SourcePosition{static_cast<std::uint32_t>(at.line), static_cast<std::uint32_t>(at.column)};
  std::string message = pos && line_may_hold_private_key(text, at.line)
                            ? std::string("invalid TOML on a line that holds a private key")
                            : std::string(e.description());
  std::string shown = message;
  if (pos) shown += fmt::format(" at line {} column {}", pos->line, pos->column);
  return Error::typed(ConfigReadError{std::move(message), pos}, std::move(shown));
}

// Only tests the port and drops the number. A leading plus sign is allowed, so "+443" passes, and
// the endpoint text keeps it.
bool is_decimal_port(std::string_view port) { return parse_decimal(port, 65535, {.plus_sign = true}).has_value(); }

}  // namespace

// Failures up to the UTF-8 check carry the context "reading", those of parsing and checking carry
// "in".
Result<ClientConfig> load_client_config(const std::filesystem::path& path) {
  auto file = read_file_limited(path, kMaxConfigBytes);
  if (!file) return std::unexpected(std::move(file.error()).context(fmt::format("reading {}", path.string())));
  if (!utf8_valid(file->bytes))
    return fail(Error("the file is not valid UTF-8").context(fmt::format("reading {}", path.string())));
  auto config = parse_client_config(file->bytes);
  if (!config) return std::unexpected(std::move(config.error()).context(fmt::format("in {}", path.string())));
  // The file's mode matters here only if the key is written inline. With private_key_file the
  // secret lies elsewhere, and load_private_key looks at that file's mode. Loading goes on after
  // the warning.
  if (config->interface.private_key && file->shared_with_others)
    observe::log_warn(observe::kConfigTarget,
                      "the configuration file {} holds the private key and other users can read it; "
                      "restrict it to its owner (chmod 600)",
                      path.string());
  return config;
}

// The parser reports syntax errors by throwing; they are caught here and become an ordinary error
// Result. The checks run last because they need the fully read configuration.
Result<ClientConfig> parse_client_config(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return std::unexpected(syntax_fault(text, e));
  }
  auto config = ClientConfig::deserialize(doc);
  if (!config) return config;
  if (auto ok = check_client_config(*config); !ok) return std::unexpected(std::move(ok.error()));
  return config;
}

// A single IPv6 entry in either list is enough for 1280, the smallest MTU that IPv6 permits on a
// link. The allowed and excluded networks have no influence.
std::uint16_t minimum_mtu(const ClientConfig& config) {
  for (const auto& n : config.interface.address.networks())
    if (n.is_v6()) return 1280;
  for (const auto& n : config.peer.blocked_ips)
    if (n.is_v6()) return 1280;
  return 576;
}

// The profile says which transports are wanted and the switches which are available; the result is
// what both leave.
Result<transport::TransportMode> select_transport_mode(const TransportConfig& t) {
  using transport::TransportMode;
  auto none_left = [&] {
    return fail(fmt::format("transport.profile `{}` leaves no transport: enable transport.quic or transport.tls_tcp",
                            profile_display_name(t.profile)));
  };
  switch (t.profile) {
    case TransportProfile::Auto:
      // With both switches on the choice stays open; with one off, auto narrows to the other
      // transport.
      if (t.quic && t.tls_tcp) return TransportMode::Auto;
      if (t.quic) return TransportMode::Udp;
      if (t.tls_tcp) return TransportMode::Tcp;
      return none_left();
    case TransportProfile::Fast:
      // The tls_tcp switch is not consulted: fast with quic off fails even when tls_tcp is on.
      // Compat mirrors this and ignores quic.
      if (t.quic) return TransportMode::Udp;
      return none_left();
    case TransportProfile::Compat:
      if (t.tls_tcp) return TransportMode::Tcp;
      return none_left();
    case TransportProfile::Split: break;
  }
  return fail("transport.profile `split` is not implemented yet; use \"auto\", \"fast\" or \"compat\"");
}

Result<void> check_client_config(const ClientConfig& c) {
  const auto& in = c.interface;
  const auto& peer = c.peer;
  const auto& tr = c.transport;
  const auto& health = c.health;

  if (in.address.empty()) return fail("interface.address must not be empty");
  // Bounds apply only when value() yields a number. With an IPv6 interface address the floor is
  // 1280, so 1279 fails while 1280 and 2048 pass.
  if (auto mtu = in.mtu.value()) {
    std::uint16_t floor = minimum_mtu(c);
    if (*mtu > kMaxMtu || *mtu < floor) return fail(fmt::format("interface.mtu must be within {}..={}", floor, kMaxMtu));
  }
  // Equal answers mean both are set or neither is, so one comparison covers both mistakes.
  if (in.private_key.has_value() == in.private_key_file.has_value())
    return fail("set exactly one of interface.private_key and interface.private_key_file");
  if (peer.server_name.empty()) return fail("peer.server_name must not be empty");
  if (peer.allowed_ips.empty()) return fail("peer.allowed_ips must not be empty");
  if (peer.server_public_key && peer.ca_file)
    return fail("peer.server_public_key and peer.ca_file are mutually exclusive");
  if (peer.server_public_key) {
    // The decoded pin is dropped; decoding it now makes a malformed key fail at load time.
    // load_server_trust decodes it again for use.
    if (auto pin = parse_server_public_key(*peer.server_public_key); !pin) return std::unexpected(std::move(pin.error()));
  }
  // Runs after the server_name check, so the fallback built from name and port has a host part.
  if (auto endpoint = parse_peer_endpoint(c); !endpoint) return std::unexpected(std::move(endpoint.error()));
  if (tr.padding.budget_percent > kMaxPaddingBudget)
    return fail(fmt::format("transport.padding.budget_percent must be at most {}", kMaxPaddingBudget));
  if (tr.alpn.empty()) return fail("transport.alpn must not be empty");
  if (tr.connections < 1 || tr.connections > 4) return fail("transport.connections must be between 1 and 4");
  if (health.probe_interval_ms < 100) return fail("health.probe_interval_ms must be at least 100");
  if (health.fail_threshold == 0) return fail("health.fail_threshold must be positive");
  if (health.recover_threshold == 0) return fail("health.recover_threshold must be positive");
  // The mode itself is discarded; the call makes a profile without a usable transport fail while
  // loading.
  if (auto mode = select_transport_mode(tr); !mode) return std::unexpected(std::move(mode.error()));
  return {};
}

Result<std::string> parse_peer_endpoint(const ClientConfig& c) {
  if (!c.peer.endpoint) return fmt::format("{}:{}", c.peer.server_name, c.peer.server_port);
  std::string_view text = *c.peer.endpoint;
  // Tried first so that a bracketed IPv6 address with a port is accepted; the host test below
  // would refuse it for its colons.
  if (SocketAddr::parse(text)) return std::string(text);
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail(std::string(kEndpointForm));
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  // The split is at the last colon, so "a:b:443" leaves the host "a:b" and is refused, while
  // "node:443" passes. The name is not resolved here.
  if (host.empty() || host.find(':') != std::string_view::npos || !is_decimal_port(port))
    return fail(std::string(kEndpointForm));
  return std::string(text);
}

Result<std::array<std::uint8_t, 32>> parse_server_public_key(std::string_view text) {
  // Surrounding whitespace is trimmed first, so a pin pasted with a trailing newline still
  // decodes.
  auto bytes = base64_decode(trim_unicode(text));
  if (!bytes)
    return fail(Error("expected standard Base64 with \"=\" padding").context("peer.server_public_key is not valid base64"));
  // Must come before the copy, which would write past the 32-byte array if the text decoded to
  // more.
  if (bytes->size() != 32) return fail(fmt::format("peer.server_public_key must be {} bytes", 32));
  std::array<std::uint8_t, 32> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace qel::client
