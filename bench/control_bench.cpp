// Control codec: encode and decode of typical messages.

#include <benchmark/benchmark.h>

#include "qel-core/control.hpp"

namespace {

using namespace qel::core;

// Times the control codec in one direction at a time: a message is encoded over and over into one
// reused buffer, or encoded once and then decoded over and over from the same bytes. The three
// builders supply the messages, which are made before the timed loop starts. The stream case
// instead feeds a receive buffer that lives across iterations and is drained in each.
ControlMessage ping() { return PING{0x12345678}; }

ControlMessage route16() {
  ROUTE r;
  r.op = 1;
  for (int i = 0; i < 12; ++i)
    r.routes.push_back(*qel::IpNetwork::make(qel::IpAddr::v4(10, static_cast<std::uint8_t>(i), 0, 0), 16));
  // The cast widens the value before the shift, since 32 bits cannot be shifted by 96. For i = 3
  // this gives 2001:dbb::/48.
  for (int i = 0; i < 4; ++i)
    r.routes.push_back(*qel::IpNetwork::make(
        qel::IpAddr::v6((static_cast<unsigned __int128>(0x20010db8u + i)) << 96), 48));
  return r;
}

ControlMessage hello() { return HELLO{{kControlProtocolVersion}, 1350, kFeaturesMultiConnection | kFeatureFastAuth}; }

void encode_bench(benchmark::State& state, ControlMessage message) {
  qel::Bytes out;
  out.reserve(1024);
  for (auto _ : state) {
    out.clear();  // senders empty the buffer before each call, keeping its capacity
    encode_control(message, out);
    benchmark::DoNotOptimize(out.data());
  }
  // out still holds the last encoding, so its size is the byte count of one iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

void decode_bench(benchmark::State& state, ControlMessage message) {
  qel::Bytes wire;
  encode_control(message, wire);
  for (auto _ : state) {
    auto step = decode_control_front(wire, kControlBodyCap);
    benchmark::DoNotOptimize(step);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}

// A burst of 1000 PINGs arriving in one read, decoded from a receive buffer.
void decode_stream_bench(benchmark::State& state) {
  qel::Bytes wire;
  // encode_control appends, so the 1000 messages lie back to back in wire.
  for (int i = 0; i < 1000; ++i) encode_control(PING{static_cast<std::uint64_t>(i)}, wire);
  ControlBuffer buffer;
  for (auto _ : state) {
    buffer.append(wire);
    // Stops on an error or when no further message comes out, which ends the round before the next
    // append.
    for (;;) {
      auto r = decode_control(buffer, kControlBodyCap);
      if (!r || !*r) break;
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 1000));
}

BENCHMARK_CAPTURE(encode_bench, ping, ping());
BENCHMARK_CAPTURE(decode_bench, ping, ping());
BENCHMARK_CAPTURE(encode_bench, route16, route16());
BENCHMARK_CAPTURE(decode_bench, route16, route16());
BENCHMARK_CAPTURE(encode_bench, hello, hello());
BENCHMARK_CAPTURE(decode_bench, hello, hello());
BENCHMARK(decode_stream_bench);

}  // namespace
