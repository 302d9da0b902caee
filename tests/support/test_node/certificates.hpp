#pragma once
// Certificates for the test node, made fresh at test time: a self-signed CA
// and a leaf for "localhost", 127.0.0.1 and ::1 signed by it. Nothing is
// read from or written to disk unless asked.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "qel-core/bytes.hpp"
#include "qel-core/error.hpp"

namespace qel::testnode {

struct CertificateOptions {
  std::vector<std::string> dns_names{"localhost"};
  std::vector<std::string> ip_addresses{"127.0.0.1", "::1"};
  // Leaf validity ended yesterday (for trust-failure tests).
  bool expired = false;
  // Leaf signs itself instead of being issued by the CA (pin-only tests).
  bool self_signed_leaf = false;
};

class TestCertificates {
 public:
  static qel::Result<TestCertificates> generate(const CertificateOptions& options = {});

  // The CA certificate (anchor for trust::Certificates).
  const std::string& ca_pem() const { return ca_pem_; }
  const Bytes& ca_der() const { return ca_der_; }
  // The leaf certificate the node presents.
  const std::string& leaf_pem() const { return leaf_pem_; }
  const Bytes& leaf_der() const { return leaf_der_; }
  // The leaf's private key, PKCS#8 PEM.
  const std::string& leaf_key_pem() const { return leaf_key_pem_; }
  // SHA-256 of the leaf's DER SubjectPublicKeyInfo (trust::Pinned).
  const std::array<std::uint8_t, 32>& leaf_spki_sha256() const { return pin_; }
  // The same pin in standard padded Base64 (peer.server_public_key).
  std::string leaf_pin_base64() const;

  // Writes "ca.pem" (and "leaf.pem", "leaf.key") into the folder.
  qel::Result<void> write_to(const std::string& folder) const;

 private:
  std::string ca_pem_;
  Bytes ca_der_;
  std::string leaf_pem_;
  Bytes leaf_der_;
  std::string leaf_key_pem_;
  std::array<std::uint8_t, 32> pin_{};
};

}  // namespace qel::testnode
