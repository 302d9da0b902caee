/*
 * Holds an Ed25519 identity as one 83-byte PKCS#8 document plus the public key derived from its
 * seed. A new seed is laid out as a document by from_seed, and both that path and the Base64 path
 * end in from_pkcs8, which checks the document and fills the Identity. Signing reads the seed
 * straight out of the stored document. Device and challenge proofs sign a transcript made of a
 * label, a zero byte, a 32-byte context and a 32-byte value. Local buffers that held a seed are
 * wiped when their scope ends, on failure as well.
 */
#include "qel-core/identity.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <nettle/eddsa.h>
#include <nettle/memops.h>

#include "qel-core/protocol_constants.hpp"
#include "qel-core/text.hpp"

namespace qel::core {
namespace {

// RFC 5958 OneAsymmetricKey, version 1 (v2 document), RFC 8410 Ed25519:
// header, seed, public-key tag, public key.
constexpr std::array<std::uint8_t, 16> kPkcs8Head = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06,
                                                     0x03, 0x2B, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::array<std::uint8_t, 3> kPkcs8PublicTag = {0x81, 0x21, 0x00};
// The offsets follow from the parts before them: 16 header bytes, then 32 of seed end at 48, 3 tag
// bytes end at 51, and 32 of public key end at 83. The static_assert below ties the last step to
// kPkcs8Len.
constexpr std::size_t kSeedAt = 16;
constexpr std::size_t kPublicTagAt = 48;
constexpr std::size_t kPublicKeyAt = 51;
static_assert(kPublicKeyAt + kPublicKeyLen == kPkcs8Len);

// A plain memset on memory that is about to go away may be dropped by the optimizer;
// explicit_bzero may not.
void wipe_bytes(void* p, std::size_t n) noexcept { explicit_bzero(p, n); }

// Wipes a buffer holding secret bytes when it goes out of scope.
template <class Buffer>
struct WipeOnExit {
  // Held by reference, so the buffer must be declared before its guard: locals are destroyed in
  // reverse order and the wipe needs a live buffer.
  Buffer& buffer;
  ~WipeOnExit() { wipe_bytes(buffer.data(), buffer.size()); }
};

// The length of s is not checked against N, so the caller must pass a view of at least N bytes.
template <std::size_t N>
std::span<const std::uint8_t, N> as_bytes(std::string_view s) {
  return std::span<const std::uint8_t, N>(reinterpret_cast<const std::uint8_t*>(s.data()), N);
}

Signature sign_transcript_v1(const Identity& id, std::span<const std::uint8_t, 32> a,
                             std::span<const std::uint8_t, 32> b) {
  auto message = transcript_v1(a, b);
  return id.sign(message);
}

}  // namespace

std::string_view key_error_text(KeyError e) {
  switch (e) {
    case KeyError::Base64: return "invalid base64";
    case KeyError::Length: return "invalid key length";
    case KeyError::InvalidKey: return "invalid private key";
    case KeyError::Random: return "system random generator failed";
  }
  // Reached only by a value outside the enumerators; with no default label, the compiler can warn
  // when a new one is added.
  return "invalid private key";
}

qel::Error key_error(KeyError e) { return qel::Error::typed(e, std::string(key_error_text(e))); }

qel::Result<void> random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // The kernel hands out at most 32 MiB per call; short reads are normal.
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // An interrupted call delivered nothing, so the loop retries at the same offset.
      if (errno == EINTR) continue;
      return std::unexpected(key_error(KeyError::Random));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The members are arrays, so a move is a copy; without the wipe the secret would stay behind in
// the source.
Identity::Identity(Identity&& other) noexcept : document_(other.document_), public_key_(other.public_key_) {
  other.wipe();
}

Identity& Identity::operator=(Identity&& other) noexcept {
  // On self-assignment the wipe would erase the only copy of the key.
  if (this != &other) {
    document_ = other.document_;
    public_key_ = other.public_key_;
    other.wipe();
  }
  return *this;
}

Identity::~Identity() { wipe(); }

void Identity::wipe() noexcept {
  wipe_bytes(document_.data(), document_.size());
  wipe_bytes(public_key_.data(), public_key_.size());
}

qel::Result<Identity> Identity::generate() { return generate(RandomFill(random_bytes)); }

qel::Result<Identity> Identity::generate(const RandomFill& random) {
  std::array<std::uint8_t, kSeedLen> seed{};
  WipeOnExit wipe_seed{seed};
  // Calling an empty std::function would throw, so it is tested first. The source's own error is
  // replaced by KeyError::Random.
  if (!random || !random(seed)) return std::unexpected(key_error(KeyError::Random));
  return from_seed(seed);
}

qel::Result<Identity> Identity::from_seed(std::span<const std::uint8_t, kSeedLen> seed) {
  std::array<std::uint8_t, kPkcs8Len> document{};
  WipeOnExit wipe_document{document};
  std::copy(kPkcs8Head.begin(), kPkcs8Head.end(), document.begin());
  std::copy(seed.begin(), seed.end(), document.begin() + kSeedAt);
  std::copy(kPkcs8PublicTag.begin(), kPkcs8PublicTag.end(), document.begin() + kPublicTagAt);
  ed25519_sha512_public_key(document.data() + kPublicKeyAt, seed.data());
  // Going through the parser derives the public key a second time and compares it, so generated
  // and loaded identities pass the same checks.
  return from_pkcs8(document);
}

qel::Result<Identity> Identity::from_pkcs8(std::span<const std::uint8_t> document) {
  const auto invalid = [] { return std::unexpected(key_error(KeyError::InvalidKey)); };
  // The exact size comes first because the comparisons below read at fixed offsets up to byte 83.
  if (document.size() != kPkcs8Len) return invalid();
  if (!std::equal(kPkcs8Head.begin(), kPkcs8Head.end(), document.begin())) return invalid();
  if (!std::equal(kPkcs8PublicTag.begin(), kPkcs8PublicTag.end(), document.begin() + kPublicTagAt)) return invalid();

  // If the key comparison below fails, this object's destructor wipes the seed already copied into
  // it.
  Identity id;
  std::copy(document.begin(), document.end(), id.document_.begin());
  ed25519_sha512_public_key(id.public_key_.data(), id.document_.data() + kSeedAt);
  // A stored public key that is not the seed's would make peers check our
  // signatures against the wrong key.
  if (!std::equal(id.public_key_.begin(), id.public_key_.end(), document.begin() + kPublicKeyAt)) return invalid();
  return id;
}

qel::Result<Identity> Identity::from_base64(std::string_view text) {
  auto decoded = qel::base64_decode(qel::trim_unicode(text));
  if (!decoded) return std::unexpected(key_error(KeyError::Base64));
  // The decoded bytes include the seed and are wiped whether or not the document is accepted.
  WipeOnExit wipe_decoded{*decoded};
  return from_pkcs8(*decoded);
}

std::string Identity::to_base64() const { return qel::base64_encode(document_); }

std::string Identity::public_key_base64() const { return qel::base64_encode(public_key_); }

std::string Identity::public_key_hex() const { return qel::hex_lower(public_key_); }

Signature Identity::sign(std::span<const std::uint8_t> message) const {
  Signature sig{};
  // The public key is hashed into an Ed25519 signature, so it must belong to the seed; from_pkcs8
  // has made sure of that.
  ed25519_sha512_sign(public_key_.data(), document_.data() + kSeedAt, message.size(), message.data(), sig.data());
  return sig;
}

// Comparing documents covers the public key too, as it is part of them. memeql_sec takes the same
// time wherever the first difference lies.
bool operator==(const Identity& a, const Identity& b) {
  return memeql_sec(a.document_.data(), b.document_.data(), kPkcs8Len) != 0;
}

bool verify_signature(std::span<const std::uint8_t, kPublicKeyLen> public_key, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t, kSignatureLen> signature) {
  return ed25519_sha512_verify(public_key.data(), message.size(), message.data(), signature.data()) == 1;
}

// Of the 49 bytes, 32 are the value and one is the zero separator, which leaves room for a label
// of at most 16.
std::array<std::uint8_t, kTranscriptV2Len> transcript_v2(std::span<const std::uint8_t, 32> value) {
  std::array<std::uint8_t, kTranscriptV2Len> out{};
  const auto label = as_bytes<protocol::kAuthLabelLen>(protocol::kAuthLabelV2);
  auto it = std::copy(label.begin(), label.end(), out.begin());
  *it++ = 0;
  std::copy(value.begin(), value.end(), it);
  return out;
}

std::array<std::uint8_t, kTranscriptV1Len> transcript_v1(std::span<const std::uint8_t, 32> a,
                                                          std::span<const std::uint8_t, 32> b) {
  std::array<std::uint8_t, kTranscriptV1Len> out{};
  const auto label = as_bytes<protocol::kAuthLabelLen>(protocol::kAuthLabelV1);
  auto it = std::copy(label.begin(), label.end(), out.begin());
  *it++ = 0;
  // The order is part of the signed message: swapping a and b gives a different signature.
  it = std::copy(a.begin(), a.end(), it);
  std::copy(b.begin(), b.end(), it);
  return out;
}

std::array<std::uint8_t, 64> auth_transcript_v2(const Identity& id, std::span<const std::uint8_t, 32> value) {
  return id.sign(transcript_v2(value));
}

std::array<std::uint8_t, 64> auth_transcript_v1(const Identity& id, std::span<const std::uint8_t, 32> a,
                                                std::span<const std::uint8_t, 32> b) {
  return sign_transcript_v1(id, a, b);
}

std::array<std::uint8_t, 32> device_proof_value(std::uint64_t timestamp, std::span<const std::uint8_t, 24> nonce) {
  std::array<std::uint8_t, 32> out{};
  // The first byte takes the top eight bits (shift 56), the last the lowest (shift 0): timestamp
  // 0x0102 ends in 01 02.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(timestamp >> (8 * (7 - i)));
  std::copy(nonce.begin(), nonce.end(), out.begin() + 8);
  return out;
}

qel::Result<DeviceProof> device_proof(const Identity& id, std::uint64_t unix_seconds) {
  return device_proof(id, unix_seconds, RandomFill(random_bytes));
}

qel::Result<DeviceProof> device_proof(const Identity& id, std::uint64_t unix_seconds, const RandomFill& random) {
  // The source is asked for 32 bytes although the nonce takes only the first 24; a substitute
  // source must fill them all.
  std::array<std::uint8_t, 32> drawn{};
  if (!random || !random(drawn)) return std::unexpected(key_error(KeyError::Random));
  DeviceProof proof;
  proof.timestamp = unix_seconds;
  std::copy(drawn.begin(), drawn.begin() + 24, proof.nonce.begin());
  // The value is built from the same timestamp and nonce that the proof carries, so a verifier can
  // rebuild the signed message from it.
  const auto value = device_proof_value(unix_seconds, proof.nonce);
  proof.signature =
      sign_transcript_v1(id, as_bytes<protocol::kControlContextLen>(protocol::kDeviceProofContext), value);
  return proof;
}

Signature challenge_proof(const Identity& id, std::span<const std::uint8_t, 32> challenge) {
  return sign_transcript_v1(id, as_bytes<protocol::kControlContextLen>(protocol::kChallengeContext), challenge);
}

}  // namespace qel::core
