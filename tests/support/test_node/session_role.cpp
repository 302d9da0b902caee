#include "test_node/session_role.hpp"

#include <algorithm>

namespace qel::testnode {

using namespace qel::core;

SessionRole::SessionRole(SessionScript script, std::array<std::uint8_t, 32> channel_binding)
    : script_(std::move(script)), binding_(channel_binding) {
  if (script_.challenge)
    challenge_ = *script_.challenge;
  else
    (void)random_bytes(challenge_);
}

SessionRole::Output SessionRole::on_message(const ControlMessage& message) {
  Output out;
  if (!script_.enabled || script_.silent || state_ == State::Closed) return out;
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, PING>) {
          if (script_.answer_pings) out.send.push_back(PONG{m.value});
        } else if constexpr (std::is_same_v<T, HELLO>) {
          if (state_ == State::AwaitHello) answer_hello(m, out);
        } else if constexpr (std::is_same_v<T, AUTH_REQUEST>) {
          answer_auth(m.public_key, m.signature, nullptr, out);
        } else if constexpr (std::is_same_v<T, ENROLL_REQUEST>) {
          answer_auth(m.public_key, m.signature, &m.token, out);
        }
        // Anything else is only recorded.
      },
      message);
  return out;
}

void SessionRole::answer_hello(const HELLO& hello, Output& out) {
  const bool fast = (hello.features & kFeatureFastAuth) != 0;
  if (script_.close_instead_of_hello) return close(*script_.close_instead_of_hello, out);
  if (fast && script_.fast_auth == FastAuth::Refuse) return close(CLOSE{CloseCode::AuthFailed, ""}, out);
  for (std::size_t i = 0; i < script_.padding_before_hello; ++i) out.send.push_back(PADDING{8});
  out.send.push_back(HELLO{script_.versions, script_.max_datagram, script_.features});
  if (fast && script_.fast_auth == FastAuth::Accept) {
    state_ = State::AwaitFastAuth;
  } else {
    if (script_.instead_of_challenge) out.send.push_back(*script_.instead_of_challenge);
    else out.send.push_back(AUTH_CHALLENGE{challenge_});
    state_ = State::AwaitChallengeAnswer;
  }
}

void SessionRole::answer_auth(const PublicKey& key, const Signature& signature, const Bytes* token, Output& out) {
  const bool enroll = token != nullptr;
  AuthAttempt attempt;
  attempt.enroll = enroll;
  attempt.public_key = key;
  if (state_ == State::AwaitFastAuth) {
    attempt.transcript_version = 2;
    attempt.signature_valid = verify_signature(key, transcript_v2(binding_), signature);
  } else if (state_ == State::AwaitChallengeAnswer) {
    attempt.transcript_version = 1;
    attempt.signature_valid = verify_signature(key, transcript_v1(binding_, challenge_), signature);
  } else {
    // A request before our HELLO or after the session began.
    out.auth = attempt;
    return close(CLOSE{CloseCode::ProtocolError, "unexpected authentication"}, out);
  }
  bool known = !script_.known_keys || std::ranges::find(*script_.known_keys, key) != script_.known_keys->end();
  if (enroll && script_.enroll_tokens)
    known = known && std::ranges::find(*script_.enroll_tokens, std::string(token->begin(), token->end())) !=
                         script_.enroll_tokens->end();
  if (!enroll && script_.devices) known = known && script_.devices->knows(key);
  if (enroll && script_.devices) known = known && !script_.devices->refuses_enrollments();
  attempt.accepted = attempt.signature_valid && known && !script_.close_after_auth_request;
  out.auth = attempt;
  if (!attempt.signature_valid || !known) return close(CLOSE{CloseCode::AuthFailed, ""}, out);
  if (script_.close_after_auth_request) return close(*script_.close_after_auth_request, out);

  if (enroll) {
    if (script_.devices) script_.devices->enroll(key);
    if (script_.enroll_answer) out.send.push_back(*script_.enroll_answer);
    else out.send.push_back(script_.enroll_ok);
  } else {
    AUTH_OK ok;
    if (script_.session_id)
      ok.session_id = *script_.session_id;
    else
      (void)random_bytes(ok.session_id);
    ok.resumed = script_.resumed;
    out.session_id = ok.session_id;
    out.send.push_back(ok);
  }
  state_ = State::Established;
  for (const auto& m : script_.after_auth) out.send.push_back(m);
  if (script_.close_after_pushes) close(*script_.close_after_pushes, out);
}

void SessionRole::close(CLOSE close, Output& out) {
  out.end = close.code;
  out.send.push_back(std::move(close));
  state_ = State::Closed;
}

}  // namespace qel::testnode
