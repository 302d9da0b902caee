// The QUIC connection core without sockets: the packets it writes, its
// timers driven by timestamps the test chooses, and its close.

#include <gtest/gtest.h>

#include <functional>

#include "qel-transport/quic/quic_core.hpp"
#include "qel-transport/tls_trust.hpp"

namespace qel::transport::quic {
namespace {

constexpr Timestamp kMs = 1'000'000;
constexpr Timestamp kStart = 1'000'000 * kMs;

struct Batch {
  Bytes bytes;
  std::size_t segment;
};

// Keeps what the core wrote.
class RecordingSink final : public PacketSink {
 public:
  bool send(ByteView packets, std::size_t segment) override {
    batches.push_back({Bytes(packets.begin(), packets.end()), segment});
    return true;
  }
  std::size_t packets() const {
    std::size_t n = 0;
    for (const auto& b : batches) n += (b.bytes.size() + b.segment - 1) / b.segment;
    return n;
  }
  std::vector<Batch> batches;
};

QuicSettings settings(std::uint64_t idle_ms = 30000) {
  QuicSettings s;
  auto config = TlsClientConfig::make(trust::Pinned{std::array<std::uint8_t, 32>{}}, {TlsVersion::Tls13});
  EXPECT_TRUE(config.has_value());
  (*config)->set_alpn({"h3"});
  s.client_config = *config;
  s.idle_timeout_ms = idle_ms;
  return s;
}

std::unique_ptr<QuicCore> make_core(std::uint64_t idle_ms = 30000) {
  const udp_endpoint local(boost::asio::ip::make_address("127.0.0.1"), 40000);
  const udp_endpoint remote(boost::asio::ip::make_address("127.0.0.1"), 443);
  auto core = QuicCore::create(local, remote, "localhost", settings(idle_ms), kStart);
  EXPECT_TRUE(core.has_value()) << (core ? "" : core.error().display());
  return std::move(*core);
}

bool is_initial(ByteView p) {
  // Long header, type Initial, version 1.
  return p.size() >= 5 && (p[0] & 0xf0) == 0xc0 && p[1] == 0 && p[2] == 0 && p[3] == 0 && p[4] == 1;
}

TEST(QuicCore, FirstFlightIsOnePaddedInitialThenNothingUntilItsTimer) {
  auto core = make_core();
  RecordingSink sink;
  core->write(sink, kStart);
  ASSERT_EQ(sink.batches.size(), 1u);
  const Batch& first = sink.batches[0];
  EXPECT_TRUE(is_initial(first.bytes));
  // A client's Initial datagram is padded to at least 1200 bytes.
  EXPECT_GE(first.bytes.size(), 1200u);
  EXPECT_LE(first.bytes.size(), QuicCore::kMaxUdpPayload);

  // Nothing new to say at the same moment.
  core->write(sink, kStart);
  EXPECT_EQ(sink.batches.size(), 1u);

  // The loss timer re-sends the Initial, and only when it is due.
  const Timestamp due = core->expiry();
  ASSERT_NE(due, kNoExpiry);
  EXPECT_GT(due, kStart);
  core->on_expiry(sink, due);
  core->write(sink, due);
  ASSERT_GE(sink.batches.size(), 2u);
  EXPECT_TRUE(is_initial(sink.batches[1].bytes));
  EXPECT_GT(core->expiry(), due);
  EXPECT_FALSE(core->closed());
}

TEST(QuicCore, SilenceUntilTheIdleTimeoutClosesWithoutAPacket) {
  auto core = make_core(2000);
  RecordingSink sink;
  core->write(sink, kStart);
  Timestamp now = kStart;
  // Follow the timers as the driver would until the connection gives up.
  for (int i = 0; i < 100 && !core->closed(); ++i) {
    now = std::max(now, core->expiry());
    core->on_expiry(sink, now);
    core->write(sink, now);
  }
  ASSERT_TRUE(core->closed());
  EXPECT_EQ(core->close_info()->text, "timed out");
  EXPECT_GE(now, kStart + 2000 * kMs);
  EXPECT_LT(now, kStart + 4000 * kMs);
  EXPECT_TRUE(core->take_changed());
  // Closed: no timer, no writes, datagrams refused.
  EXPECT_EQ(core->expiry(), kNoExpiry);
  const std::size_t before = sink.batches.size();
  core->write(sink, now);
  EXPECT_EQ(sink.batches.size(), before);
  EXPECT_EQ(core->queue_datagram({}, Bytes{1}), QuicCore::DatagramResult::Closed);
}

TEST(QuicCore, ApplicationCloseWritesOneCloseAndEndsEverything) {
  auto core = make_core();
  RecordingSink sink;
  core->write(sink, kStart);
  sink.batches.clear();
  core->close_application(0x101, "bye", sink, kStart + kMs);
  ASSERT_EQ(sink.batches.size(), 1u);
  EXPECT_EQ(sink.packets(), 1u);
  ASSERT_TRUE(core->closed());
  EXPECT_EQ(core->close_info()->code, 0x101u);
  EXPECT_EQ(core->close_info()->reason, "bye");
  // A second close, timers and writes send nothing more.
  core->close_application(0x102, "again", sink, kStart + 2 * kMs);
  core->on_expiry(sink, kStart + 10'000 * kMs);
  core->write(sink, kStart + 10'000 * kMs);
  EXPECT_EQ(sink.batches.size(), 1u);
  EXPECT_EQ(core->close_info()->code, 0x101u);
}

TEST(QuicCore, DatagramsWaitForTheHandshake) {
  auto core = make_core();
  RecordingSink sink;
  core->write(sink, kStart);
  EXPECT_FALSE(core->handshake_done());
  // The node's datagram limit is not known yet.
  EXPECT_FALSE(core->max_datagram_payload().has_value());
  EXPECT_EQ(core->queue_datagram({}, Bytes{1}), QuicCore::DatagramResult::Unsupported);
  EXPECT_EQ(core->datagram_bytes_queued(), 0u);
}

// The connection id the node must address us by: the source id of our
// Initial (after the first byte, the version, the 18-byte destination id).
Bytes our_connection_id(const Bytes& initial) {
  const std::size_t dcid_len = initial[5];
  const std::size_t scid_at = 6 + dcid_len;
  const std::size_t scid_len = initial[scid_at];
  return Bytes(initial.begin() + scid_at + 1, initial.begin() + scid_at + 1 + scid_len);
}

Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(QuicCore, StrayDatagramsAreDroppedAndTheConnectionStands) {
  const udp_endpoint stranger(boost::asio::ip::make_address("127.0.0.1"), 5555);
  struct Case {
    const char* name;
    std::function<Bytes(const Bytes& ours)> make;
    bool counted;  // dropped before ngtcp2 or refused by it as a packet
  };
  const Bytes foreign(17, 0x77);
  const std::vector<Case> cases = {
      {"empty", [](const Bytes&) { return Bytes{}; }, true},
      {"1200 zero bytes", [](const Bytes&) { return Bytes(1200, 0); }, true},
      {"cut long header", [](const Bytes&) { return Bytes{0xc0, 0, 0, 0, 1, 17, 0x77}; }, true},
      {"short header, unknown id",
       [&](const Bytes&) { return concat({Bytes{0x40}, foreign, Bytes(40, 0x33)}); }, true},
      {"Initial to an unknown id",
       [&](const Bytes&) { return concat({Bytes{0xc0, 0, 0, 0, 1, 17}, foreign, Bytes{0}, Bytes(1200, 0x33)}); },
       true},
      {"Initial to our id, undecryptable",
       [](const Bytes& ours) {
         return concat({Bytes{0xc0, 0, 0, 0, 1, static_cast<std::uint8_t>(ours.size())}, ours, Bytes{0, 0, 0x44, 0xb0},
                        Bytes(1200, 0x33)});
       },
       false},
      {"short header to our id, no keys yet",
       [](const Bytes& ours) { return concat({Bytes{0x40}, ours, Bytes(60, 0x33)}); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto core = make_core();
    RecordingSink sink;
    core->write(sink, kStart);
    ASSERT_EQ(sink.batches.size(), 1u);
    const Bytes ours = our_connection_id(sink.batches[0].bytes);
    ASSERT_EQ(ours.size(), 17u);
    const auto before = core->stats().counters.stray_packets;
    core->on_packet(stranger, c.make(ours), sink, kStart + kMs);
    core->on_packet(stranger, c.make(ours), sink, kStart + 2 * kMs);
    EXPECT_FALSE(core->closed()) << core->close_info()->text;
    // Nothing written in answer: no CONNECTION_CLOSE went out.
    core->write(sink, kStart + 2 * kMs);
    EXPECT_EQ(sink.batches.size(), 1u);
    if (c.counted) {
      EXPECT_EQ(core->stats().counters.stray_packets, before + 2);
    }
    // The handshake goes on: the Initial is sent again when its timer is due.
    const Timestamp due = core->expiry();
    ASSERT_NE(due, kNoExpiry);
    core->on_expiry(sink, due);
    core->write(sink, due);
    ASSERT_GE(sink.batches.size(), 2u);
    EXPECT_TRUE(is_initial(sink.batches[1].bytes));
  }
}

}  // namespace
}  // namespace qel::transport::quic
