/*
 * Fixes the byte formats and failure behaviour of the device identity, an Ed25519 key pair stored
 * as a Base64 document. Identities are built from known seeds wherever exact bytes are compared,
 * and from the random generator where results must differ. Signatures are checked against
 * published vectors first; the proof tests then rebuild the signed transcript by hand and verify
 * against it, so a change of layout on the signing side shows up. Replaceable random sources make
 * generation predictable or let it fail.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qel-core/identity.hpp"
#include "qel-core/protocol_constants.hpp"
#include "qel-core/text.hpp"

using qel::core::Identity;
using qel::core::KeyError;

namespace {

// Reads two digits at a time, so a lone last digit is dropped and an empty string gives an empty
// vector, as the first signature vector needs. A pair that does not start with a hex digit makes
// stoi throw.
std::vector<std::uint8_t> unhex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// A wrong length is reported but does not stop the test, so the copy is limited to the shorter
// size and the rest stays zero.
template <std::size_t N>
std::array<std::uint8_t, N> arr(std::string_view hex) {
  auto v = unhex(hex);
  EXPECT_EQ(v.size(), N);
  std::array<std::uint8_t, N> a{};
  std::copy_n(v.begin(), std::min(N, v.size()), a.begin());
  return a;
}

// Brings arrays and other ranges to one type, so that they can be compared with the output of
// unhex.
template <class T>
std::vector<std::uint8_t> vec(const T& c) {
  return {c.begin(), c.end()};
}

Identity must(qel::Result<Identity> r) {
  // The message is evaluated only on failure, so error() is not called on a result that holds a
  // value.
  EXPECT_TRUE(r) << r.error().display();
  return std::move(*r);
}

constexpr std::string_view kZeroSeedPublic = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";
// The 83-byte document of the all-zero seed, in standard Base64.
constexpr std::string_view kZeroSeedText =
    "MFECAQEwBQYDK2VwBCIEIAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAgSEAO2onvM62pC1io6jQKm8Nc2UyFXcd4kOmOsBIoYtZ2ik=";

}  // namespace

TEST(Identity, ZeroSeedDocument) {
  const std::array<std::uint8_t, 32> seed{};
  auto id = must(Identity::from_seed(seed));

  // The document is a 16-byte prefix, the 32-byte seed, 3 bytes that introduce the public key, and
  // the 32-byte key: 16 + 32 + 3 + 32 = 83. The resize to 48 appends the seed. The second byte,
  // 0x51, is the length of what follows it, 81.
  std::vector<std::uint8_t> want = unhex("3051020101300506032b657004220420");
  want.resize(48, 0);
  for (auto b : unhex("812100")) want.push_back(b);
  for (auto b : unhex(kZeroSeedPublic)) want.push_back(b);
  ASSERT_EQ(want.size(), 83u);
  EXPECT_EQ(vec(id.pkcs8()), want);
  EXPECT_EQ(vec(id.public_key()), unhex(kZeroSeedPublic));
  EXPECT_EQ(id.public_key_hex(), kZeroSeedPublic);
  EXPECT_EQ(id.public_key_base64(), "O2onvM62pC1io6jQKm8Nc2UyFXcd4kOmOsBIoYtZ2ik=");

  const std::string text = id.to_base64();
  EXPECT_EQ(text, kZeroSeedText);
  // 83 bytes make 27 full groups of three and one of two, so 28 * 4 = 112 characters with a single
  // padding sign.
  EXPECT_EQ(text.size(), 112u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '='), 1);
  EXPECT_EQ(text.back(), '=');
}

TEST(Identity, ReadsTextWithSurroundingWhiteSpace) {
  auto want = must(Identity::from_seed(std::array<std::uint8_t, 32>{}));
  // The last variant starts with U+3000, so trimming ASCII white space alone would not do. Writing
  // the identity out again must give the text without the surrounding space.
  for (std::string text : {std::string(kZeroSeedText), "  " + std::string(kZeroSeedText) + "\n",
                           "\t" + std::string(kZeroSeedText) + " \r\n", "\u3000" + std::string(kZeroSeedText)}) {
    auto got = Identity::from_base64(text);
    ASSERT_TRUE(got) << text;
    EXPECT_TRUE(*got == want);
    EXPECT_EQ(got->to_base64(), kZeroSeedText);
  }
}

TEST(Identity, RefusesBadText) {
  std::string wrong_public(kZeroSeedText);
  // Character 100 starts the group for bytes 75 to 77, and the public key fills bytes 51 to 82.
  // The text stays valid Base64, so the mismatch with the seed has to be noticed. Choosing between
  // A and B makes sure that the character really changes.
  wrong_public[100] = wrong_public[100] == 'A' ? 'B' : 'A';  // inside the public key
  // Same length and same keys as the good document; only the tag ahead of the public key is 0x82
  // and not 0x81.
  std::string wrong_tag = qel::base64_encode([] {
    auto d = unhex("3051020101300506032b657004220420");
    d.resize(48, 0);
    for (auto b : unhex("822100")) d.push_back(b);
    for (auto b : unhex(kZeroSeedPublic)) d.push_back(b);
    return d;
  }());
  // This older form has version 0 and ends after the seed. It is refused because it carries no
  // public key to compare with.
  std::string v1_document = qel::base64_encode(unhex(
      "302e020100300506032b657004220420"
      "0000000000000000000000000000000000000000000000000000000000000000"));
  // One extra byte behind a complete document must not be ignored.
  std::string long_document = qel::base64_encode([] {
    auto d = qel::base64_decode(kZeroSeedText).value();
    d.push_back(0);
    return d;
  }());

  struct Case {
    std::string text;
    KeyError want;
  } cases[] = {
      {"MFEC*AQE", KeyError::Base64},                          // outside the alphabet
      {std::string(kZeroSeedText.substr(1)), KeyError::Base64},  // not a multiple of 4
      {"MFEC AQEw", KeyError::Base64},                         // white space inside
      {"aGVsbG8gd29ybGQsIG5vdCBhIGtleQ==", KeyError::InvalidKey},  // Base64, not a document
      {"", KeyError::InvalidKey},
      {wrong_public, KeyError::InvalidKey},
      {wrong_tag, KeyError::InvalidKey},
      {v1_document, KeyError::InvalidKey},
      {long_document, KeyError::InvalidKey},
  };
  // The kind of error depends on the stage that fails. An empty text is valid Base64 for zero
  // bytes, so it counts as an invalid key and not as invalid Base64.
  for (const auto& c : cases) {
    auto r = Identity::from_base64(c.text);
    ASSERT_FALSE(r) << c.text;
    ASSERT_TRUE(r.error().root_as<KeyError>()) << c.text;
    EXPECT_EQ(*r.error().root_as<KeyError>(), c.want) << c.text;
    EXPECT_EQ(r.error().display(), c.want == KeyError::Base64 ? "invalid base64" : "invalid private key");
  }
}

TEST(Identity, ErrorTexts) {
  EXPECT_EQ(qel::core::key_error_text(KeyError::Base64), "invalid base64");
  EXPECT_EQ(qel::core::key_error_text(KeyError::Length), "invalid key length");
  EXPECT_EQ(qel::core::key_error_text(KeyError::InvalidKey), "invalid private key");
  EXPECT_EQ(qel::core::key_error_text(KeyError::Random), "system random generator failed");
}

// RFC 8032 section 7.1, tests 1 to 3.
TEST(Identity, Rfc8032Vectors) {
  struct Case {
    std::string_view secret, public_key, message, signature;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
       "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
       "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
       "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    auto id = must(Identity::from_seed(arr<32>(c.secret)));
    EXPECT_EQ(id.public_key_hex(), c.public_key);
    const auto message = unhex(c.message);
    // Ed25519 signing uses no randomness, so the signature can be compared byte for byte with the
    // vector.
    const auto sig = id.sign(message);
    EXPECT_EQ(vec(sig), unhex(c.signature));
    EXPECT_TRUE(qel::core::verify_signature(id.public_key(), message, sig));
    auto bad = sig;
    // Flipping a single bit must be enough to make verification fail.
    bad[10] ^= 1;
    EXPECT_FALSE(qel::core::verify_signature(id.public_key(), message, bad));
  }
}

TEST(Identity, TranscriptsHaveTheirLayoutAndVerify) {
  auto id = must(Identity::from_seed(arr<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")));
  std::array<std::uint8_t, 32> a{}, b{};
  for (int i = 0; i < 32; ++i) {
    // a runs from 1 to 32 and b from 0xA0 to 0xBF, so swapped, shifted or repeated parts would
    // change the transcript.
    a[i] = static_cast<std::uint8_t>(i + 1);
    b[i] = static_cast<std::uint8_t>(0xA0 + i);
  }

  // The label is followed by one zero byte and the 32-byte value: 16 + 1 + 32 = 49. The older
  // layout takes two values and comes to 16 + 1 + 64 = 81.
  std::vector<std::uint8_t> v2(qel::core::protocol::kAuthLabelV2.begin(), qel::core::protocol::kAuthLabelV2.end());
  v2.push_back(0);
  v2.insert(v2.end(), a.begin(), a.end());
  ASSERT_EQ(v2.size(), 49u);
  EXPECT_EQ(vec(qel::core::transcript_v2(a)), v2);

  std::vector<std::uint8_t> v1(qel::core::protocol::kAuthLabelV1.begin(), qel::core::protocol::kAuthLabelV1.end());
  v1.push_back(0);
  v1.insert(v1.end(), a.begin(), a.end());
  v1.insert(v1.end(), b.begin(), b.end());
  ASSERT_EQ(v1.size(), 81u);
  EXPECT_EQ(vec(qel::core::transcript_v1(a, b)), v1);

  const auto s2 = qel::core::auth_transcript_v2(id, a);
  const auto s1 = qel::core::auth_transcript_v1(id, a, b);
  const auto pub = id.public_key();
  EXPECT_TRUE(qel::core::verify_signature(pub, v2, s2));
  EXPECT_TRUE(qel::core::verify_signature(pub, v1, s1));
  // Exactly those bytes: not a byte fewer or more.
  EXPECT_FALSE(qel::core::verify_signature(pub, std::span(v2).first(48), s2));
  auto longer = v2;
  longer.push_back(0);
  EXPECT_FALSE(qel::core::verify_signature(pub, longer, s2));
  // A signature made for one transcript version must not pass for the other, although both contain
  // a.
  EXPECT_FALSE(qel::core::verify_signature(pub, v1, s2));
}

// Device and challenge proofs both sign a v1 transcript and differ in the context placed first.
// With equal contexts, a signature made for one purpose could be accepted for the other.
TEST(Identity, ProtocolLabelsAreDistinct) {
  using namespace qel::core::protocol;
  EXPECT_NE(kAuthLabelV1, kAuthLabelV2);
  EXPECT_NE(kDeviceProofContext, kChallengeContext);
}

TEST(Identity, DeviceProofs) {
  auto id = must(Identity::generate());
  // Eight different bytes, so a wrong byte order in the signed value would be visible.
  const std::uint64_t now = 0x0102030405060708ull;
  auto p1 = qel::core::device_proof(id, now);
  auto p2 = qel::core::device_proof(id, now);
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(p1->timestamp, now);
  EXPECT_NE(p1->nonce, p2->nonce);
  // Key and time are the same and signing is deterministic, so the difference can come only from
  // the nonce.
  EXPECT_NE(p1->signature, p2->signature);

  // Value B: the timestamp big-endian, then the nonce.
  std::array<std::uint8_t, 32> value_b{1, 2, 3, 4, 5, 6, 7, 8};
  // The timestamp takes the first 8 of the 32 bytes, which leaves room for 24 bytes of nonce.
  std::copy(p1->nonce.begin(), p1->nonce.end(), value_b.begin() + 8);
  EXPECT_EQ(qel::core::device_proof_value(now, p1->nonce), value_b);
  std::array<std::uint8_t, 32> context{};
  // Reads 32 bytes from the constant, so it must not become shorter than that.
  std::copy_n(qel::core::protocol::kDeviceProofContext.begin(), 32, context.begin());
  EXPECT_TRUE(qel::core::verify_signature(id.public_key(), qel::core::transcript_v1(context, value_b), p1->signature));
}

// Unlike the device proof, this one adds neither time nor nonce: the challenge itself is the
// second value of the transcript, so the same key and challenge give the same signature.
TEST(Identity, ChallengeProof) {
  auto id = must(Identity::generate());
  std::array<std::uint8_t, 32> challenge{};
  challenge.fill(0x5A);
  std::array<std::uint8_t, 32> context{};
  std::copy_n(qel::core::protocol::kChallengeContext.begin(), 32, context.begin());
  const auto sig = qel::core::challenge_proof(id, challenge);
  EXPECT_TRUE(qel::core::verify_signature(id.public_key(), qel::core::transcript_v1(context, challenge), sig));
}

TEST(Identity, FailingRandomSource) {
  // The source's own message, "no entropy", must not become the displayed text; callers get the
  // typed Random error.
  const qel::core::RandomFill broken = [](std::span<std::uint8_t>) -> qel::Result<void> {
    return qel::fail("no entropy");
  };
  auto g = Identity::generate(broken);
  ASSERT_FALSE(g);
  EXPECT_EQ(*g.error().root_as<KeyError>(), KeyError::Random);
  EXPECT_EQ(g.error().display(), "system random generator failed");

  // Building from a seed needs no random source, so the failure below comes from device_proof
  // itself.
  auto id = must(Identity::from_seed(std::array<std::uint8_t, 32>{}));
  auto p = qel::core::device_proof(id, 1, broken);
  ASSERT_FALSE(p);
  EXPECT_EQ(*p.error().root_as<KeyError>(), KeyError::Random);
}

TEST(Identity, GenerateUsesTheRandomSeed) {
  // With a source that writes only zeros, generate must give the same document as the zero seed,
  // which shows that it uses the supplied bytes unchanged as the seed.
  const qel::core::RandomFill fixed = [](std::span<std::uint8_t> out) -> qel::Result<void> {
    std::fill(out.begin(), out.end(), 0);
    return {};
  };
  auto id = must(Identity::generate(fixed));
  EXPECT_EQ(id.to_base64(), kZeroSeedText);

  auto a = must(Identity::generate());
  auto b = must(Identity::generate());
  EXPECT_FALSE(a == b);
}

TEST(Identity, CopyIsEqualAndMoveWipesTheSource) {
  auto id = must(Identity::from_seed(arr<32>("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb")));
  // The copy is taken before the move, because it is the reference for checking what was moved.
  Identity copy = id;
  EXPECT_TRUE(copy == id);
  EXPECT_EQ(copy.public_key(), id.public_key());
  EXPECT_EQ(copy.sign(std::vector<std::uint8_t>{1, 2, 3}), id.sign(std::vector<std::uint8_t>{1, 2, 3}));

  Identity moved = std::move(id);
  EXPECT_TRUE(moved == copy);
  // A moved-from identity can still be read, but its document must be all zeros, so that no second
  // copy of the private key stays in memory.
  const auto left = id.pkcs8();  // NOLINT(bugprone-use-after-move): checks the wipe
  EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](std::uint8_t v) { return v == 0; }));
}

TEST(RandomBytes, FillsBuffersOfAnySize) {
  std::vector<std::uint8_t> big(3 << 20);
  ASSERT_TRUE(qel::core::random_bytes(big));
  // 3 MiB of zeros from a working generator has no real chance.
  EXPECT_NE(std::count(big.begin(), big.end(), 0), static_cast<std::ptrdiff_t>(big.size()));
  // Asking for zero bytes counts as success, not as an error.
  std::vector<std::uint8_t> empty;
  EXPECT_TRUE(qel::core::random_bytes(empty));
}
