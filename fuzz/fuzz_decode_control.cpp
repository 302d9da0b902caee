// Decodes a control stream frame by frame, then checks that every decoded
// message survives encode -> decode -> encode unchanged.
//
// Input: the first byte picks the body limit, the rest is the stream.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "qel-core/control.hpp"

namespace {

using namespace qel::core;

[[noreturn]] void die(const char* why) {
  std::fprintf(stderr, "fuzz_decode_control: %s\n", why);
  std::abort();
}

std::uint64_t limit_from(std::uint8_t b) {
  if (b < 64) return b;                                         // tiny limits
  if (b < 255) return std::uint64_t{b - 63u} * 96;              // up to past the cap
  return std::numeric_limits<std::uint64_t>::max();
}

bool is_prefix(std::string_view whole, std::string_view part) { return whole.substr(0, part.size()) == part; }

// The encoder cuts texts that lossy decoding made longer than their limit
// (each invalid byte becomes three); anything else must come back equal.
bool same_after_cut(const ControlMessage& first, const ControlMessage& again) {
  if (first == again) return true;
  if (const auto* a = std::get_if<CLOSE>(&first)) {
    const auto* b = std::get_if<CLOSE>(&again);
    return b && a->reason.size() > kMaxCloseReason && a->code == b->code && is_prefix(a->reason, b->reason);
  }
  if (const auto* a = std::get_if<ENROLL_REQUEST>(&first)) {
    const auto* b = std::get_if<ENROLL_REQUEST>(&again);
    return b && a->name.size() > kMaxEnrollName && a->public_key == b->public_key &&
           a->signature == b->signature && a->token == b->token && is_prefix(a->name, b->name);
  }
  return false;
}

void check_round_trip(const ControlMessage& first) {
  if (control_kind_name(first).empty()) die("kind without a name");
  qel::Bytes wire;
  encode_control(first, wire);
  auto step = decode_control_front(wire, kControlBodyCap);
  if (!step.result) die("re-encoded message does not decode");
  if (!*step.result) die("re-encoded message is incomplete");
  if (step.consumed != wire.size()) die("re-encoded frame not consumed whole");
  const ControlMessage& again = **step.result;
  if (again.index() != first.index()) die("kind changed");
  if (control_wire_type(again) != control_wire_type(first)) die("wire type changed");
  if (!same_after_cut(first, again)) die("message changed");
  qel::Bytes wire2;
  encode_control(again, wire2);
  if (wire2 != wire) die("encoding not stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint64_t limit = limit_from(data[0]);
  ControlBuffer buffer(qel::ByteView(data + 1, size - 1));
  for (;;) {
    const std::size_t before = buffer.size();
    auto result = decode_control(buffer, limit);
    const std::size_t consumed = before - buffer.size();
    if (!result) {
      (void)result.error().display();
      if (consumed == 0 && !std::holds_alternative<ControlDecodeError::TooLarge>(result.error().value))
        die("error other than a frame-level TooLarge consumed nothing");
      break;
    }
    if (!*result) {
      if (consumed != 0) die("need more consumed bytes");
      break;
    }
    if (consumed == 0) die("message decoded without consuming");
    check_round_trip(**result);
  }
  return 0;
}
