#pragma once
// TLS client configuration shared by both transports: GnuTLS priorities,
// the node's certificate trust (system store, CA list or a pinned key),
// ALPN, and the channel-binding exporter. One configuration is built per
// run and then only read, by any number of sessions at once.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gnutls/gnutls.h>

#include "qel-core/bytes.hpp"
#include "qel-core/error.hpp"
#include "qel-transport/errors.hpp"
#include "qel-transport/options.hpp"
#include "qel-transport/tunnel.hpp"

namespace qel::transport {

enum class TlsVersion : std::uint8_t { Tls12, Tls13 };

// The cipher suites, in order of preference, as a GnuTLS priority string:
// AES-128-GCM, AES-256-GCM, ChaCha20-Poly1305 with TLS 1.3 and with ECDHE
// (ECDSA, RSA) on TLS 1.2; groups X25519, P-256, P-384.
std::string tls_priority_string(const std::vector<TlsVersion>& versions);

class TlsClientConfig {
 public:
  // Fails with Config "tls: ..." when GnuTLS refuses the priorities or a CA
  // certificate. `versions` holds one or two entries.
  static Result<std::shared_ptr<TlsClientConfig>> make(const ServerTrust& trust, const std::vector<TlsVersion>& versions);
  ~TlsClientConfig();
  TlsClientConfig(const TlsClientConfig&) = delete;
  TlsClientConfig& operator=(const TlsClientConfig&) = delete;

  // ALPN protocols offered, in order; set once, before the configuration is
  // shared.
  void set_alpn(std::vector<std::string> protocols) { alpn_ = std::move(protocols); }
  const std::vector<std::string>& alpn() const { return alpn_; }
  const std::vector<TlsVersion>& versions() const { return versions_; }
  bool pinned() const { return pin_.has_value(); }
  // The pinned key's SHA-256, for trust::Pinned.
  const std::optional<std::array<std::uint8_t, 32>>& pin() const { return pin_; }

  // Prepares a fresh client session: priorities, credentials, ALPN, the
  // server name (SNI for DNS names only) and certificate verification
  // against it (none but the pin for a pinned key). The name must outlive
  // the session: GnuTLS keeps a pointer to it.
  Result<void> apply(gnutls_session_t session, const std::string& server_name) const;

  gnutls_certificate_credentials_t credentials() const { return cred_; }

 private:
  TlsClientConfig() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
  std::vector<TlsVersion> versions_;
  std::vector<std::string> alpn_;
  std::optional<std::array<std::uint8_t, 32>> pin_;
};

// SHA-256 of the certificate's DER SubjectPublicKeyInfo (outer SEQUENCE
// included). Config "invalid certificate: ..." when it does not parse.
Result<std::array<std::uint8_t, 32>> spki_sha256(ByteView certificate_der);

// The verdict of the pinned-key check on the node's end-entity certificate:
// 0 to go on, a GnuTLS error otherwise (a key other than the pin fails as
// GnuTLS's certificate verification error); why it failed goes to the debug
// log. Also usable as a verify function body by a transport that drives
// GnuTLS itself.
int verify_pinned_certificate(gnutls_session_t session, const std::array<std::uint8_t, 32>& pin);

// The text of a handshake that failed with `rc`, the same on both
// transports: GnuTLS's error, and for a certificate that GnuTLS itself
// found untrusted its verification flags. A pin is checked by us alone, so
// the flags (which GnuTLS never set) are left out then.
std::string handshake_error_text(gnutls_session_t session, int rc, bool pinned);

// 32 bytes from the session's keying-material exporter (RFC 8446 7.5) with
// the protocol's channel-binding label and no context. Config "keying
// material export failed" when the export fails.
Result<ChannelBinding> export_channel_binding(gnutls_session_t session);

// Whether the server name is an IP address literal (no SNI then).
bool is_ip_literal(std::string_view server_name);
// Whether GnuTLS can use the name as a server identity: an IP literal, or a
// DNS name of letters, digits, '-' and '_' in dot-separated labels.
Result<void> check_server_name(std::string_view server_name);

}  // namespace qel::transport
