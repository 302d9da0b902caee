#pragma once
// A connection target in link form: where the node is, the pin its
// certificate must match and the token presented to it. The token is a
// secret: it is never logged and has no text form here.

#include <array>
#include <cstdint>
#include <string>

namespace qel::client {

struct Link {
  std::string host;
  std::uint16_t port = 0;
  std::array<std::uint8_t, 32> pin{};  // SHA-256 of the node's SubjectPublicKeyInfo
  std::string sni;
  std::string token;

  friend bool operator==(const Link&, const Link&) = default;
};

}  // namespace qel::client
