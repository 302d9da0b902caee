/*
 * Registers a client identity with a node and returns the addresses and routes the node assigns.
 * enroll pins the connection to the link's pin and runs enroll_over_transport, which connects,
 * races the message exchange against a deadline and closes the tunnel. What happened travels up as
 * an EnrollOutcome, which outcome_result turns into the cache or an error. The process depends on
 * whether fast authentication is remembered for the endpoint: this decides the message order
 * within an exchange, and a change in it after a failed attempt permits a second one.
 */
#include "qel-platform/coro_warnings.hpp"

#include "qel-client/enroll/enroll.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "qel-client/manager/timing.hpp"
#include "qel-records/wire_error.hpp"
#include "qel-client/system/route_plan.hpp"
#include "qel-core/async/sleep.hpp"
#include "qel-transport/any.hpp"
#include "qel-transport/errors.hpp"

namespace qel::client {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t kHelloPaddingMax = 64;

// A null clock or random source in the deps selects the system one. The result is a reference, so
// an injected object must outlive the whole enrollment.
core::Clock& clock_of(const EnrollDeps& d) { return d.clock ? *d.clock : core::system_clock(); }
core::RandomSource& random_of(const EnrollDeps& d) { return d.random ? *d.random : system_random_source(); }

HandshakeError unexpected_message(const core::ControlMessage& m) {
  return HandshakeError::failed(fmt::format("unexpected {} during handshake", core::control_kind_name(m)));
}

// A failed send keeps a close by the node with its code; the rest is a
// handshake failure with the transport's text.
asio::awaitable<HandshakeResult<void>> send(transport::ControlChannel& control, const core::ControlMessage& m) {
  auto sent = co_await control.send(m);
  if (!sent) co_return std::unexpected(HandshakeError::from_transport(sent.error()));
  co_return HandshakeResult<void>{};
}

// Serves both authentication paths, which differ only in the transcript behind the signature.
core::ENROLL_REQUEST enroll_request(const core::Identity& identity, const core::Signature& signature,
                                    const records::Link& link, const std::string& name) {
  core::ENROLL_REQUEST r;
  r.public_key = identity.public_key();
  r.signature = signature;
  r.token.assign(link.token.begin(), link.token.end());
  r.name = name;  // the codec cuts token and name to their limits
  return r;
}

// The exchange after the connection is open, without a time limit.
asio::awaitable<HandshakeResult<EnrollAnswer>> exchange(transport::Tunnel& tunnel, const records::Link& link,
                                                        const core::Identity& identity, const std::string& name,
                                                        const EndpointKey& key, core::RandomSource& random) {
  auto taken = co_await tunnel.take_tunnel_value();
  if (!taken) co_return std::unexpected(HandshakeError::failed(taken.error().display()));
  auto control = std::move(*taken);
  // Checked before anything is sent, so a node without datagram support is turned down ahead of
  // the HELLO.
  auto max_datagram = tunnel.max_datagram_size();
  if (!max_datagram) co_return std::unexpected(HandshakeError::refused("server does not support datagrams"));

  // Read once and kept: the feature bit in the HELLO and the branch taken further down must agree,
  // even if the memory changes while this coroutine is suspended.
  const bool remembered = fast_auth_known(key);
  core::HELLO hello;
  hello.versions = {core::kControlProtocolVersion};
  hello.features = core::kFeaturesBase | (remembered ? core::kFeatureFastAuth : 0);
  // Limited to 32 bits rather than cut: 4294967297 is announced as 4294967295, where a bare cast
  // would give 1.
  hello.max_datagram =
      static_cast<std::uint32_t>(std::min<std::size_t>(*max_datagram, std::numeric_limits<std::uint32_t>::max()));
  // Messages are made before their co_await: g++ 12 destroys a temporary
  // inside the operand twice.
  const core::ControlMessage hello_message = std::move(hello);
  if (auto s = co_await send(control, hello_message); !s) co_return std::unexpected(std::move(s.error()));
  const core::ControlMessage pad = core::PADDING{draw_uniform(random, 0, kHelloPaddingMax)};
  if (auto s = co_await send(control, pad); !s) co_return std::unexpected(std::move(s.error()));

  // Both transcripts include this value, which ties the signature to this one connection.
  auto binding = tunnel.export_channel_binding();
  if (!binding) co_return std::unexpected(HandshakeError::failed(binding.error().display()));

  std::uint64_t node_features = 0;
  if (remembered) {
    // The fast path sends its request before reading the node's HELLO, saving a wait for the node;
    // its transcript therefore contains no challenge.
    const core::ControlMessage request = enroll_request(identity, core::auth_transcript_v2(identity, *binding), link, name);
    if (auto s = co_await send(control, request); !s) co_return std::unexpected(std::move(s.error()));
    auto node_hello = co_await expect_node_hello(control, key, true);
    if (!node_hello) co_return std::unexpected(std::move(node_hello.error()));
    node_features = node_hello->features;
  } else {
    // Without a remembered endpoint, the node's HELLO and then its AUTH_CHALLENGE must arrive
    // before the request can be signed.
    auto node_hello = co_await expect_node_hello(control, key, false);
    if (!node_hello) co_return std::unexpected(std::move(node_hello.error()));
    node_features = node_hello->features;
    auto challenge = co_await read_control_message(control);
    if (!challenge) co_return std::unexpected(std::move(challenge.error()));
    // `c` points into `challenge`, which has to stay alive until the signature is made.
    auto* c = std::get_if<core::AUTH_CHALLENGE>(&*challenge);
    if (!c) co_return std::unexpected(unexpected_message(*challenge));
    const core::ControlMessage request =
        enroll_request(identity, core::auth_transcript_v1(identity, *binding, c->challenge), link, name);
    if (auto s = co_await send(control, request); !s) co_return std::unexpected(std::move(s.error()));
  }

  // The message is passed on whatever its kind; outcome_result checks that it is ENROLL_OK.
  auto answer = co_await read_control_message(control);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return EnrollAnswer{std::move(*answer), node_features};
}

// Waits for the close to complete, but no longer than kEnrollCloseWait, so a silent node cannot
// hold up the result. Whether the wait ran out is ignored.
asio::awaitable<void> close_and_wait(transport::Tunnel& tunnel, core::Clock& clock) {
  tunnel.close(core::CloseCode::Normal, "");
  auto closed = tunnel.closed();
  auto limited = core::with_timeout(clock, kEnrollCloseWait, std::move(closed));
  co_await std::move(limited);
}

Result<EnrollmentCache> outcome_result(EnrollOutcome outcome) {
  if (auto* a = std::get_if<EnrollAnswer>(&outcome)) {
    auto* ok = std::get_if<core::ENROLL_OK>(&a->answer);
    if (!ok) return fail(fmt::format("unexpected {} during enrollment", core::control_kind_name(a->answer)));
    // An ENROLL_OK without addresses counts as a failure, so a returned cache has at least one.
    if (ok->addresses.empty()) return fail(std::string(kEnrollNoAddress));
    return EnrollmentCache{std::move(ok->addresses), std::move(ok->routes), a->features};
  }
  if (std::holds_alternative<EnrollTimedOut>(outcome)) return fail(std::string(kEnrollTimedOut));
  if (auto* c = std::get_if<EnrollConnectFailed>(&outcome)) return fail(std::move(c->error));
  // The three other outcomes have returned by now, so the variant holds a HandshakeError.
  const auto& failure = std::get<HandshakeError>(outcome);
  // Two close codes become rejections with their own texts; other handshake failures keep the
  // HandshakeError as typed payload, with its text after "enrollment failed: ".
  if (failure.closed_with(core::CloseCode::AuthFailed))
    return fail(records::rejected_error(std::string(kEnrollWrongToken)));
  if (failure.closed_with(core::CloseCode::ResourceLimit))
    return fail(records::rejected_error(std::string(kEnrollNoAddressLeft)));
  return fail(Error::typed(failure, "enrollment failed: " + failure.text));
}

}  // namespace

// enroll_over_transport also takes its exchange limit from handshake_timeout, so this one value
// governs that step too.
transport::TransportOptions enrollment_transport_options() {
  auto o = transport::TransportOptions::defaults();
  o.handshake_timeout = kEnrollExchangeTimeout;
  return o;
}

// Apart from the server address and the deps, the parameters are references, so the caller must
// keep the arguments alive until the coroutine has finished.
asio::awaitable<EnrollOutcome> enroll_over_transport(SocketAddr server, const transport::Connector& connector,
                                                     const records::Link& link, const core::Identity& identity,
                                                     const transport::TransportOptions& options,
                                                     const std::string& name, const EndpointKey& key, EnrollDeps deps) {
  auto& clock = clock_of(deps);
  auto connecting = transport::connect_any(server, connector, records::server_name(link));
  auto opened = co_await std::move(connecting);
  // No tunnel exists at this point, so this return skips the closing step.
  if (!opened) co_return EnrollConnectFailed{std::move(opened.error()).context("connecting to the server")};
  auto tunnel = std::move(*opened);

  // The time limit starts once the connection is open; a slow connect does not shorten the
  // exchange.
  const auto deadline = clock.now() + options.handshake_timeout;
  auto talking = exchange(*tunnel, link, identity, name, key, random_of(deps));
  auto limit = core::sleep_until(clock, deadline);
  auto both = core::race(std::move(talking), std::move(limit));
  auto raced = co_await std::move(both);

  // Stands if the sleep wins the race. Index 0 is the exchange, whose answer or error then
  // replaces it.
  EnrollOutcome outcome = EnrollTimedOut{};
  if (raced.index() == 0) {
    auto result = std::move(std::get<0>(raced));
    if (result) outcome = std::move(*result);
    else outcome = std::move(result.error());
  }
  // Success, failure and time-out all pass through here, so an opened tunnel is closed before the
  // outcome is returned.
  auto closing = close_and_wait(*tunnel, clock);
  co_await std::move(closing);
  co_return outcome;
}

// Takes its arguments by value so that the coroutine frame owns them; the attempts below borrow
// them by reference.
asio::awaitable<Result<EnrollmentCache>> enroll(SocketAddr server, records::Link link, core::Identity identity,
                                                transport::TransportOptions options, std::string name,
                                                records::Transport transport, EnrollDeps deps) {
  const transport::ServerTrust trust = transport::trust::Pinned{link.pin};
  // The pin is part of the key along with address and server name, so a link with another pin does
  // not share the remembered state.
  const EndpointKey key = EndpointKey::make(server, records::server_name(link), trust);
  auto connector = transport::Connector::make(trust, options, transport_mode_of(transport));
  if (!connector) co_return std::unexpected(std::move(connector.error()));

  // Sampled before the attempt, which may forget the endpoint: known before and unknown after is
  // the condition for a retry. A time-out or failed connect does not lead to one, and there is no
  // third attempt.
  const bool tried_fast = fast_auth_known(key);
  auto first = enroll_over_transport(server, *connector, link, identity, options, name, key, deps);
  EnrollOutcome outcome = co_await std::move(first);
  // A remembered node that refused fast authentication (and so was
  // forgotten) gets one more attempt, which uses the challenge.
  if (tried_fast && std::holds_alternative<HandshakeError>(outcome) &&
      std::get<HandshakeError>(outcome).kind == HandshakeError::Kind::Failed && !fast_auth_known(key)) {
    auto second = enroll_over_transport(server, *connector, link, identity, options, name, key, deps);
    outcome = co_await std::move(second);
  }
  co_return outcome_result(std::move(outcome));
}

}  // namespace qel::client
