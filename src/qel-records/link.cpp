/*
 * Turns a link text into a Link in one pass: scheme, then address, then query, where the first
 * failing stage decides the LinkError. The functions around it map that code to its display text,
 * its log name and a typed Error, all from fixed strings, so a refusal carries nothing of the link
 * itself.
 */
#include "qel-records/link.hpp"

#include <algorithm>
#include <optional>

#include "qel-core/base64.hpp"
#include "qel-core/decimal.hpp"
#include "qel-core/text.hpp"

namespace qel::records {

std::string_view link_error_text(LinkError e) {
  switch (e) {
    case LinkError::Scheme: return "a link starts with qel://";
    case LinkError::Address: return "the link has no valid host:port";
    case LinkError::Pin: return "the link has no valid `pin`";
    case LinkError::Token: return "the link has no `token`";
  }
  return "the link is not valid";
}

std::string_view debug_name(LinkError e) {
  switch (e) {
    case LinkError::Scheme: return "Scheme";
    case LinkError::Address: return "Address";
    case LinkError::Pin: return "Pin";
    case LinkError::Token: return "Token";
  }
  return "LinkError";
}

Error link_error(LinkError e) { return Error::typed(e, std::string(link_error_text(e))); }

std::string default_server_name() { return "node.qel.internal"; }

// The reference points into the link, so it must not outlive it. A parsed link has its sni filled
// in, so the host is used only for links built another way, such as by node_link from a node with
// an empty sni.
const std::string& server_name(const Link& link) { return link.sni.empty() ? link.host : link.sni; }

namespace {

// Decimal 1..65535 with an optional leading "+".
std::optional<std::uint16_t> parse_port(std::string_view text) {
  const auto v = parse_decimal(text, 65535, {.plus_sign = true});
  if (!v || *v == 0) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

}  // namespace

std::expected<Link, LinkError> Link::parse(std::string_view text) {
  text = trim_ascii(text);
  constexpr std::string_view scheme = "qel://";
  if (!text.starts_with(scheme)) return std::unexpected(LinkError::Scheme);
  text.remove_prefix(scheme.size());

  const auto q = text.find('?');
  std::string_view authority = text.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view{} : text.substr(q + 1);
  while (authority.ends_with('/')) authority.remove_suffix(1);

  // The last colon starts the port, which leaves the colons of a bracketed IPv6 address in the
  // host.
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(LinkError::Address);
  std::string_view host;
  if (authority.starts_with('[')) {
    // For "[::1]:443" the colon is at 5, so three characters from position 1 give "::1". The check
    // for at least 2 keeps the length from wrapping below zero.
    if (colon < 2 || authority[colon - 1] != ']') return std::unexpected(LinkError::Address);
    host = authority.substr(1, colon - 2);
  } else {
    host = authority.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::unexpected(LinkError::Address);
  }
  const auto port = parse_port(authority.substr(colon + 1));
  if (host.empty() || !port) return std::unexpected(LinkError::Address);

  Link link;
  link.host = std::string(host);
  link.port = *port;
  // Unset while no pin was seen, otherwise the verdict on the latest one: a bad pin after a good
  // one refuses the link.
  std::optional<bool> pin_valid;
  std::size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    const auto end = std::min(query.find('&', start), query.size());
    const std::string_view piece = query.substr(start, end - start);
    start = end + 1;
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos) {
      const std::string_view key = piece.substr(0, eq);
      // Values are taken as written, without percent decoding. An empty sni or token is passed
      // over and leaves an earlier one standing.
      const std::string_view value = piece.substr(eq + 1);
      if (key == "pin") {
        const auto bytes = base64url_decode(value);
        // The length is settled before the copy because the pin array has a fixed size.
        pin_valid = bytes && bytes->size() == link.pin.size();
        if (*pin_valid) std::copy(bytes->begin(), bytes->end(), link.pin.begin());
      } else if (key == "sni" && !value.empty()) {
        link.sni = std::string(value);
      } else if (key == "token" && !value.empty()) {
        link.token = std::string(value);
      }
    }
    if (end == query.size()) break;
  }
  if (!pin_valid.value_or(false)) return std::unexpected(LinkError::Pin);
  if (link.token.empty()) return std::unexpected(LinkError::Token);
  if (link.sni.empty()) link.sni = default_server_name();
  return link;
}

}  // namespace qel::records
