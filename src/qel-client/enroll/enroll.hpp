#pragma once
// Enrolling this device with a node: one short exchange over a transport
// connection of its own (HELLO, proof of the device key over the channel
// binding, token and computer name; the node answers ENROLL_OK with the
// device's addresses and routes), closed again at once. The tunnel that
// carries traffic is opened afterwards with what the node granted.

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "qel-client/config/enrollment_cache.hpp"
#include "qel-records/link.hpp"
#include "qel-client/manager/endpoint_session_cache.hpp"
#include "qel-client/manager/handshake.hpp"
#include "qel-records/options.hpp"
#include "qel-core/async/clock.hpp"
#include "qel-core/async/random.hpp"
#include "qel-core/control.hpp"
#include "qel-core/error.hpp"
#include "qel-core/identity.hpp"
#include "qel-core/ip.hpp"
#include "qel-transport/connector.hpp"
#include "qel-transport/options.hpp"

namespace qel::client {

// The transport options of every enrolling run: the defaults with the
// 5 s exchange bound raised to 10 s.
inline constexpr std::chrono::milliseconds kEnrollExchangeTimeout{10000};
transport::TransportOptions enrollment_transport_options();

// How long the exchange waits for its connection to close.
inline constexpr std::chrono::milliseconds kEnrollCloseWait{1000};

// Time and randomness of an enrollment; tests pass a manual clock.
struct EnrollDeps {
  core::Clock* clock = nullptr;          // none: the system clock
  core::RandomSource* random = nullptr;  // none: the system source
};

// Texts of enroll's own failures.
inline constexpr std::string_view kEnrollTimedOut = "the server did not answer the enrollment request in time";
inline constexpr std::string_view kEnrollWrongToken = "the server rejected the link: wrong or expired token";
inline constexpr std::string_view kEnrollNoAddressLeft = "the server has no free address left";
inline constexpr std::string_view kEnrollNoAddress = "the server assigned no address";

// Enrolls the device with the node at `server` (already resolved), trusting
// only the link's pin and presenting the link's sni, token and `name`.
// Errors: the transport configuration's error; a connect failure with the
// context "connecting to the server"; kEnrollTimedOut after the options'
// handshake time-out; the node's refusals (wrong token, no address left) as
// `Rejected`; "enrollment failed: ..." for a broken exchange; "the server
// assigned no address"; "unexpected {} during enrollment". Keeps the
// fast-authentication memory up to date and retries once with a challenge
// when a remembered node refused fast authentication. Logs nothing.
// Abandoning the returned awaitable drops the connection.
boost::asio::awaitable<Result<EnrollmentCache>> enroll(SocketAddr server, records::Link link, core::Identity identity,
                                                       transport::TransportOptions options, std::string name,
                                                       records::Transport transport, EnrollDeps deps = {});

// What one attempt came to.
struct EnrollAnswer {
  core::ControlMessage answer;  // the node's answer to ENROLL_REQUEST
  std::uint64_t features = 0;   // the capability word of the node's HELLO
};
struct EnrollTimedOut {};
struct EnrollConnectFailed {
  Error error;  // with the context "connecting to the server"
};
using EnrollOutcome = std::variant<EnrollAnswer, EnrollTimedOut, EnrollConnectFailed, HandshakeError>;

// One attempt: connect, the exchange under the deadline, close with Normal
// and wait at most kEnrollCloseWait.
boost::asio::awaitable<EnrollOutcome> enroll_over_transport(SocketAddr server, const transport::Connector& connector,
                                                            const records::Link& link, const core::Identity& identity,
                                                            const transport::TransportOptions& options,
                                                            const std::string& name, const EndpointKey& key,
                                                            EnrollDeps deps);

}  // namespace qel::client
