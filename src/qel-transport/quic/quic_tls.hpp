#pragma once
// The GnuTLS client session of a QUIC connection, prepared by the shared
// TLS client configuration (trust, pin, ALPN, server name) with the
// priorities QUIC needs on top.

#include <array>
#include <cstdint>
#include <string>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "qel-core/error.hpp"
#include "qel-transport/tls_trust.hpp"

namespace qel::transport::quic {

// The session's pointer slot, which ngtcp2's GnuTLS backend reads.
struct ClientSessionSlot {
  ngtcp2_crypto_conn_ref ref{};  // first: ngtcp2 reads the slot as this
  // The pin and the verdict of its check: ngtcp2 keeps only the alert of a
  // failed handshake, not GnuTLS's error.
  std::array<std::uint8_t, 32> pin{};
  int certificate_verdict = 0;
};

Result<void> make_client_session(gnutls_session_t& session, const TlsClientConfig& config,
                                 const std::string& server_name, ClientSessionSlot* slot);

}  // namespace qel::transport::quic
