/*
 * Builds the signed JSON that a device sends to sign in. prove_device first asks the control plane
 * for a challenge and signs it; when challenge_missing reads the failure as "there is none", it
 * signs a value derived from the clock and a random nonce instead. Both ways fill the same five
 * fields, so the code after the branch does not depend on which one ran.
 */
#include "qel-platform/coro_warnings.hpp"

#include "qel-control/device_proof.hpp"

#include <chrono>

#include "qel-control/request.hpp"
#include "qel-control/state_dir.hpp"
#include "qel-core/base64.hpp"

namespace qel::control {

namespace asio = boost::asio;

bool challenge_missing(const Error& error) {
  const auto* e = error.root_as<records::ControlError>();
  if (!e) return false;
  if (const auto* r = std::get_if<records::ControlError::Refused>(&e->value))
    return r->code == "not_found" || r->code == "method_not_allowed";
  const auto& text = std::get<records::ControlError::Network>(e->value).text;
  return text.starts_with("HTTP 404") || text.starts_with("HTTP 405");
}

asio::awaitable<Result<nlohmann::json>> prove_device(ControlPlane& control) {
  const auto& identity = control.identity();
  const std::string public_key = identity.public_key_base64();
  std::array<std::uint8_t, 32> value{};
  core::Signature signature{};
  auto asking = control_request<records::Challenge>(control, HttpMethod::Post, "/auth/challenge",
                                                    nlohmann::json{{"public_key", public_key}}.dump());
  auto challenge = co_await std::move(asking);
  if (challenge) {
    auto nonce = base64_decode(challenge->nonce);
    // The size check guards the copy into the 32-byte value: a longer nonce would write past its
    // end, a shorter one would leave zeros in what is signed.
    if (!nonce || nonce->size() != value.size())
      co_return fail(control_error(records::ControlError{records::ControlError::Network{"unexpected challenge"}}));
    std::copy(nonce->begin(), nonce->end(), value.begin());
    signature = core::challenge_proof(identity, value);
  } else {
    // Only a missing challenge leads to the time-stamped proof; other failures go back to the
    // caller.
    if (!challenge_missing(challenge.error())) co_return fail(std::move(challenge.error()));
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives a negative count: -5 becomes 0 here, where the cast to
    // unsigned would make it a huge number.
    const auto seconds = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
    auto proof = core::device_proof(identity, static_cast<std::uint64_t>(seconds));
    if (!proof)
      co_return fail(
          control_error(records::ControlError{records::ControlError::Network{"system random generator failed"}}));
    value = core::device_proof_value(proof->timestamp, proof->nonce);
    signature = proof->signature;
  }
  // nlohmann's object keeps its keys in ascending order.
  co_return nlohmann::json{{"name", host_name()},
                           {"nonce", base64_encode(value)},
                           {"platform", kPlatformName},
                           {"public_key", public_key},
                           {"signature", base64_encode(signature)}};
}

}  // namespace qel::control
