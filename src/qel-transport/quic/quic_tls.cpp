#include "qel-transport/quic/quic_tls.hpp"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace qel::transport::quic {
namespace {

// The session's own verify function takes the place of the credentials'
// one, so that the verdict is kept for the connection's error.
int verify_pin_and_keep(gnutls_session_t session) {
  auto* slot = static_cast<ClientSessionSlot*>(gnutls_session_get_ptr(session));
  slot->certificate_verdict = verify_pinned_certificate(session, slot->pin);
  return slot->certificate_verdict;
}

}  // namespace

Result<void> make_client_session(gnutls_session_t& session, const TlsClientConfig& config,
                                 const std::string& server_name, ClientSessionSlot* slot) {
  auto tls_fail = [](int rv) { return qel::fail(std::string("tls: ") + gnutls_strerror(rv)); };
  int rv = gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) return tls_fail(rv);
  if (auto r = config.apply(session, server_name); !r) return r;
  // QUIC forbids the TLS 1.3 middlebox compatibility mode (RFC 9001 8.4).
  const std::string priority = tls_priority_string({TlsVersion::Tls13}) + ":%DISABLE_TLS13_COMPAT_MODE";
  if ((rv = gnutls_priority_set_direct(session, priority.c_str(), nullptr)) != 0) return tls_fail(rv);
  if (ngtcp2_crypto_gnutls_configure_client_session(session) != 0) return qel::fail("tls: cannot set up QUIC session");
  gnutls_session_set_ptr(session, slot);
  if (config.pin()) {
    slot->pin = *config.pin();
    gnutls_session_set_verify_function(session, &verify_pin_and_keep);
  }
  return {};
}

}  // namespace qel::transport::quic
