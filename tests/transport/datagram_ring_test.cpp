/*
 * Checks that datagrams keep their bytes, order and times while the buffers that carry them are
 * used again. A push puts bytes into a bounded ring and says whether they were sent, refused as
 * full or refused as closed. A reader either pops a buffer and recycles it later, or swaps its own
 * item against the oldest one. The growing ring is tested for order alone, and the last test sends
 * datagrams through a tunnel built on two such rings.
 */
#include "qel-transport/datagram_ring.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "qel-transport/tls/tls_tunnel.hpp"
#include "run_sync.hpp"

namespace qel::transport {
namespace {

using test::run_sync;

// The values wrap at 256 and repeat only after 256 bytes, so shifted or left-over bytes show up in
// a comparison. For example, pattern(3, 1) is 1, 8, 15.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

TEST(DatagramRing, ReusedBuffersCarryEachDatagramIntact) {
  // Sizes that shrink and grow across reuse, beyond the reserved room too.
  const std::size_t sizes[] = {1361, 1, 0, 700, 1361, 3000, 64, 2048, 5};
  boost::asio::io_context io;
  auto ring = std::make_shared<DatagramRing>(4);
  const std::uint8_t* first_buffer = nullptr;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(sizes[i]);
    const Bytes sent = pattern(sizes[i], static_cast<std::uint8_t>(i));
    ASSERT_EQ(ring->push(sent), core::TrySend::sent);
    auto got = run_sync(io, DatagramRing::pop(ring));
    // An empty datagram still counts as one: for size 0 the pop has to return a value with no
    // bytes, not nothing.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, sent);
    if (i == 0) first_buffer = got->data();
    // The second datagram is one byte and fits the buffer that held 1361, so the same address must
    // come back.
    if (i == 1) {
      EXPECT_EQ(got->data(), first_buffer) << "a recycled buffer is used again";
    }
    ring->recycle(std::move(*got));
  }
}

TEST(DatagramRing, SwappedTakesKeepOrderAroundTheRing) {
  auto ring = std::make_shared<DatagramRing>(3);
  DatagramRing::Item taken;
  std::uint8_t next_in = 0, next_out = 0;
  for (int round = 0; round < 10; ++round) {
    // The counter is the size offset, the seed and the time stamp at once. It does not move on a
    // refused push, so the next round tries that datagram again. Round one pushes three and later
    // rounds two, which takes the ring around several times.
    while (ring->push(pattern(10 + next_in, next_in), core::Clock::SteadyTime(core::Clock::Duration(next_in))) ==
           core::TrySend::sent)
      ++next_in;
    EXPECT_EQ(ring->size(), 3u);
    for (int k = 0; k < 2; ++k) {
      // The same item goes in on every call, so its old buffer returns to the ring and must not
      // leak bytes into later datagrams.
      ASSERT_TRUE(ring->try_pop_swap(taken));
      EXPECT_EQ(taken.bytes, pattern(10 + next_out, next_out));
      EXPECT_EQ(taken.at.time_since_epoch().count(), next_out);
      ++next_out;
    }
  }
}

TEST(DatagramRing, ClosingRefusesPushesButQueuedDatagramsStillArrive) {
  boost::asio::io_context io;
  auto [producer, consumer] = make_datagram_ring(2);
  ASSERT_EQ(producer->push(Bytes{1}), core::TrySend::sent);
  ASSERT_EQ(producer->push(Bytes{2}), core::TrySend::sent);
  EXPECT_EQ(producer->push(Bytes{3}), core::TrySend::full);
  auto ring = consumer.shared();
  { auto gone = std::move(producer); }
  // The ring still holds two datagrams and is full, yet the answer is closed: that state is
  // reported before lack of room.
  EXPECT_EQ(ring->push(Bytes{4}), core::TrySend::closed);
  for (std::uint8_t v : {1, 2}) {
    auto d = run_sync(io, DatagramRing::pop(ring));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, Bytes{v});
  }
  // Once closed and drained, a pop gives nothing instead of waiting for ever.
  EXPECT_FALSE(run_sync(io, DatagramRing::pop(ring)).has_value());
}

TEST(GrowRing, KeepsOrderWhileGrowingAroundTheWrap) {
  GrowRing<int> ring;
  int in = 0, out = 0;
  for (int round = 0; round < 6; ++round) {
    // The rounds add 10, 19, 28 and so on up to 55, and take out 7 each, so growth happens while
    // the oldest element is no longer in the first slot.
    for (int k = 0; k < 10 + round * 9; ++k) ring.push_back(in++);
    for (int k = 0; k < 7; ++k) ASSERT_EQ(ring.pop_front(), out++);
  }
  while (!ring.empty()) ASSERT_EQ(ring.pop_front(), out++);
  EXPECT_EQ(out, in);
}

TEST(TlsTunnel, RecycledBuffersComeBackWithTheNextDatagramsBytes) {
  boost::asio::io_context io;
  core::ManualClock clock;
  auto state = std::make_shared<TlsTunnelState>(clock);
  auto control = core::make_queue<OutgoingItem>(kControlOutCapacity);
  auto [out_tx, out_rx] = make_datagram_ring(kDatagramOutCapacity);
  auto [in_tx, in_rx] = make_datagram_ring(kDatagramInCapacity);
  // The tunnel gets the sending end of one ring and the receiving end of the other. The test keeps
  // the opposite ends and plays the connection's reader and writer.
  TlsTunnel tls(SocketAddr{}, state, WriterInlet<OutgoingItem>(control.first, state),
                DatagramInlet(std::move(out_tx), state), std::move(in_rx), ChannelBinding{});
  Tunnel& tunnel = tls;
  const Bytes big = pattern(1361, 9), small = pattern(3, 1);
  ASSERT_EQ(in_tx->push(big), core::TrySend::sent);
  auto a = run_sync(io, tunnel.recv_datagram());
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, big);
  tunnel.recycle_datagram(std::move(*a));
  ASSERT_EQ(in_tx->push(small), core::TrySend::sent);
  auto b = run_sync(io, tunnel.recv_datagram());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, small);

  // Outgoing: what the writer takes is what was sent, through reused slots.
  DatagramRing::Item taken;
  // Sizes alternate between 20 and 1361 bytes, so the swapped buffer has to shrink and grow in
  // turn.
  for (std::uint8_t i = 0; i < 4; ++i) {
    const Bytes sent = pattern(i % 2 ? 1361 : 20, i);
    ASSERT_TRUE(tunnel.send_datagram(sent).has_value());
    ASSERT_TRUE(out_rx->try_pop_swap(taken));
    EXPECT_EQ(taken.bytes, sent);
  }
}

}  // namespace
}  // namespace qel::transport
