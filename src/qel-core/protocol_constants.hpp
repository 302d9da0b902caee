#pragma once
// Constants of our tunnel and control-plane protocols that the client, the
// nodes and the control plane must share byte for byte. Changing any of them
// breaks every peer that still uses the old value.

#include <cstddef>
#include <string_view>

namespace qel::core::protocol {

// Labels of the peer-authentication transcripts signed in the handshake.
inline constexpr std::string_view kAuthLabelV1 = "qel-peer-auth-v1";
inline constexpr std::string_view kAuthLabelV2 = "qel-peer-auth-v2";
inline constexpr std::size_t kAuthLabelLen = 16;
static_assert(kAuthLabelV1.size() == kAuthLabelLen);
static_assert(kAuthLabelV2.size() == kAuthLabelLen);

// Contexts of the control-plane proofs (value A of a version-1 transcript).
inline constexpr std::string_view kDeviceProofContext = "qel-control-plane-device-proof-1";
inline constexpr std::string_view kChallengeContext = "qel-control-plane-challenge-rsp1";
inline constexpr std::size_t kControlContextLen = 32;
static_assert(kDeviceProofContext.size() == kControlContextLen);
static_assert(kChallengeContext.size() == kControlContextLen);

// TLS keying-material exporter (RFC 5705 / RFC 8446 section 7.5) for the
// channel binding: this label, no context, 32 bytes.
inline constexpr std::string_view kChannelBindingExporterLabel = "EXPORTER-qel-channel-binding";
inline constexpr std::size_t kChannelBindingLen = 32;

constexpr bool printable_ascii(std::string_view s) {
  for (char c : s)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}
static_assert(printable_ascii(kAuthLabelV1) && printable_ascii(kAuthLabelV2));
static_assert(printable_ascii(kDeviceProofContext) && printable_ascii(kChallengeContext));
static_assert(printable_ascii(kChannelBindingExporterLabel));

}  // namespace qel::core::protocol
