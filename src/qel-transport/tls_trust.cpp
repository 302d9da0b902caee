/*
 * Turns a trust choice and a list of TLS versions into GnuTLS credentials and priorities, applies
 * them to sessions, and judges a node by its pinned key. make builds the configuration and apply
 * then prepares each session before its handshake. For a pinned key, make also stores the pin in a
 * process-wide map under the credentials handle; during the handshake the verify function gets
 * that handle from the session, looks up the pin and compares it with the hash of the peer's
 * public key. One mutex guards the map, and the destructor takes the entry out again.
 */
#include "qel-transport/tls_trust.hpp"

#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include "qel-core/base64.hpp"
#include "qel-core/ip.hpp"
#include "qel-core/protocol_constants.hpp"
#include "qel-observe/log.hpp"

namespace qel::transport {
namespace {

// Pins by credentials: a GnuTLS verify function gets only the session, and
// the session's user pointer belongs to whoever drives it (ngtcp2 uses it).
std::mutex g_pins_mu;
// The function-local static is built on first use, which C++ makes thread-safe; finding, adding
// and erasing entries is not, so callers hold g_pins_mu.
std::map<gnutls_certificate_credentials_t, std::array<std::uint8_t, 32>>& pins() {
  static std::map<gnutls_certificate_credentials_t, std::array<std::uint8_t, 32>> map;
  return map;
}

// GnuTLS calls this during the handshake, and a result other than 0 aborts it. Credentials without
// a pin entry are refused, so a lookup that finds nothing cannot pass as a match.
int pinned_verify_function(gnutls_session_t session) {
  void* cred = nullptr;
  if (gnutls_credentials_get(session, GNUTLS_CRD_CERTIFICATE, &cred) < 0 || !cred) return GNUTLS_E_CERTIFICATE_ERROR;
  // Copied out under the lock, so that parsing and hashing the certificate do not hold up other
  // handshakes.
  std::array<std::uint8_t, 32> pin;
  {
    std::lock_guard lock(g_pins_mu);
    auto it = pins().find(static_cast<gnutls_certificate_credentials_t>(cred));
    if (it == pins().end()) return GNUTLS_E_CERTIFICATE_ERROR;
    pin = it->second;
  }
  return verify_pinned_certificate(session, pin);
}

constexpr std::string_view kTrustTarget = "qel_transport::tls_trust";

std::string tls_text(int rc) { return fmt::format("tls: {}", gnutls_strerror(rc)); }

}  // namespace

// Starting from NONE means that only what is appended here is enabled. The versions keep the
// caller's order: {Tls13, Tls12} begins "NONE:+VERS-TLS1.3:+VERS-TLS1.2:+AES-128-GCM".
std::string tls_priority_string(const std::vector<TlsVersion>& versions) {
  std::string s = "NONE";
  for (auto v : versions) s += v == TlsVersion::Tls13 ? ":+VERS-TLS1.3" : ":+VERS-TLS1.2";
  // AEAD stands in the MAC's place: without it GnuTLS has no MAC entry to pair with these ciphers.
  s += ":+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AEAD";
  s += ":+ECDHE-ECDSA:+ECDHE-RSA";
  s += ":+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";
  s += ":+SIGN-ECDSA-SECP384R1-SHA384:+SIGN-ECDSA-SECP256R1-SHA256:+SIGN-ECDSA-SECP521R1-SHA512:+SIGN-EDDSA-ED25519";
  // TLS 1.2 names ECDSA schemes without the curve.
  s += ":+SIGN-ECDSA-SHA384:+SIGN-ECDSA-SHA256:+SIGN-ECDSA-SHA512";
  // The RSAE names cover PSS signatures by ordinary RSA keys, the next line those by keys of the
  // RSA-PSS type.
  s += ":+SIGN-RSA-PSS-RSAE-SHA512:+SIGN-RSA-PSS-RSAE-SHA384:+SIGN-RSA-PSS-RSAE-SHA256";
  s += ":+SIGN-RSA-PSS-SHA512:+SIGN-RSA-PSS-SHA384:+SIGN-RSA-PSS-SHA256";
  // PKCS #1 v1.5: TLS 1.3 accepts these in certificates only, not for signing the handshake.
  s += ":+SIGN-RSA-SHA512:+SIGN-RSA-SHA384:+SIGN-RSA-SHA256";
  s += ":+COMP-NULL:+CTYPE-X509";
  return s;
}

// The object exists before the first GnuTLS call, so each early return destroys it and the
// destructor frees whatever had been allocated by then.
Result<std::shared_ptr<TlsClientConfig>> TlsClientConfig::make(const ServerTrust& trust,
                                                              const std::vector<TlsVersion>& versions) {
  std::shared_ptr<TlsClientConfig> config(new TlsClientConfig());
  config->versions_ = versions;
  if (versions.empty()) return fail(TransportError::config("tls: no protocol version"));
  int rc = gnutls_certificate_allocate_credentials(&config->cred_);
  if (rc < 0) return fail(TransportError::config(tls_text(rc)));

  std::string priority = tls_priority_string(versions);
  const char* err_pos = nullptr;
  rc = gnutls_priority_init(&config->priority_, priority.c_str(), &err_pos);
  if (rc < 0) return fail(TransportError::config(tls_text(rc)));

  if (std::holds_alternative<trust::SystemRoots>(trust)) {
    rc = gnutls_certificate_set_x509_system_trust(config->cred_);
    if (rc < 0) return fail(TransportError::config(tls_text(rc)));
  } else if (const auto* cas = std::get_if<trust::Certificates>(&trust)) {
    for (const auto& der : cas->der) {
      gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
      rc = gnutls_certificate_set_x509_trust_mem(config->cred_, &d, GNUTLS_X509_FMT_DER);
      if (rc < 0) return fail(TransportError::config(tls_text(rc)));
      // The call returns how many certificates it took in, so 0 is no GnuTLS error and needs a
      // check of its own.
      if (rc == 0) return fail(TransportError::config("tls: no certificate in a CA entry"));
    }
  } else {
    const auto& pin = std::get<trust::Pinned>(trust).key;
    {
      // The pin is in the map before the verify function is installed and before pin_ is set; pin_
      // in turn tells the destructor that there is an entry to erase.
      std::lock_guard lock(g_pins_mu);
      pins()[config->cred_] = pin;
    }
    config->pin_ = pin;
    gnutls_certificate_set_verify_function(config->cred_, pinned_verify_function);
  }
  return config;
}

// The map entry goes before the credentials are freed. In the other order a new configuration
// could get the same address and lose its own pin to this erase.
TlsClientConfig::~TlsClientConfig() {
  if (pin_) {
    std::lock_guard lock(g_pins_mu);
    pins().erase(cred_);
  }
  if (priority_) gnutls_priority_deinit(priority_);
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

Result<void> TlsClientConfig::apply(gnutls_session_t session, const std::string& server_name) const {
  int rc = gnutls_priority_set(session, priority_);
  if (rc < 0) return fail(TransportError::config(tls_text(rc)));
  // The session refers to these credentials without owning them, so the configuration has to
  // outlive the session.
  rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred_);
  if (rc < 0) return fail(TransportError::config(tls_text(rc)));
  if (!is_ip_literal(server_name)) {
    rc = gnutls_server_name_set(session, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
    if (rc < 0) return fail(TransportError::config(tls_text(rc)));
  }
  // The pin is checked by the credentials' verify function; nothing else is.
  // GnuTLS keeps the name's pointer, not a copy.
  if (!pin_) gnutls_session_set_verify_cert(session, server_name.c_str(), 0);
  if (!alpn_.empty()) {
    // The entries borrow the strings in alpn_; the list itself may go after the call, since GnuTLS
    // copies the names.
    std::vector<gnutls_datum_t> protos;
    for (const auto& p : alpn_)
      protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
    rc = gnutls_alpn_set_protocols(session, protos.data(), static_cast<unsigned>(protos.size()), 0);
    if (rc < 0) return fail(TransportError::config(tls_text(rc)));
  }
  return {};
}

// Parses the certificate, takes out its public key, writes that key as DER and hashes it. A
// renewed certificate with the same key therefore gives the same digest.
Result<std::array<std::uint8_t, 32>> spki_sha256(ByteView certificate_der) {
  gnutls_x509_crt_t crt = nullptr;
  gnutls_pubkey_t key = nullptr;
  gnutls_datum_t spki{nullptr, 0};
  // All three handles start out null, so this can run after a failure at any step and frees only
  // what was obtained.
  auto cleanup = [&] {
    if (spki.data) gnutls_free(spki.data);
    if (key) gnutls_pubkey_deinit(key);
    if (crt) gnutls_x509_crt_deinit(crt);
  };
  auto invalid = [&](int rc) {
    cleanup();
    return fail(TransportError::config(fmt::format("invalid certificate: {}", gnutls_strerror(rc))));
  };
  int rc = gnutls_x509_crt_init(&crt);
  if (rc < 0) return invalid(rc);
  gnutls_datum_t d{const_cast<unsigned char*>(certificate_der.data()), static_cast<unsigned>(certificate_der.size())};
  if ((rc = gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER)) < 0) return invalid(rc);
  if ((rc = gnutls_pubkey_init(&key)) < 0) return invalid(rc);
  if ((rc = gnutls_pubkey_import_x509(key, crt, 0)) < 0) return invalid(rc);
  if ((rc = gnutls_pubkey_export2(key, GNUTLS_X509_FMT_DER, &spki)) < 0) return invalid(rc);
  std::array<std::uint8_t, 32> digest{};
  // The call writes 32 bytes for SHA-256 without being told the buffer's size; the array must be
  // at least that long.
  rc = gnutls_hash_fast(GNUTLS_DIG_SHA256, spki.data, spki.size, digest.data());
  if (rc < 0) return invalid(rc);
  cleanup();
  return digest;
}

int verify_pinned_certificate(gnutls_session_t session, const std::array<std::uint8_t, 32>& pin) {
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (!certs || count == 0) return GNUTLS_E_NO_CERTIFICATE_FOUND;
  // Entry 0 is the peer's own certificate; the rest of the chain is not looked at.
  auto digest = spki_sha256(ByteView(certs[0].data, certs[0].size));
  if (!digest) {
    observe::log_debug(kTrustTarget, {observe::Field{"error", digest.error().display()}},
                       "node certificate unreadable for the pin check");
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  // Only the key counts: not the name, the chain or the validity period.
  if (*digest != pin) {
    observe::log_debug(kTrustTarget, {observe::Field{"pin", base64_encode(pin)},
                                      observe::Field{"key", base64_encode(*digest)}},
                       "node key does not match the pinned key");
    return GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
  }
  return 0;
}

std::string handshake_error_text(gnutls_session_t session, int rc, bool pinned) {
  std::string why = gnutls_strerror(rc);
  if (rc != GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR || pinned) return why;
  const unsigned status = gnutls_session_get_verify_cert_status(session);
  gnutls_datum_t out{nullptr, 0};
  if (status && gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) >= 0) {
    // format copies the text, so the buffer GnuTLS allocated can be freed right after.
    why = fmt::format("{} ({})", why, reinterpret_cast<const char*>(out.data));
    gnutls_free(out.data);
  }
  return why;
}

Result<ChannelBinding> export_channel_binding(gnutls_session_t session) {
  // Call this after the handshake. The null context means none at all, which is not the same as an
  // empty one: the node must export without a context too, or the bytes differ.
  ChannelBinding out{};
  const auto label = core::protocol::kChannelBindingExporterLabel;
  int rc = gnutls_prf_rfc5705(session, label.size(), label.data(), 0, nullptr, out.size(),
                              reinterpret_cast<char*>(out.data()));
  if (rc < 0) return fail(TransportError::config("keying material export failed"));
  return out;
}

bool is_ip_literal(std::string_view server_name) { return IpAddr::parse(server_name).has_value(); }

Result<void> check_server_name(std::string_view name) {
  // Literals leave first, because the label check below would refuse the colons of "2001:db8::1".
  if (is_ip_literal(name)) return {};
  auto bad = [&](std::string_view why) {
    return fail(TransportError::connect(fmt::format("invalid server name: {}", why)));
  };
  if (name.empty()) return bad("empty name");
  if (name.size() > 253) return bad("name longer than 253 bytes");
  std::string_view rest = name;
  // One final dot is allowed: "node.example." passes. "node.example.." still ends in a dot after
  // this, and "." becomes empty, so both fail on an empty label.
  if (rest.back() == '.') rest.remove_suffix(1);
  while (true) {
    auto dot = rest.find('.');
    // Without a further dot, substr takes all that is left. "a..b" yields "a", then an empty
    // label, and is refused; front() and back() below rely on that refusal.
    auto label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63) return bad("invalid dns name");
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return bad("invalid dns name");
    }
    if (label.front() == '-' || label.back() == '-') return bad("invalid dns name");
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return {};
}

}  // namespace qel::transport
