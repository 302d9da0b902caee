/*
 * Hashes and signs an installer's bytes, then scripts two GET answers on the test server, one for
 * the installer and one for its signature, and returns the matching URL, digest and signature.
 */
#include "control_plane/update_server.hpp"

#include <array>
#include <span>

#include <fmt/format.h>
#include <gnutls/crypto.h>

#include "qel-core/base64.hpp"

namespace qel::testcp {

std::string sha256_hex(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes.data(), bytes.size(), digest.data());
  std::string out;
  // Two digits per byte keep leading zeros: 5 becomes "05", so the text has 64 characters.
  for (auto b : digest) out += fmt::format("{:02x}", b);
  return out;
}

std::string sign_base64(const core::Identity& key, std::string_view bytes) {
  const auto sig = key.sign(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return base64_encode(sig);
}

PublishedUpdate publish_update(TestControlPlane& server, const std::string& path, const std::string& installer,
                               const core::Identity& key) {
  PublishedUpdate out{server.address() + path, sha256_hex(installer), sign_base64(key, installer)};
  Reply file;
  file.body = installer;
  file.headers.emplace_back("content-type", "application/octet-stream");
  server.script("GET", path, file);
  // The served signature ends in a newline; the returned one does not.
  server.script("GET", path + ".sig", Reply{200, {}, out.signature + "\n"});
  return out;
}

}  // namespace qel::testcp
