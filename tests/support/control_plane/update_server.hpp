#pragma once
// Publishing an update on the test control plane: the installer and its
// detached signature (standard Base64, signed at test time with the given
// key) scripted at a path, and the SHA-256 the release names.

#include <string>

#include "control_plane/test_control_plane.hpp"
#include "qel-core/identity.hpp"

namespace qel::testcp {

struct PublishedUpdate {
  std::string url;     // the installer's address on the server
  std::string sha256;  // lower-case hex
  std::string signature;
};

std::string sha256_hex(std::string_view bytes);
// The signature of bytes by key, standard padded Base64.
std::string sign_base64(const core::Identity& key, std::string_view bytes);

// GET path gives the installer; GET path + ".sig" its signature.
PublishedUpdate publish_update(TestControlPlane& server, const std::string& path, const std::string& installer,
                               const core::Identity& key);

}  // namespace qel::testcp
