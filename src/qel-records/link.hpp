#pragma once
// A connection target in link form: where the node is, the pin its
// certificate must match and the token presented to it. The token is a
// secret: it is never logged and has no text form here.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "qel-core/error.hpp"

namespace qel::records {

// Why a link text was refused; checked in this order.
enum class LinkError : std::uint8_t { Scheme, Address, Pin, Token };

// "a link starts with qel://", ...
std::string_view link_error_text(LinkError e);
// Scheme, Address, Pin or Token, as logs show it.
std::string_view debug_name(LinkError e);
// An error whose typed root is the LinkError, shown with its text.
Error link_error(LinkError e);

struct Link {
  std::string host;  // an IPv6 address without its brackets
  std::uint16_t port = 0;
  std::array<std::uint8_t, 32> pin{};  // SHA-256 of the node's SubjectPublicKeyInfo
  std::string sni;
  std::string token;

  // "qel://host:port?pin=...&token=...[&sni=...]"; pure, never throws.
  static std::expected<Link, LinkError> parse(std::string_view text);

  friend bool operator==(const Link&, const Link&) = default;
};

// The server name presented when a link names none.
std::string default_server_name();

// The TLS server name presented to the link's node, by the enrollment and
// the session alike (the node's key in the fast-authentication memory
// too): its sni, else its host.
const std::string& server_name(const Link& link);

}  // namespace qel::records
