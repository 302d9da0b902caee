/*
 * Runs the device's side of the opening exchange on a tunnel's control channel and turns each
 * outcome into a HandshakeError or a HandshakeOk that owns the channel. handshake_until races that
 * exchange against a deadline and, on failure, closes the tunnel and counts refusals. Inside, the
 * fast-authentication memory picks one of two message orders, and both end by reading AUTH_OK.
 * Every read goes through read_control_message, so padding is skipped and a CLOSE becomes an error
 * at any step. What the node says about fast authentication is written back to the memory and
 * steers the next handshake with the same key.
 */
#include "qel-platform/coro_warnings.hpp"

#include "qel-client/manager/handshake.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "qel-client/manager/timing.hpp"
#include "qel-core/async/sleep.hpp"
#include "qel-core/async/task.hpp"
#include "qel-observe/metric_registry.hpp"
#include "qel-transport/errors.hpp"

namespace qel::client {

namespace {

constexpr std::uint64_t kHelloPaddingMax = 64;
constexpr std::uint64_t kProbePaddingMax = 96;

core::RandomSource& source(core::RandomSource* r) { return r ? *r : system_random_source(); }

HandshakeError unexpected_message(const core::ControlMessage& m) {
  return HandshakeError::failed(fmt::format("unexpected {} during handshake", core::control_kind_name(m)));
}

// Converts a failed send into a HandshakeError, so a peer that closed the tunnel in the meantime
// still shows up as Closed with its code.
boost::asio::awaitable<HandshakeResult<void>> send(transport::ControlChannel& control, const core::ControlMessage& m) {
  auto sent = co_await control.send(m);
  if (!sent) co_return std::unexpected(HandshakeError::from_transport(sent.error()));
  co_return HandshakeResult<void>{};
}

}  // namespace

// The close code survives only for a close by the peer, and closed_with and refusal_text depend on
// it. Any other transport error keeps just its text and so can never read as a refusal.
HandshakeError HandshakeError::from_transport(const Error& e) {
  if (const auto* te = transport::transport_error(e); te && te->kind == transport::TransportError::Kind::ClosedByPeer)
    return closed(te->reason, e.display());
  return failed(e.display());
}

std::optional<std::string> refusal_text(const HandshakeError& e) {
  // Only two close codes count as a refusal; a Closed error with any other code yields nothing,
  // just like Failed.
  switch (e.kind) {
    case HandshakeError::Kind::Refused: return e.text;
    case HandshakeError::Kind::Closed:
      if (e.code == core::CloseCode::VersionMismatch) return std::string("no protocol version in common with the server");
      if (e.code == core::CloseCode::AuthFailed) return std::string("server rejected this peer's key");
      return std::nullopt;
    case HandshakeError::Kind::Failed: return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> refusal_text(const Error& e) {
  if (const auto* he = e.root_as<HandshakeError>()) return refusal_text(*he);
  return std::nullopt;
}

boost::asio::awaitable<Result<void>> send_control_message(transport::ControlChannel& control,
                                                          const core::ControlMessage& message, bool padding,
                                                          core::RandomSource& random) {
  auto sent = co_await control.send(message);
  // The message's own result is returned as it is when no padding follows. With padding, a failed
  // PADDING send is reported as the failure of the whole call, although the message itself was
  // sent.
  if (!sent || !padding) co_return sent;
  const core::ControlMessage pad = core::PADDING{draw_uniform(random, 0, kProbePaddingMax)};
  co_return co_await control.send(pad);
}

boost::asio::awaitable<HandshakeResult<core::ControlMessage>> read_control_message(transport::ControlChannel& control) {
  for (;;) {
    auto next = co_await control.recv(kHandshakeBodyLimit);
    if (!next) co_return std::unexpected(HandshakeError::from_transport(next.error()));
    // A quiet end of the stream is an error here because the handshake still needs a message at
    // every point where it reads.
    if (!*next) co_return std::unexpected(HandshakeError::failed("stream ended during handshake"));
    auto& m = **next;
    if (std::holds_alternative<core::PADDING>(m)) continue;
    if (auto* close = std::get_if<core::CLOSE>(&m)) {
      // A CLOSE message gets the same text and the same Closed kind as a transport-level close by
      // the peer, so callers need not know which way the node ended things.
      auto text = transport::TransportError::closed_by_peer(close->code, close->reason).display();
      co_return std::unexpected(HandshakeError::closed(close->code, std::move(text)));
    }
    co_return std::move(m);
  }
}

boost::asio::awaitable<HandshakeResult<core::HELLO>> expect_control_message(transport::ControlChannel& control) {
  auto m = co_await read_control_message(control);
  if (!m) co_return std::unexpected(std::move(m.error()));
  auto* hello = std::get_if<core::HELLO>(&*m);
  if (!hello) co_return std::unexpected(unexpected_message(*m));
  // The whole list is compared, so an empty list or one that names a second version beside the
  // supported one is refused too.
  if (hello->versions != std::vector<std::uint32_t>{core::kControlProtocolVersion})
    co_return std::unexpected(HandshakeError::refused("server selected an unsupported protocol version"));
  co_return std::move(*hello);
}

std::uint64_t device_features(std::uint32_t connections, bool bonded, bool fast) {
  std::uint64_t f = (bonded || connections >= 2) ? core::kFeaturesMultiConnection : core::kFeaturesBase;
  if (fast) f |= core::kFeatureFastAuth;
  return f;
}

boost::asio::awaitable<HandshakeResult<HandshakeOk>> handshake(transport::Tunnel& tunnel, HandshakeInput input) {
  auto& random = source(input.random);
  auto taken = co_await tunnel.take_tunnel_value();
  if (!taken) co_return std::unexpected(HandshakeError::from_transport(taken.error()));
  HandshakeOk ok{.hello = {}, .session_id = {}, .resumed = false, .fast = false, .control = std::move(*taken)};
  auto& control = ok.control;
  // Checked before anything is sent: without datagrams the tunnel cannot carry packets, and
  // Refused makes this a failure that refusal_text reports.
  auto max_datagram = tunnel.max_datagram_size();
  if (!max_datagram) co_return std::unexpected(HandshakeError::refused("server does not support datagrams"));

  // Read once and kept: the same value sets the feature bit in HELLO and picks the branch below.
  // Asking again later could give another answer if a handshake running alongside changed the
  // memory, and the offer and the signature would then disagree.
  const bool fast = fast_auth_known(input.key);
  ok.fast = fast;

  core::HELLO hello;
  hello.versions = {core::kControlProtocolVersion};
  hello.features = device_features(input.connections, input.bonded, fast);
  // Clamped before the narrowing cast, so a limit above 32 bits is sent as the largest 32-bit
  // value instead of wrapping to a small one.
  hello.max_datagram = static_cast<std::uint32_t>(
      std::min<std::size_t>(*max_datagram, std::numeric_limits<std::uint32_t>::max()));
  // Messages go out as ControlMessage values made beforehand: a temporary
  // inside a co_await operand is destroyed twice by g++ 12.
  const core::ControlMessage hello_message = std::move(hello);
  if (auto s = co_await send(control, hello_message); !s) co_return std::unexpected(std::move(s.error()));
  if (input.control_padding) {
    const core::ControlMessage pad = core::PADDING{draw_uniform(random, 0, kHelloPaddingMax)};
    if (auto s = co_await send(control, pad); !s) co_return std::unexpected(std::move(s.error()));
  }

  // The binding is exported from this tunnel and goes into either signature, which ties the
  // signature to this connection.
  auto binding = tunnel.export_channel_binding();
  if (!binding)
    co_return std::unexpected(HandshakeError::failed(
        transport::TransportError::config("keying material export failed").display()));

  core::AUTH_REQUEST request;
  request.public_key = input.identity->public_key();

  // The signature covers no challenge, so the request goes out right behind HELLO, without waiting
  // for the node to speak first.
  if (fast) {
    request.signature = core::auth_transcript_v2(*input.identity, *binding);
    const core::ControlMessage request_message = request;
    if (auto s = co_await send(control, request_message); !s) co_return std::unexpected(std::move(s.error()));
    auto node_hello = co_await expect_control_message(control);
    if (!node_hello) {
      // An AuthFailed close here may mean only that the fast form was turned down. The key is
      // forgotten and the error becomes Failed instead of Closed, so refusal_text does not report
      // a rejected key and handshake_until counts no auth failure. The next handshake with this
      // key finds nothing in the memory and takes the challenge branch, where AuthFailed does
      // stand as a refusal.
      if (node_hello.error().closed_with(core::CloseCode::AuthFailed)) {
        remember_fast_auth(input.key, false);
        co_return std::unexpected(HandshakeError::failed("fast authentication refused; trying again with a challenge"));
      }
      co_return std::unexpected(std::move(node_hello.error()));
    }
    ok.hello = std::move(*node_hello);
    const bool takes_fast = (ok.hello.features & core::kFeatureFastAuth) != 0;
    remember_fast_auth(input.key, takes_fast);
    // The request already sent carries the fast signature, so this exchange cannot switch to a
    // challenge midway. It fails after the key was removed above, which sends the next attempt
    // down the other branch.
    if (!takes_fast)
      co_return std::unexpected(
          HandshakeError::failed("server no longer takes fast authentication; trying again with a challenge"));
  } else {
    auto node_hello = co_await expect_control_message(control);
    if (!node_hello) co_return std::unexpected(std::move(node_hello.error()));
    ok.hello = std::move(*node_hello);
    // Affects later handshakes only: this one goes on with the challenge, and ok.fast stays false
    // even when the node offers the fast form.
    remember_fast_auth(input.key, (ok.hello.features & core::kFeatureFastAuth) != 0);
    auto challenge = co_await read_control_message(control);
    if (!challenge) co_return std::unexpected(std::move(challenge.error()));
    auto* c = std::get_if<core::AUTH_CHALLENGE>(&*challenge);
    if (!c) co_return std::unexpected(unexpected_message(*challenge));
    request.signature = core::auth_transcript_v1(*input.identity, *binding, c->challenge);
    const core::ControlMessage request_message = request;
    if (auto s = co_await send(control, request_message); !s) co_return std::unexpected(std::move(s.error()));
  }

  // From here both branches are alike: the next message other than padding must be AUTH_OK, and a
  // second challenge, for instance, fails as unexpected.
  auto answer = co_await read_control_message(control);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto* auth_ok = std::get_if<core::AUTH_OK>(&*answer);
  if (!auth_ok) co_return std::unexpected(unexpected_message(*answer));
  ok.session_id = auth_ok->session_id;
  ok.resumed = auth_ok->resumed;
  co_return std::move(ok);
}

boost::asio::awaitable<HandshakeResult<HandshakeOk>> handshake_until(transport::Tunnel& tunnel, HandshakeInput input,
                                                                    core::Clock& clock,
                                                                    core::Clock::SteadyTime deadline) {
  // A bonded connection gives up silently: no Timeout close, nothing counted.
  const bool bonded = input.bonded;
  // The input is moved away here, which is why bonded was copied first. The tunnel is held by
  // reference and must outlive the exchange.
  auto exchange = handshake(tunnel, std::move(input));
  auto limit = core::sleep_until(clock, deadline);
  auto raced = co_await core::race(std::move(exchange), std::move(limit));
  // Index 1 means the deadline came first; index 0 holds the exchange's own result, good or bad.
  if (raced.index() == 1) {
    tunnel.close(bonded ? core::CloseCode::ProtocolError : core::CloseCode::Timeout, "");
    co_return std::unexpected(HandshakeError::failed("authentication timed out"));
  }
  auto result = std::move(std::get<0>(raced));
  if (!result) {
    // Counts refusals only: an AuthFailed close in the challenge branch adds one, while a broken
    // stream or a declined fast attempt adds none. On success the tunnel is left open for the
    // caller.
    if (!bonded && refusal_text(result.error())) observe::metrics().auth_failures_total.inc();
    tunnel.close(core::CloseCode::ProtocolError, "");
  }
  co_return result;
}

}  // namespace qel::client
