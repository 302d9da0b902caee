#pragma once
// The device's Ed25519 identity, its stored PKCS#8 v2 form, the system random
// source and the transcripts the device signs for nodes and the control plane.
//
// The seed is a secret: it never appears in an error text or log line, and an
// Identity wipes its copy when destroyed or moved from.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "qel-core/error.hpp"

namespace qel::core {

enum class KeyError { Base64, Length, InvalidKey, Random };

std::string_view key_error_text(KeyError e);
// An Error whose typed root is the KeyError, with its display text.
qel::Error key_error(KeyError e);

// Fills the buffer from the system's random generator (getrandom(2)).
qel::Result<void> random_bytes(std::span<std::uint8_t> out);

// The random source as a value, so tests can put a failing one in its place.
using RandomFill = std::function<qel::Result<void>(std::span<std::uint8_t>)>;

inline constexpr std::size_t kPkcs8Len = 83;
inline constexpr std::size_t kSeedLen = 32;
inline constexpr std::size_t kPublicKeyLen = 32;
inline constexpr std::size_t kSignatureLen = 64;

using PublicKey = std::array<std::uint8_t, kPublicKeyLen>;
using Signature = std::array<std::uint8_t, kSignatureLen>;

class Identity {
 public:
  static qel::Result<Identity> generate();
  static qel::Result<Identity> generate(const RandomFill& random);
  static qel::Result<Identity> from_seed(std::span<const std::uint8_t, kSeedLen> seed);
  // Standard Base64 of the PKCS#8 document; white space around it is ignored.
  static qel::Result<Identity> from_base64(std::string_view text);
  // Parses a PKCS#8 v2 Ed25519 document (the 83-byte form with a public key
  // that matches the seed).
  static qel::Result<Identity> from_pkcs8(std::span<const std::uint8_t> document);

  // A copy holds its own copy of the key and wipes it when destroyed; a
  // moved-from identity is wiped at once.
  Identity(const Identity&) = default;
  Identity& operator=(const Identity&) = default;
  Identity(Identity&& other) noexcept;
  Identity& operator=(Identity&& other) noexcept;
  ~Identity();

  // Secret: the stored document in standard Base64 (112 characters).
  std::string to_base64() const;
  // Secret: the stored document.
  std::span<const std::uint8_t, kPkcs8Len> pkcs8() const { return document_; }

  PublicKey public_key() const { return public_key_; }
  std::string public_key_base64() const;  // 44 characters
  std::string public_key_hex() const;     // 64 lowercase digits

  Signature sign(std::span<const std::uint8_t> message) const;

  friend bool operator==(const Identity& a, const Identity& b);

 private:
  Identity() = default;
  void wipe() noexcept;

  std::array<std::uint8_t, kPkcs8Len> document_{};
  PublicKey public_key_{};
};

bool verify_signature(std::span<const std::uint8_t, kPublicKeyLen> public_key, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t, kSignatureLen> signature);

// The signed messages, for peers that check the signatures.
inline constexpr std::size_t kTranscriptV2Len = 49;
inline constexpr std::size_t kTranscriptV1Len = 81;
std::array<std::uint8_t, kTranscriptV2Len> transcript_v2(std::span<const std::uint8_t, 32> value);
std::array<std::uint8_t, kTranscriptV1Len> transcript_v1(std::span<const std::uint8_t, 32> a,
                                                          std::span<const std::uint8_t, 32> b);

std::array<std::uint8_t, 64> auth_transcript_v2(const Identity& id, std::span<const std::uint8_t, 32> value);
std::array<std::uint8_t, 64> auth_transcript_v1(const Identity& id, std::span<const std::uint8_t, 32> a,
                                                std::span<const std::uint8_t, 32> b);

struct DeviceProof {
  std::uint64_t timestamp = 0;  // Unix seconds
  std::array<std::uint8_t, 24> nonce{};
  Signature signature{};
};

// Value B of the device proof's transcript: timestamp (8 bytes, big-endian)
// and nonce.
std::array<std::uint8_t, 32> device_proof_value(std::uint64_t timestamp, std::span<const std::uint8_t, 24> nonce);

qel::Result<DeviceProof> device_proof(const Identity& id, std::uint64_t unix_seconds);
qel::Result<DeviceProof> device_proof(const Identity& id, std::uint64_t unix_seconds, const RandomFill& random);

Signature challenge_proof(const Identity& id, std::span<const std::uint8_t, 32> challenge);

}  // namespace qel::core
