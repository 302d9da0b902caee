// The device proof against the test control plane when it hands out a
// challenge: the challenge itself is signed, and a challenge that is not
// 32 bytes of canonical Base64 is refused.
#include "qel-platform/coro_warnings.hpp"

#include "qel-control/device_proof.hpp"

#include <gtest/gtest.h>

#include "control_fixture.hpp"
#include "control_plane/test_control_plane.hpp"
#include "qel-core/base64.hpp"
#include "qel-core/protocol_constants.hpp"
#include "run_sync.hpp"

namespace qel::control {
namespace {

using testcp::Reply;

std::unique_ptr<testcp::TestControlPlane> server() {
  auto s = testcp::TestControlPlane::start();
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

// Doubled braces are literal ones to fmt, so the nonce abc gives {"nonce":"abc"}. The text goes in
// without JSON escaping, which suits the Base64 used here.
std::string nonce_body(std::string_view nonce) { return fmt::format(R"({{"nonce":"{}"}})", nonce); }

TEST(DeviceProof, AChallengeIsSignedAsItCame) {
  auto cp_server = server();
  std::array<std::uint8_t, 32> challenge{};
  // The bytes run from 0xA0 to 0xBF, all different, so a reordered challenge could not compare
  // equal.
  for (std::size_t i = 0; i < challenge.size(); ++i) challenge[i] = static_cast<std::uint8_t>(0xA0 + i);
  cp_server->script("POST", "/v1/auth/challenge", Reply::json(200, nonce_body(base64_encode(challenge))));
  test::Folder folder;
  auto cp = test::open_control(cp_server->address(), folder.path());
  ASSERT_TRUE(cp);

  auto proof = qel::test::run_sync(prove_device(*cp));
  ASSERT_TRUE(proof) << proof.error().display();
  const std::string public_key = cp->identity().public_key_base64();
  EXPECT_EQ((*proof)["public_key"], public_key);
  EXPECT_EQ((*proof)["platform"], "linux");
  EXPECT_EQ((*proof)["nonce"], base64_encode(challenge));

  // The signature is over the challenge transcript, checked with the
  // public key alone.
  auto signature = base64_decode((*proof)["signature"].get<std::string>());
  ASSERT_TRUE(signature);
  // The copy below writes as many bytes as were decoded, so the length has to be settled first.
  ASSERT_EQ(signature->size(), 64u);
  core::Signature sig{};
  std::copy(signature->begin(), signature->end(), sig.begin());
  std::array<std::uint8_t, 32> context{};
  std::copy_n(core::protocol::kChallengeContext.begin(), 32, context.begin());
  EXPECT_TRUE(core::verify_signature(cp->identity().public_key(), core::transcript_v1(context, challenge), sig));
  std::array<std::uint8_t, 32> other = challenge;
  // One flipped bit turns 0xA0 into 0xA1. That the signature then fails shows the check above
  // passed because of the challenge itself.
  other[0] ^= 1;
  EXPECT_FALSE(core::verify_signature(cp->identity().public_key(), core::transcript_v1(context, other), sig));

  // One request, carrying only the public key.
  const auto log = cp_server->requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].body, fmt::format(R"({{"public_key":"{}"}})", public_key));
}

TEST(DeviceProof, AChallengeThatIsNot32CanonicalBytesIsRefused) {
  std::array<std::uint8_t, 33> bytes{};
  bytes.fill(7);
  // 31, 32 and 33 bytes all encode to 44 characters, ending in two, one and no padding signs, so
  // text length alone cannot tell them apart. Cutting the 32-byte text to 43 characters removes
  // just its padding, and the URL-safe case changes only the first character to one outside the
  // standard alphabet.
  const std::string padded32 = base64_encode(std::span(bytes).first<32>());
  const std::vector<std::pair<const char*, std::string>> cases{
      {"unpadded", padded32.substr(0, 43)},
      {"31 bytes", base64_encode(std::span(bytes).first<31>())},
      {"33 bytes", base64_encode(std::span(bytes))},
      {"URL-safe", "_" + padded32.substr(1)},
  };
  for (const auto& [name, nonce] : cases) {
    // A server for each case keeps a scripted reply from being left over for the next one.
    auto cp_server = server();
    cp_server->script("POST", "/v1/auth/challenge", Reply::json(200, nonce_body(nonce)));
    test::Folder folder;
    auto cp = test::open_control(cp_server->address(), folder.path());
    auto proof = qel::test::run_sync(prove_device(*cp));
    ASSERT_FALSE(proof) << name;
    // Each malformed nonce gives the same text, so the cause is not told apart.
    EXPECT_EQ(proof.error().display(), "the service cannot be reached: unexpected challenge") << name;
  }
}

}  // namespace
}  // namespace qel::control
