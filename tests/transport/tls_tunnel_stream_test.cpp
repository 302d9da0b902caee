// The TLS tunnel stream over an in-memory byte stream: framing both ways,
// the writer's priorities and flushes, the reader's idle limit, close
// frames, and the tunnel operations of the TLS kind. The node's bytes are
// written by hand here, not by the client's encoder.

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/async_test_support.hpp"
#include "memory_stream.hpp"
#include "qel-core/async/clock.hpp"
#include "qel-core/control.hpp"
#include "qel-transport/tls/frame_codec.hpp"
#include "qel-transport/tls/tls_tunnel.hpp"
#include "qel-transport/tls/tunnel_stream.hpp"

namespace qel::transport {
namespace {

using core::testing::run_ready;
using core::testing::run_sync;
using core::testing::run_until;
using testing::MemoryStream;
using testing::MemoryStreamState;
using namespace std::chrono_literals;

// Builds one wire frame by hand: a kind byte, the payload length as two big-endian bytes, then the
// payload. A payload of 4000 bytes gets the length bytes 0x0f 0xa0. Only the low 16 bits of the
// size reach the header, so callers keep a payload at or below 65535 bytes.
Bytes frame(std::uint8_t kind, ByteView payload) {
  // Reserved first: g++ 12 at -O3 sees a false bounds overflow otherwise.
  Bytes out;
  out.reserve(3 + payload.size());
  out.push_back(kind);
  out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(payload.size() & 0xff));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
Bytes frame(std::uint8_t kind, const Bytes& payload) { return frame(kind, ByteView(payload)); }

struct ParsedFrame {
  std::uint8_t kind;
  Bytes payload;
};
// Splits written bytes back into frames by stepping 3 + len bytes at a time. It stops at the first
// header or payload that is not complete and drops that rest without reporting it, so a test that
// cares about a cut frame has to check the frame count.
std::vector<ParsedFrame> parse_frames(const Bytes& bytes) {
  std::vector<ParsedFrame> out;
  std::size_t i = 0;
  while (i + 3 <= bytes.size()) {
    std::size_t len = (std::size_t{bytes[i + 1]} << 8) | bytes[i + 2];
    if (i + 3 + len > bytes.size()) break;
    out.push_back({bytes[i], Bytes(bytes.begin() + i + 3, bytes.begin() + i + 3 + len)});
    i += 3 + len;
  }
  return out;
}

// PING 0x2a: type 5, body length 1, varint 42.
const Bytes kPingBytes = {0x05, 0x01, 0x2a};

class TunnelStreamTest : public ::testing::Test {
 protected:
  // Starts a tunnel over the current node state and takes its control channel. The closing
  // run_ready lets the started tasks run as far as they can before a test pushes bytes or moves
  // the clock. An idle limit of 0ms turns the limit off.
  void start(std::chrono::milliseconds idle = 30s) {
    tunnel = start_tunnel_stream(io.get_executor(), std::make_shared<MemoryStream>(node), peer, binding, idle, clock);
    auto taken = run_sync(io, tunnel->take_tunnel_value());
    ASSERT_TRUE(taken.has_value());
    control.emplace(std::move(*taken));
    run_ready(io);
  }
  Result<std::optional<core::ControlMessage>> recv_control(std::uint64_t limit = 16384) {
    return run_sync(io, control->recv(limit));
  }
  // Needs a live tunnel: after tunnel.reset() there is nothing to dereference, so a test that
  // drops the tunnel must take its state beforehand. The cast to a reference throws if the tunnel
  // is of another kind.
  bool finished() { return dynamic_cast<TlsTunnel&>(*tunnel).state()->finished(); }
  TransportError reason() { return dynamic_cast<TlsTunnel&>(*tunnel).state()->close_reason(); }

  // Members are destroyed in reverse order, so the control channel and the tunnel go before the
  // clock and the io_context they were started with. Keep these two first.
  boost::asio::io_context io;
  core::ManualClock clock;
  // The test's own share of the in-memory stream's state. It lets a test feed bytes in, and still
  // read the written bytes and the shut_down and destroyed flags once the tunnel has let go of its
  // stream.
  std::shared_ptr<MemoryStreamState> node = std::make_shared<MemoryStreamState>();
  SocketAddr peer{IpAddr::v4(127, 0, 0, 1), 4433};
  ChannelBinding binding{1, 2, 3};
  std::shared_ptr<Tunnel> tunnel;
  std::optional<ControlChannel> control;
};

// Control messages form one byte stream, and frame borders mean nothing to them. A message may
// span several frames, here 4000 + 4000 + 2000 bytes, and one frame may hold several messages.
TEST_F(TunnelStreamTest, ControlMessageSplitOverFramesAndPackedInOne) {
  start();
  // PADDING of 9997 zero bytes: type 0, length 9997 as a 2-byte varint
  // (0x67 0x0d), then the body: 10000 bytes in all.
  Bytes padding = {0x00, 0x67, 0x0d};
  padding.resize(10000, 0);
  node->push(frame(0, ByteView(padding).subspan(0, 4000)));
  node->push(frame(0, ByteView(padding).subspan(4000, 4000)));
  node->push(frame(0, ByteView(padding).subspan(8000, 2000)));
  auto first = recv_control();
  ASSERT_TRUE(first.has_value()) << first.error().display();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(std::get<core::PADDING>(**first).len, 9997u);

  // Two messages of three bytes each share one frame. The first receive must leave the other three
  // bytes for the second, because no further frame is pushed.
  Bytes two = kPingBytes;
  two.insert(two.end(), {0x06, 0x01, 0x07});  // PONG 7
  node->push(frame(0, two));
  auto ping = recv_control();
  auto pong = recv_control();
  ASSERT_TRUE(ping && *ping && pong && *pong);
  EXPECT_EQ(std::get<core::PING>(**ping).value, 42u);
  EXPECT_EQ(std::get<core::PONG>(**pong).value, 7u);
}

TEST_F(TunnelStreamTest, UnknownFrameKindsAreSkipped) {
  start();
  // The unknown frame goes first, and all three arrive in one piece. If the reader skipped
  // anything but exactly its four payload bytes, it would take the next header from the wrong
  // place and the PING and the datagram would be lost.
  Bytes bytes = frame(7, Bytes{1, 2, 3, 4});
  auto f2 = frame(0, kPingBytes);
  bytes.insert(bytes.end(), f2.begin(), f2.end());
  auto f3 = frame(1, Bytes{0x45, 0});
  bytes.insert(bytes.end(), f3.begin(), f3.end());
  node->push(bytes);
  auto m = recv_control();
  ASSERT_TRUE(m && *m);
  EXPECT_EQ(std::get<core::PING>(**m).value, 42u);
  auto d = run_sync(io, tunnel->recv_datagram());
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, (Bytes{0x45, 0}));
  // Received bytes count payloads without the 3-byte headers, and the skipped frame counts too: 4
  // + 3 + 2 = 9. The datagram counter rises for kind 1 alone.
  EXPECT_EQ(tunnel->path_stats().bytes_received, 4u + 3u + 2u);
  EXPECT_EQ(tunnel->path_stats().datagrams_received, 1u);
}

TEST_F(TunnelStreamTest, CloseFramesFromTheNode) {
  struct Case {
    Bytes payload;
    std::optional<TransportError> expected;  // nothing: ignored
  };
  // A close payload is a four-byte big-endian code followed by the detail text. Three bytes cannot
  // hold the code, so that frame is ignored. A code without a name is kept as Other, and a byte
  // that is not valid UTF-8 turns into the replacement character, as 0xff does in the last case.
  std::vector<Case> cases = {
      {{0, 0, 7}, std::nullopt},
      {{0, 0, 0, 7}, TransportError::closed_by_peer(core::CloseCode::Superseded, "")},
      {{0, 0, 0, 8, 'b', 'y', 'e'}, TransportError::closed_by_peer(core::CloseCode::Internal, "bye")},
      {{0, 0, 0, 9}, TransportError::closed_by_peer(core::CloseCode::Other(9), "")},
      {{0, 0, 0, 0, 0xff, 'x'}, TransportError::closed_by_peer(core::CloseCode::Normal, "\xef\xbf\xbdx")},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh state, since the stream of the case before has ended. start() reads
    // node, so the swap has to come first.
    node = std::make_shared<MemoryStreamState>();
    start();
    node->push(frame(2, c.payload));
    run_ready(io);
    if (!c.expected) {
      EXPECT_FALSE(dynamic_cast<TlsTunnel&>(*tunnel).state()->closing());
      // An ignored close leaves the tunnel running. Dropping both handles ends it, and the wait
      // for destroyed makes sure its stream is gone before the next case replaces node.
      tunnel.reset();
      control.reset();
      ASSERT_TRUE(run_until(io, [&] { return node->destroyed; }));
      continue;
    }
    ASSERT_TRUE(run_until(io, [&] { return finished(); }));
    EXPECT_EQ(reason(), *c.expected) << reason().display();
    // The writer's own "closed" does not replace the node's reason.
    EXPECT_EQ(reason().display(), c.expected->display());
    // A receive after the close fails with the node's reason, not with a general end of stream.
    auto recv = recv_control();
    ASSERT_FALSE(recv.has_value());
    EXPECT_EQ(*transport_error(recv.error()), *c.expected);
    tunnel.reset();
    control.reset();
  }
  EXPECT_EQ(TransportError::closed_by_peer(core::CloseCode::Superseded, "newer session").display(),
            "closed by peer: Superseded newer session");
}

// The close payload must fit the 16-bit frame length. The code takes 4 bytes, so 65531 of the
// 70000 reason characters are kept and the payload is exactly 65535 bytes. The cut reason must not
// spill into a second frame. Locally the end reads as "closed", without the code or the reason.
TEST_F(TunnelStreamTest, LocalCloseSendsOneCutCloseFrameAndEnds) {
  start();
  std::string long_reason(70000, 'r');
  tunnel->close(core::CloseCode::Shutdown, long_reason);
  ASSERT_TRUE(run_until(io, [&] { return finished(); }));
  auto frames = parse_frames(node->take_written());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].kind, 2);
  ASSERT_EQ(frames[0].payload.size(), 65535u);
  EXPECT_EQ((Bytes(frames[0].payload.begin(), frames[0].payload.begin() + 4)), (Bytes{0, 0, 0, 6}));
  EXPECT_TRUE(node->shut_down);
  EXPECT_EQ(reason().display(), "connection lost: closed");
}

TEST_F(TunnelStreamTest, WriterPutsControlFirstAndFlushesABurstOnce) {
  start();
  // Holding the writes keeps the writer busy with the first datagram, so the items sent next have
  // to queue up and their order and batching can be seen.
  node->hold_writes = true;
  ASSERT_TRUE(tunnel->send_datagram(Bytes{0x45, 1}).has_value());
  run_ready(io);  // the writer is now stuck writing the first datagram
  ASSERT_TRUE(tunnel->send_datagram(Bytes{0x45, 2}).has_value());
  ASSERT_TRUE(tunnel->send_datagram(Bytes{0x45, 3}).has_value());
  auto send = control->send(core::PING{42});
  // The awaitable does nothing until it is spawned. It is spawned after both datagrams are queued,
  // so the PING can come before them only if the writer prefers control over arrival order.
  boost::asio::co_spawn(io.get_executor(), std::move(send), boost::asio::detached);
  run_ready(io);
  // Read while the first write is still held, so the difference below covers the flush after that
  // write and the flush of the burst.
  auto flushes_before = node->flushes;
  node->release_writes();
  run_ready(io);
  auto frames = parse_frames(node->take_written());
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].payload, (Bytes{0x45, 1}));
  EXPECT_EQ(frames[1].kind, 0);
  EXPECT_EQ(frames[1].payload, kPingBytes);
  EXPECT_EQ(frames[2].payload, (Bytes{0x45, 2}));
  EXPECT_EQ(frames[3].payload, (Bytes{0x45, 3}));
  // The first flush finishes, then the three queued items share one.
  EXPECT_EQ(node->flushes - flushes_before, 2u);
  // One write for the first datagram, and one for the PING and two datagrams together.
  EXPECT_EQ(node->writes, 2u);
  EXPECT_EQ(tunnel->path_stats().datagrams_sent, 3u);
  // Sent bytes count payloads without headers, control included: 3 for the PING and 3 * 2 for the
  // datagrams.
  EXPECT_EQ(tunnel->path_stats().bytes_sent, 3u + 6u);
}

// The clock moves before the writer gets to run, so the whole advance counts as time spent in the
// queue. At exactly 300 ms a datagram is still sent; at 301 ms it is dropped and neither counter
// moves.
TEST_F(TunnelStreamTest, StaleDatagramsAreDroppedUncounted) {
  start();
  ASSERT_TRUE(tunnel->send_datagram(Bytes{0x45, 1}).has_value());
  clock.advance(300ms);
  run_ready(io);
  EXPECT_EQ(parse_frames(node->take_written()).size(), 1u);

  ASSERT_TRUE(tunnel->send_datagram(Bytes{0x45, 2}).has_value());
  clock.advance(301ms);
  run_ready(io);
  EXPECT_TRUE(node->take_written().empty());
  EXPECT_EQ(tunnel->path_stats().datagrams_sent, 1u);
  EXPECT_EQ(tunnel->path_stats().bytes_sent, 2u);
}

// Incoming data restarts the limit. The PING arrives at 29 s, so at 58 s the tunnel has been
// silent for 29 s and lives on; at 59 s the silence reaches the full 30 s and the tunnel ends.
TEST_F(TunnelStreamTest, IdleTimeoutEndsASilentTunnel) {
  start(30s);
  clock.advance(29s);
  run_ready(io);
  node->push(frame(0, kPingBytes));
  // The reader must take the frame while the clock still shows 29 s; otherwise the silence would
  // be measured from a later time.
  run_ready(io);
  clock.advance(29s);
  run_ready(io);
  EXPECT_FALSE(dynamic_cast<TlsTunnel&>(*tunnel).state()->closing());
  clock.advance(1s);
  run_ready(io);
  ASSERT_TRUE(run_until(io, [&] { return finished(); }));
  EXPECT_EQ(reason().display(), "connection lost: idle timeout");
  // A message that arrived before the end is still delivered, then the end.
  auto m = recv_control();
  ASSERT_TRUE(m && *m);
  auto end = recv_control();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().display(), "connection lost: idle timeout");
}

TEST_F(TunnelStreamTest, IdleTimeoutZeroMeansNoLimit) {
  start(0ms);
  clock.advance(std::chrono::hours(24));
  run_ready(io);
  EXPECT_FALSE(dynamic_cast<TlsTunnel&>(*tunnel).state()->closing());
  // Receiving after a whole silent day shows that the reader is still at work, not merely that no
  // close was recorded.
  node->push(frame(0, kPingBytes));
  auto m = recv_control();
  ASSERT_TRUE(m && *m);
}

TEST_F(TunnelStreamTest, StreamEndingMidFrameIsALoss) {
  start();
  // The header announces 10 payload bytes but only 5 follow before the end. The partial datagram
  // is not delivered; receiving and sending both report the recorded loss.
  node->push(Bytes{1, 0, 10, 0x45, 0, 0, 0, 0});
  node->end();
  ASSERT_TRUE(run_until(io, [&] { return finished(); }));
  EXPECT_EQ(reason().kind, TransportError::Kind::ConnectionLost);
  EXPECT_EQ(reason().text, "unexpected end of stream");
  auto d = run_sync(io, tunnel->recv_datagram());
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().display(), "connection lost: unexpected end of stream");
  auto send = tunnel->send_datagram(Bytes{0x45});
  ASSERT_FALSE(send.has_value());
  EXPECT_EQ(send.error().display(), "connection lost: unexpected end of stream");
}

TEST_F(TunnelStreamTest, ReadErrorIsRecordedWithItsText) {
  start();
  node->error("connection reset by peer");
  ASSERT_TRUE(run_until(io, [&] { return finished(); }));
  EXPECT_EQ(reason(), TransportError::connection_lost("connection reset by peer"));
}

TEST_F(TunnelStreamTest, UndecodableControlBytesFailTheReceiveOnly) {
  start();
  // MTU with a 3-byte body: the value does not fit 16 bits.
  node->push(frame(0, Bytes{0x08, 0x03, 0x80, 0x01, 0x00}));
  // This PING shows that the bad message is consumed: the next receive starts cleanly behind it,
  // and the tunnel stays open.
  node->push(frame(0, kPingBytes));
  auto bad = recv_control();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(transport_error(bad.error())->kind, TransportError::Kind::Frame);
  EXPECT_TRUE(bad.error().display().starts_with("invalid control frame: ")) << bad.error().display();
  auto good = recv_control();
  ASSERT_TRUE(good && *good);
  EXPECT_FALSE(dynamic_cast<TlsTunnel&>(*tunnel).state()->closing());
}

TEST_F(TunnelStreamTest, TunnelOperationsOfTheTlsKind) {
  start();
  EXPECT_EQ(tunnel->transport(), TransportKind::TlsTcp);
  EXPECT_EQ(transport_kind_name(tunnel->transport()), "tls_tcp");
  EXPECT_EQ(tunnel->remote_address(), peer);
  // The limit is inclusive: 1361 bytes are accepted and 1362 are refused at once by send_datagram.
  EXPECT_EQ(tunnel->max_datagram_size(), std::optional<std::size_t>(1361));
  EXPECT_TRUE(tunnel->send_datagram(Bytes(1361, 0x45)).has_value());
  auto big = tunnel->send_datagram(Bytes(1362, 0x45));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().display(), "datagram exceeds the path limit");

  // The tunnel value can be taken once, and start() has already done so.
  auto again = run_sync(io, tunnel->take_tunnel_value());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(transport_error(again.error())->kind, TransportError::Kind::StreamClosed);

  tunnel->close(core::CloseCode::Normal, "");
  ASSERT_TRUE(run_until(io, [&] { return finished(); }));
  // The channel binding stays readable after the tunnel has finished.
  auto b = tunnel->export_channel_binding();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, binding);
  bool closed = false;
  // The coroutine uses the lambda's captures by reference, so the lambda and closed must outlive
  // it. run_sync runs it to its end here. Waiting on a tunnel that has already finished must
  // return too.
  auto wait = [&]() -> boost::asio::awaitable<void> {
    co_await tunnel->closed();
    closed = true;
  };
  run_sync(io, wait());
  EXPECT_TRUE(closed);
}

TEST_F(TunnelStreamTest, DroppingTheTunnelEndsTheWriterGracefully) {
  start();
  // Taken before the reset, because the fixture's finished() and reason() go through tunnel.
  auto state = dynamic_cast<TlsTunnel&>(*tunnel).state();
  tunnel.reset();
  control.reset();
  ASSERT_TRUE(run_until(io, [&] { return state->finished(); }));
  EXPECT_TRUE(node->shut_down);
  EXPECT_EQ(state->close_reason().display(), "connection lost: closed");
  ASSERT_TRUE(run_until(io, [&] { return node->destroyed; }));
}

// The tunnel's queue ends without the stream tasks behind them.
struct BareTunnel {
  core::ManualClock clock;
  std::shared_ptr<TlsTunnelState> state = std::make_shared<TlsTunnelState>(clock);
  // The test keeps both ends of the control queue. With nothing reading the receiver, the queue
  // fills up and stays full.
  std::pair<core::QueueSender<OutgoingItem>, core::QueueReceiver<OutgoingItem>> control =
      core::make_queue<OutgoingItem>(kControlOutCapacity);
  // Shared with the tunnel's sending end, so a test can play the writer by popping items itself.
  std::shared_ptr<DatagramRing> datagrams = std::make_shared<DatagramRing>(kDatagramOutCapacity);
  std::shared_ptr<DatagramRing> in = std::make_shared<DatagramRing>(kDatagramInCapacity);
  // Built from the members above, so it has to stay declared after them.
  TlsTunnel tunnel{SocketAddr{},
                   state,
                   WriterInlet<OutgoingItem>(control.first, state),
                   DatagramInlet(DatagramRingEnd(datagrams), state),
                   DatagramRingEnd(in),
                   ChannelBinding{}};
};

TEST(TlsTunnel, ADatagramDroppedOnAFullQueueIsReportedAsASendError) {
  BareTunnel t;
  for (std::size_t i = 0; i < kDatagramOutCapacity; ++i) ASSERT_TRUE(t.tunnel.send_datagram(Bytes{0x45}).has_value());
  auto full = t.tunnel.send_datagram(Bytes{0x45});
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(transport_error(full.error())->kind, TransportError::Kind::QueueFull);
  // The refused datagram must not push out a queued one, and a full queue does not close the
  // tunnel.
  EXPECT_EQ(t.datagrams->size(), kDatagramOutCapacity);
  EXPECT_FALSE(t.state->closing());
}

// The room wait as the uplink uses it: blocked only when full, woken once
// the writer took a quarter of the queue, and at once by either end.
TEST(TlsTunnel, AFullQueueBlocksTheSenderUntilAQuarterDrained) {
  struct Case {
    const char* name;
    std::function<void(BareTunnel&)> end;  // null: drain
  };
  const std::vector<Case> cases = {
      {"drained", nullptr},
      {"closed here", [](BareTunnel& t) { t.tunnel.close(core::CloseCode::Normal, ""); }},
      {"lost", [](BareTunnel& t) { t.state->set_close_reason(Loss{"reset"}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BareTunnel t;
    boost::asio::io_context io;
    bool roomy = false;
    // It refers to t and roomy, which live for one pass of the loop, so each spawned wait has to
    // finish before the pass ends.
    auto wait = [&]() -> boost::asio::awaitable<void> {
      auto room = t.tunnel.send_room();
      co_await std::move(room);
      roomy = true;
    };
    EXPECT_FALSE(t.tunnel.send_blocked());
    boost::asio::co_spawn(io, wait(), boost::asio::detached);
    run_ready(io);
    EXPECT_TRUE(roomy) << "room now: at once";
    roomy = false;
    // Fills all places but one. The sender counts as blocked only once the last place is taken.
    for (std::size_t i = 0; i + 1 < kDatagramOutCapacity; ++i) ASSERT_TRUE(t.tunnel.send_datagram(Bytes{0x45}));
    EXPECT_FALSE(t.tunnel.send_blocked());
    ASSERT_TRUE(t.tunnel.send_datagram(Bytes{0x45}));
    ASSERT_TRUE(t.tunnel.send_blocked());
    auto refused = t.tunnel.send_datagram(Bytes{0x45});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(transport_error(refused.error())->kind, TransportError::Kind::QueueFull);

    boost::asio::co_spawn(io, wait(), boost::asio::detached);
    run_ready(io);
    EXPECT_FALSE(roomy);
    DatagramRing::Item taken;
    if (!c.end) {
      // One pop short of a quarter. send_blocked() already turns false after the first pop, while
      // a waiting sender sleeps until the full quarter is free, so it is not woken for every
      // single place.
      for (std::size_t i = 0; i + 1 < kDatagramOutCapacity / 4; ++i) ASSERT_TRUE(t.datagrams->try_pop_swap(taken));
      run_ready(io);
      EXPECT_FALSE(roomy) << "woken before a quarter drained";
      EXPECT_FALSE(t.tunnel.send_blocked());
      ASSERT_TRUE(t.datagrams->try_pop_swap(taken));
    } else {
      c.end(t);
    }
    run_ready(io);
    EXPECT_TRUE(roomy);
    // In the two ending cases the test pops nothing, yet the sender must not count as blocked, or
    // it would wait for room instead of learning that the tunnel is closing.
    EXPECT_FALSE(t.tunnel.send_blocked());
  }
}

TEST(TlsTunnel, CloseOnAFullControlQueueRecordsClosedAndReturns) {
  BareTunnel t;
  // With the control queue full there is no place for a close frame. close() must still return and
  // record the end itself, so that later sends fail.
  for (std::size_t i = 0; i < kControlOutCapacity; ++i)
    ASSERT_EQ(t.control.first.try_send(OutgoingItem(ControlItem{Bytes{1}})), core::TrySend::sent);
  t.tunnel.close(core::CloseCode::Normal, "bye");
  EXPECT_TRUE(t.state->closing());
  EXPECT_EQ(t.state->close_reason().display(), "connection lost: closed");
  auto after = t.tunnel.send_datagram(Bytes{0x45});
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().display(), "connection lost: closed");
}

TEST(TlsTunnel, NoRecordedReasonReadsAsConnectionClosed) {
  core::ManualClock clock;
  TlsTunnelState state(clock);
  EXPECT_EQ(state.close_reason().display(), "connection lost: connection closed");
  state.set_close_reason(PeerClose{core::CloseCode::Timeout, "late"});
  // The first recorded reason wins, so a later loss does not hide what the peer said.
  state.set_close_reason(Loss{"closed"});
  EXPECT_EQ(state.close_reason().display(), "closed by peer: Timeout late");
}

TEST(TlsFrames, EncodingSplitsLongPayloadsAndSkipsEmptyOnes) {
  Bytes out;
  append_frames(0, Bytes{}, out);
  EXPECT_TRUE(out.empty());
  // 70000 bytes split into 65535 + 4465. The second header therefore starts at 3 + 65535 = 65538,
  // and its length 4465 is 0x1171. An empty payload yields no bytes at all, not even a header.
  append_frames(1, Bytes(70000, 7), out);
  ASSERT_EQ(out.size(), 3u + 65535u + 3u + 4465u);
  EXPECT_EQ((Bytes(out.begin(), out.begin() + 3)), (Bytes{1, 0xff, 0xff}));
  EXPECT_EQ((Bytes(out.begin() + 65538, out.begin() + 65541)), (Bytes{1, 0x11, 0x71}));
}

}  // namespace
}  // namespace qel::transport
