/*
 * Turns the trust, the options and the mode into one set of connect settings. It stops at the
 * first failure, so a caller gets either complete settings or an error. The QUIC and TLS halves
 * share the handshake limit, the idle limit and the clock, but each has its own TLS configuration.
 */
#include "qel-transport/connector.hpp"

#include <algorithm>

namespace qel::transport {

Result<Connector> Connector::make(ServerTrust trust, const TransportOptions& options, TransportMode mode,
                                  core::Clock& clock) {
  Connector c;

  if (std::none_of(options.alpn.begin(), options.alpn.end(), [](const std::string& a) { return a == "h3"; }))
    return fail(TransportError::config("QUIC requires the HTTP/3 h3 ALPN"));
  auto quic_tls = TlsClientConfig::make(trust, {TlsVersion::Tls13});
  if (!quic_tls) return std::unexpected(std::move(quic_tls.error()));
  (*quic_tls)->set_alpn(options.alpn);
  auto idle_ms = options.idle_timeout.count();
  // A QUIC variable-length integer carries 62 bits, hence the bound. The sign is tested first
  // because a negative count would become a huge unsigned value.
  if (idle_ms < 0 || static_cast<std::uint64_t>(idle_ms) >= (std::uint64_t{1} << 62))
    return fail(TransportError::config("idle timeout out of range"));
  c.quic.client_config = std::move(*quic_tls);
  c.quic.idle_timeout_ms = static_cast<std::uint64_t>(idle_ms);
  c.quic.congestion = options.congestion;
  c.quic.hop_schedule = {options.hop_interval_min, options.hop_interval_max, options.hop_interval_fixed};
  c.quic.handshake_timeout = options.handshake_timeout;
  // Only the address is kept, so the clock must outlive the settings.
  c.quic.clock = &clock;

  auto tls = TlsClientConfig::make(trust, {TlsVersion::Tls13, TlsVersion::Tls12});
  if (!tls) return std::unexpected(std::move(tls.error()));
  (*tls)->set_alpn({"h2", "http/1.1"});
  c.tls.client_config = std::move(*tls);
  c.tls.handshake_timeout = options.handshake_timeout;
  c.tls.idle_timeout = options.idle_timeout;
  c.tls.clock = &clock;

  // A handshake limit of 1500 ms gives a head start of 1500 ms; one of 5000 ms gives 2000 ms.
  c.head_start = std::min(options.handshake_timeout, std::chrono::milliseconds(2000));
  c.mode = mode;
  return c;
}

}  // namespace qel::transport
