/*
 * Makes a throwaway CA and a server certificate in memory with GnuTLS, then keeps their PEM and
 * DER forms and a public-key digest for tests. The CA is built first, because the leaf normally
 * takes its issuer, authority key id and signature from it. A shared helper fills the fields both
 * certificates have and leaves them unsigned, so that extensions can still be added before the
 * signature that covers them. GnuTLS failures come back as error results, and owning pointers free
 * the handles on an early return.
 */
#include "test_node/certificates.hpp"

#include <arpa/inet.h>
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "qel-core/text.hpp"

namespace qel::testnode {
namespace {

// GnuTLS handles are pointers to opaque structs, so a unique_ptr over the pointed-to type with
// this deleter can own one.
struct KeyDeleter {
  void operator()(gnutls_x509_privkey_t k) const { gnutls_x509_privkey_deinit(k); }
};
struct CrtDeleter {
  void operator()(gnutls_x509_crt_t c) const { gnutls_x509_crt_deinit(c); }
};
using Key = std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, KeyDeleter>;
using Crt = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CrtDeleter>;

qel::Error tls_error(std::string_view what, int rc) {
  return qel::Error(fmt::format("{}: {}", what, gnutls_strerror(rc)));
}

// Returns from the enclosing function when the call fails, so it fits only functions that return a
// Result. GnuTLS errors are negative; zero and positive values pass.
#define QEL_GNUTLS(call, what)                                     \
  do {                                                             \
    if (int rc_ = (call); rc_ < 0) return std::unexpected(tls_error(what, rc_)); \
  } while (0)

qel::Result<Key> new_key() {
  gnutls_x509_privkey_t raw = nullptr;
  QEL_GNUTLS(gnutls_x509_privkey_init(&raw), "key init");
  // Ownership is taken before generation, so a failed generation still frees the handle.
  Key key(raw);
  // The bits argument carries the curve itself here, which makes this a P-256 key rather than one
  // of a given size.
  QEL_GNUTLS(gnutls_x509_privkey_generate(raw, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
             "key generation");
  return key;
}

// Copies the buffer GnuTLS allocated and frees it, so the same datum can be handed to the next
// export without a leak.
std::string take_string(gnutls_datum_t& d) {
  std::string s(reinterpret_cast<const char*>(d.data), d.size);
  gnutls_free(d.data);
  return s;
}
Bytes take_bytes(gnutls_datum_t& d) {
  Bytes b(d.data, d.data + d.size);
  gnutls_free(d.data);
  return b;
}

// Fields common to both certificates.
qel::Result<Crt> new_certificate(gnutls_x509_privkey_t key, std::string_view common_name, unsigned serial,
                                 std::time_t not_before, std::time_t not_after) {
  gnutls_x509_crt_t raw = nullptr;
  QEL_GNUTLS(gnutls_x509_crt_init(&raw), "certificate init");
  Crt crt(raw);
  // Version 3 is the X.509 version that allows extensions, which both certificates need.
  QEL_GNUTLS(gnutls_x509_crt_set_version(raw, 3), "version");
  // The serial number goes in as big-endian bytes: serial 1 gives 00 01 5a and serial 2 gives 00
  // 02 5a, so the two certificates differ.
  const unsigned char serial_bytes[] = {static_cast<unsigned char>(serial >> 8), static_cast<unsigned char>(serial),
                                        0x5a};
  QEL_GNUTLS(gnutls_x509_crt_set_serial(raw, serial_bytes, sizeof serial_bytes), "serial");
  QEL_GNUTLS(gnutls_x509_crt_set_activation_time(raw, not_before), "activation time");
  QEL_GNUTLS(gnutls_x509_crt_set_expiration_time(raw, not_after), "expiration time");
  QEL_GNUTLS(gnutls_x509_crt_set_dn_by_oid(raw, GNUTLS_OID_X520_COMMON_NAME, 0, common_name.data(),
                                           static_cast<unsigned>(common_name.size())),
             "common name");
  // The key id below is computed from the public key, so the key has to be set first.
  QEL_GNUTLS(gnutls_x509_crt_set_key(raw, key), "public key");
  unsigned char key_id[64];
  size_t key_id_size = sizeof key_id;
  QEL_GNUTLS(gnutls_x509_crt_get_key_id(raw, GNUTLS_KEYID_USE_SHA1, key_id, &key_id_size), "key id");
  QEL_GNUTLS(gnutls_x509_crt_set_subject_key_id(raw, key_id, key_id_size), "subject key id");
  return crt;
}

}  // namespace

qel::Result<TestCertificates> TestCertificates::generate(const CertificateOptions& options) {
  const std::time_t now = std::time(nullptr);
  auto ca_key = new_key();
  if (!ca_key) return std::unexpected(ca_key.error());
  // Validity starts an hour back and runs for seven days. The CA keeps these dates even when an
  // expired leaf is asked for, so that the leaf alone is out of date.
  auto ca = new_certificate(ca_key->get(), "qel test CA", 1, now - 3600, now + 7 * 86400);
  if (!ca) return std::unexpected(ca.error());
  // Path length 0 lets this CA issue leaf certificates but no further CA below it.
  QEL_GNUTLS(gnutls_x509_crt_set_basic_constraints(ca->get(), 1, 0), "CA constraints");
  QEL_GNUTLS(gnutls_x509_crt_set_key_usage(ca->get(), GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN), "CA usage");
  QEL_GNUTLS(gnutls_x509_crt_sign2(ca->get(), ca->get(), ca_key->get(), GNUTLS_DIG_SHA256, 0), "CA signature");

  auto leaf_key = new_key();
  if (!leaf_key) return std::unexpected(leaf_key.error());
  // An expired leaf was valid from two days ago until one day ago, so its dates are still in
  // order.
  const std::time_t not_before = options.expired ? now - 2 * 86400 : now - 3600;
  const std::time_t not_after = options.expired ? now - 86400 : now + 7 * 86400;
  const std::string cn = options.dns_names.empty() ? std::string("qel test node") : options.dns_names.front();
  auto leaf = new_certificate(leaf_key->get(), cn, 2, not_before, not_after);
  if (!leaf) return std::unexpected(leaf.error());
  gnutls_x509_crt_t l = leaf->get();
  // Not a CA; -1 leaves the path length out.
  QEL_GNUTLS(gnutls_x509_crt_set_basic_constraints(l, 0, -1), "leaf constraints");
  QEL_GNUTLS(gnutls_x509_crt_set_key_usage(l, GNUTLS_KEY_DIGITAL_SIGNATURE), "leaf usage");
  QEL_GNUTLS(gnutls_x509_crt_set_key_purpose_oid(l, GNUTLS_KP_TLS_WWW_SERVER, 0), "leaf purpose");
  for (const auto& name : options.dns_names)
    QEL_GNUTLS(gnutls_x509_crt_set_subject_alt_name(l, GNUTLS_SAN_DNSNAME, name.data(),
                                                    static_cast<unsigned>(name.size()), GNUTLS_FSAN_APPEND),
               "DNS name");
  for (const auto& text : options.ip_addresses) {
    unsigned char addr[16];
    unsigned size = 0;
    if (inet_pton(AF_INET, text.c_str(), addr) == 1)
      size = 4;
    else if (inet_pton(AF_INET6, text.c_str(), addr) == 1)
      size = 16;
    else
      return fail(fmt::format("not an IP address: {}", text));
    QEL_GNUTLS(gnutls_x509_crt_set_subject_alt_name(l, GNUTLS_SAN_IPADDRESS, addr, size, GNUTLS_FSAN_APPEND),
               "IP address");
  }
  // Signing comes after the extensions because the signature covers them. A self-signed leaf names
  // itself as issuer and gets no authority key id; the CA is still exported but does not vouch for
  // it.
  if (options.self_signed_leaf) {
    QEL_GNUTLS(gnutls_x509_crt_sign2(l, l, leaf_key->get(), GNUTLS_DIG_SHA256, 0), "leaf signature");
  } else {
    unsigned char ca_id[64];
    size_t ca_id_size = sizeof ca_id;
    QEL_GNUTLS(gnutls_x509_crt_get_subject_key_id(ca->get(), ca_id, &ca_id_size, nullptr), "CA key id");
    QEL_GNUTLS(gnutls_x509_crt_set_authority_key_id(l, ca_id, ca_id_size), "authority key id");
    QEL_GNUTLS(gnutls_x509_crt_sign2(l, ca->get(), ca_key->get(), GNUTLS_DIG_SHA256, 0), "leaf signature");
  }

  TestCertificates out;
  gnutls_datum_t d{};
  QEL_GNUTLS(gnutls_x509_crt_export2(ca->get(), GNUTLS_X509_FMT_PEM, &d), "CA export");
  out.ca_pem_ = take_string(d);
  QEL_GNUTLS(gnutls_x509_crt_export2(ca->get(), GNUTLS_X509_FMT_DER, &d), "CA export");
  out.ca_der_ = take_bytes(d);
  QEL_GNUTLS(gnutls_x509_crt_export2(l, GNUTLS_X509_FMT_PEM, &d), "leaf export");
  out.leaf_pem_ = take_string(d);
  QEL_GNUTLS(gnutls_x509_crt_export2(l, GNUTLS_X509_FMT_DER, &d), "leaf export");
  out.leaf_der_ = take_bytes(d);
  QEL_GNUTLS(gnutls_x509_privkey_export2_pkcs8(leaf_key->get(), GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &d),
             "key export");
  out.leaf_key_pem_ = take_string(d);

  // The pin is over the DER SubjectPublicKeyInfo as the certificate holds it.
  gnutls_pubkey_t pub = nullptr;
  QEL_GNUTLS(gnutls_pubkey_init(&pub), "public key init");
  // Owned from here on, so the error returns below release the public key.
  std::unique_ptr<std::remove_pointer_t<gnutls_pubkey_t>, decltype(&gnutls_pubkey_deinit)> pub_owner(
      pub, &gnutls_pubkey_deinit);
  QEL_GNUTLS(gnutls_pubkey_import_x509(pub, l, 0), "public key import");
  QEL_GNUTLS(gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &d), "public key export");
  Bytes spki = take_bytes(d);
  // SHA-256 writes 32 bytes, exactly the size of the pin array.
  QEL_GNUTLS(gnutls_hash_fast(GNUTLS_DIG_SHA256, spki.data(), spki.size(), out.pin_.data()), "pin digest");
  return out;
}

std::string TestCertificates::leaf_pin_base64() const { return qel::base64_encode(pin_); }

qel::Result<void> TestCertificates::write_to(const std::string& folder) const {
  for (const auto& [name, text] : {std::pair<const char*, const std::string*>{"ca.pem", &ca_pem_},
                                   {"leaf.pem", &leaf_pem_}, {"leaf.key", &leaf_key_pem_}}) {
    const std::string path = folder + "/" + name;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << *text;
    // Closing before the check brings out errors from the final buffered write. The folder must
    // already exist, and a failure leaves the files written before it in place.
    file.close();
    if (!file) return fail(fmt::format("cannot write {}", path));
  }
  return {};
}

}  // namespace qel::testnode
