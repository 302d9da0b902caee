/*
 * Runs a tunnel over one byte stream with two tasks that meet in a shared state. The writer takes
 * control items and datagrams from their queues, packs them into frames and flushes when both
 * queues are empty; the reader decodes frames and hands payloads to the incoming queues while a
 * supervising loop watches for closing and idleness. Either side ends the tunnel by recording a
 * reason, which sets closing and so stops the other. Only the writer marks the tunnel finished,
 * after its last attempt to write.
 */
#include "qel-transport/tls/tunnel_stream.hpp"

#include <atomic>

#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "qel-core/async/sleep.hpp"
#include "qel-core/async/task.hpp"
#include "qel-transport/tls/frame_codec.hpp"
#include "qel-transport/tls/tls_tunnel.hpp"

namespace qel::transport {
namespace {

using core::Clock;

// ---- writer -----------------------------------------------------------------

class FrameWriter {
 public:
  explicit FrameWriter(std::shared_ptr<ByteStream> stream) : stream_(std::move(stream)) {
    // Room for a full batch plus one frame of the largest size, so a frame bigger than the batch
    // limit still fits.
    buf_.reserve(kStreamBufferSize + kFrameHeaderSize + kMaxFramePayload);
  }

  // Success means the frames are buffered, not sent; flush() pushes out the rest. A payload of 2 *
  // kMaxFramePayload + 1 bytes becomes three frames, the last with one byte, and an empty payload
  // writes no frame.
  asio::awaitable<Result<void>> write_frame(std::uint8_t kind, ByteView payload) {
    while (!payload.empty()) {
      std::size_t n = std::min(payload.size(), kMaxFramePayload);
      // Drains before the limit would be passed, so small frames gather into one stream write.
      if (buf_.size() + kFrameHeaderSize + n > kStreamBufferSize) {
        auto r = co_await drain();
        if (!r) co_return r;
      }
      append_frames(kind, payload.first(n), buf_);
      payload = payload.subspan(n);
    }
    co_return Result<void>{};
  }

  asio::awaitable<Result<void>> flush() {
    auto r = co_await drain();
    if (!r) co_return r;
    co_return co_await stream_->flush();
  }

  asio::awaitable<Result<void>> flush_and_shutdown() {
    auto r = co_await flush();
    if (!r) co_return r;
    co_return co_await stream_->shutdown();
  }

 private:
  asio::awaitable<Result<void>> drain() {
    if (buf_.empty()) co_return Result<void>{};
    auto r = co_await stream_->write(buf_);
    // Cleared on failure too: the writer task gives up after a failed write, so nothing is
    // retried.
    buf_.clear();
    co_return r;
  }

  std::shared_ptr<ByteStream> stream_;
  Bytes buf_;
};

asio::awaitable<void> tls_writer_task(std::shared_ptr<ByteStream> stream, core::QueueReceiver<OutgoingItem> control_rx,
                                      DatagramRingEnd datagram_rx, std::shared_ptr<TlsTunnelState> state) {
  FrameWriter writer(stream);
  // Swapped with the ring's slot on every take, so buffers go round.
  DatagramRing::Item d;
  Clock& clock = state->clock();
  // A closed queue can still hold items; it has ended only once it is empty as well.
  auto ended = [](const auto& rx) { return rx.is_closed() && rx.size() == 0; };
  auto datagrams_ended = [&] { return datagram_rx->is_closed() && datagram_rx->size() == 0; };

  // Callers return right after this, skipping the final flush and shutdown, so finished must be
  // set here or closed() would wait forever.
  auto fail_write = [&](const Error& e) {
    state->set_close_reason(Loss{e.display()});
    state->set_finished();
  };

  for (;;) {
    bool took = false;
    // Control goes first on every pass: a datagram is taken only when no control item is waiting.
    if (auto item = control_rx.try_recv()) {
      took = true;
      if (auto* c = std::get_if<ControlItem>(&*item)) {
        auto r = co_await writer.write_frame(kFrameControl, c->bytes);
        if (!r) co_return fail_write(r.error());
        state->bytes_written.fetch_add(c->bytes.size(), std::memory_order_relaxed);
      } else {
        const auto& close = std::get<CloseItem>(*item);
        auto payload = close_frame_payload(close.code, close.reason);
        auto r = co_await writer.write_frame(kFrameClose, payload);
        if (!r) co_return fail_write(r.error());
        // Items queued behind the close are not sent; the close frame itself leaves with the final
        // flush below.
        break;
      }
    } else if (ended(control_rx)) {
      // Every control sender is gone without a close item; datagrams still queued are left unsent.
      break;
    } else if (datagram_rx->try_pop_swap(d)) {
      // Set even if the datagram turns out stale: when it is the last one queued, the frames
      // buffered before it still need the flush below.
      took = true;
      auto now = clock.now();
      // A datagram aged exactly 300 ms is still sent, anything older is dropped. The first
      // comparison keeps a queue time later than now from counting as stale.
      bool stale = d.at < now && now - d.at > kStaleDatagramAge;
      if (!stale) {
        auto r = co_await writer.write_frame(kFrameDatagram, d.bytes);
        if (!r) co_return fail_write(r.error());
        state->bytes_written.fetch_add(d.bytes.size(), std::memory_order_relaxed);
        state->datagrams_written.fetch_add(1, std::memory_order_relaxed);
      }
    } else if (datagrams_ended()) {
      break;
    } else if (state->closing()) {
      // Tested after both queues, so what was queued before closing is still written.
      break;
    } else {
      // Queued items, departing inlets and closing all share this one wake, so the loop looks at
      // everything again instead of trusting the cause.
      co_await state->writer_woken();
      continue;
    }
    // Frames queued back to back share one flush.
    if (took && control_rx.size() == 0 && datagram_rx->size() == 0) {
      auto r = co_await writer.flush();
      if (!r) co_return fail_write(r.error());
    }
  }

  // Whatever the final flush and shutdown give, the tunnel has ended.
  auto last = writer.flush_and_shutdown();
  // The time limit keeps a peer that stops reading from holding up closed() for good.
  co_await core::with_timeout(clock, kWriterCloseGrace, std::move(last));
  // Kept only if no reason was recorded earlier, but it sets closing either way, which stops the
  // reader task.
  state->set_close_reason(Loss{"closed"});
  state->set_finished();
}

// ---- reader -----------------------------------------------------------------

// The reader's current deadline in clock ticks; kNoDeadline while it is not
// waiting on the stream.
constexpr Clock::Duration::rep kNoDeadline = std::numeric_limits<Clock::Duration::rep>::max();

struct ReaderShared {
  // Written by frame_loop and read by tls_reader_task, as a plain tick count so that it fits an
  // atomic.
  std::atomic<Clock::Duration::rep> deadline{kNoDeadline};
};

asio::awaitable<void> frame_loop(std::shared_ptr<ByteStream> stream, std::chrono::milliseconds idle_timeout,
                                 core::QueueSender<Bytes> control_in, DatagramRingEnd datagram_in,
                                 std::shared_ptr<TlsTunnelState> state, std::shared_ptr<ReaderShared> shared) {
  FrameDecoder decoder;
  bool control_gone = false;
  Clock& clock = state->clock();
  // The decoder phase the deadline was set for; all bits set stands for none, so the next pass
  // arms afresh.
  std::uint64_t armed_phase = ~std::uint64_t{0};
  auto disarm = [&] {
    shared->deadline.store(kNoDeadline, std::memory_order_relaxed);
    armed_phase = ~std::uint64_t{0};
  };

  for (;;) {
    // Empties the decoder of complete frames before the next read asks it for writable space.
    while (auto f = decoder.next()) {
      state->bytes_read.fetch_add(f->payload.size(), std::memory_order_relaxed);
      switch (f->kind) {
        case kFrameControl: {
          // Once the control owner is gone, later control payloads are counted and discarded while
          // datagrams keep flowing.
          if (f->payload.empty() || control_gone) break;
          disarm();  // waiting for room in control_in is no idleness of the node
          Bytes chunk(f->payload.begin(), f->payload.end());
          // An owner that let go of the control stream still owns the
          // tunnel and closes it with its own code (a refused handshake
          // says why): ending it here would send no close frame at all.
          if (!co_await control_in.send(std::move(chunk))) control_gone = true;
          break;
        }
        case kFrameDatagram: {
          // Counted before the push, whose result is ignored: a datagram the ring refuses is lost
          // but still shows in the statistics.
          state->datagrams_read.fetch_add(1, std::memory_order_relaxed);
          (void)datagram_in->push(f->payload);
          break;
        }
        case kFrameClose: {
          // A close payload that does not parse is skipped and reading goes on.
          if (auto close = parse_close_payload(f->payload)) {
            state->set_close_reason(PeerClose{close->code, std::move(close->reason)});
            co_return;
          }
          break;
        }
        default:
          break;  // unknown kinds are skipped
      }
    }
    // The deadline moves only when the phase changes, not on every read. With a 30 s limit armed
    // at 0 s, bytes at 20 s that leave the phase alone keep the deadline at 30 s; a new phase then
    // moves it to 50 s.
    if (idle_timeout.count() > 0 && decoder.phase() != armed_phase) {
      armed_phase = decoder.phase();
      shared->deadline.store((clock.now() + idle_timeout).time_since_epoch().count(), std::memory_order_relaxed);
    }
    auto n = co_await stream->read_some(decoder.writable());
    if (!n) {
      state->set_close_reason(Loss{n.error().display()});
      co_return;
    }
    // A close frame would have returned above, so an end of stream here counts as a loss even if
    // the peer shut down in order.
    if (*n == 0) {
      state->set_close_reason(Loss{"unexpected end of stream"});
      co_return;
    }
    decoder.commit(*n);
  }
}

// Runs the frame loop and stops it when the tunnel begins closing or the
// node stays silent past the idle time-out.
asio::awaitable<void> tls_reader_task(std::shared_ptr<ByteStream> stream, std::chrono::milliseconds idle_timeout,
                                      core::QueueSender<Bytes> control_in, DatagramRingEnd datagram_in,
                                      std::shared_ptr<TlsTunnelState> state) {
  auto ex = co_await asio::this_coro::executor;
  auto shared = std::make_shared<ReaderShared>();
  // Spawned apart so that it can be aborted while parked in a read. When it ends by itself it has
  // recorded a reason, and closing then wakes the loop below.
  auto loop = core::spawn(ex, frame_loop(std::move(stream), idle_timeout, std::move(control_in), std::move(datagram_in),
                                         state, shared));
  Clock& clock = state->clock();
  auto closing = state->subscribe_closing();
  auto is_closing = [](bool c) { return c; };

  while (!state->closing()) {
    if (idle_timeout.count() <= 0) {
      auto wait = closing.wait_for(is_closing);
      co_await std::move(wait);
      break;
    }
    auto armed = shared->deadline.load(std::memory_order_relaxed);
    auto now = clock.now();
    // Read afresh after each sleep, since the frame loop may have moved the deadline meanwhile.
    // Armed for 30 s and moved to 50 s, it wakes at 30 s, sees 50 s and sleeps again.
    if (armed != kNoDeadline && now.time_since_epoch().count() >= armed) {
      state->set_close_reason(Loss{"idle timeout"});
      break;
    }
    // While disarmed, one full idle time-out is a sound sleep: a deadline armed during it lies a
    // whole time-out after its arming, so it cannot fall before this wake.
    auto wake = armed != kNoDeadline ? Clock::SteadyTime(Clock::Duration(armed)) : now + idle_timeout;
    auto closed = closing.wait_for(is_closing);
    auto timer = core::sleep_until(clock, wake);
    auto either = core::race_apart(std::move(closed), std::move(timer));
    auto r = co_await std::move(either);
    // Index 0 is the closing wait; a timer wake goes round to check the deadline again.
    if (r.index() == 0) break;
  }
  loop.abort();
  auto joined = loop.join();
  // Waits for the aborted loop to end, so this task does not finish while the loop still uses the
  // stream.
  co_await std::move(joined);
}

// ---- control ----------------------------------------------------------------

struct TlsControlSender {
  WriterInlet<OutgoingItem> control_out;
  std::shared_ptr<TlsTunnelState> state;
  Bytes encode_buf;
};

struct TlsControlReceiver {
  core::QueueReceiver<Bytes> control_in;
  std::shared_ptr<TlsTunnelState> state;
  // Keeps undecoded bytes between calls, as a chunk need not end where a message does.
  core::ControlBuffer decode_buf;
};

// Waits while control_out is full. Success means the message is queued, not that it reached the
// peer.
asio::awaitable<Result<void>> tls_send_control(std::shared_ptr<TlsControlSender> s, Bytes chunk) {
  if (s->state->closing()) co_return fail(s->state->close_reason());
  OutgoingItem item = ControlItem{std::move(chunk)};
  // The writer records a reason before it gives up its queue end, so a refused send has one to
  // report.
  if (!co_await s->control_out.send(std::move(item))) co_return fail(s->state->close_reason());
  co_return Result<void>{};
}

asio::awaitable<Result<std::optional<core::ControlMessage>>> tls_recv_control(std::shared_ptr<TlsControlReceiver> r,
                                                                             std::uint64_t limit) {
  for (;;) {
    // Decodes before receiving, so messages already buffered come out without a wait. If a chunk
    // holds one and a half messages, the first call returns one, and the second keeps the half and
    // waits for the next chunk.
    auto decoded = core::decode_control(r->decode_buf, limit);
    if (!decoded) co_return fail(TransportError::bad_frame(decoded.error()));
    if (*decoded) co_return std::move(*decoded);
    auto chunk = co_await r->control_in.recv();
    if (!chunk) co_return fail(r->state->close_reason());
    r->decode_buf.append(*chunk);
  }
}

}  // namespace

std::shared_ptr<Tunnel> start_tunnel_stream(asio::any_io_executor ex, std::shared_ptr<ByteStream> stream,
                                            SocketAddr peer, ChannelBinding binding,
                                            std::chrono::milliseconds idle_timeout, Clock& clock) {
  auto state = std::make_shared<TlsTunnelState>(clock);
  auto [control_out_tx, control_out_rx] = core::make_queue<OutgoingItem>(kControlOutCapacity);
  auto [datagram_out_tx, datagram_out_rx] = make_datagram_ring(kDatagramOutCapacity);
  auto [control_in_tx, control_in_rx] = core::make_queue<Bytes>(kControlInCapacity);
  auto [datagram_in_tx, datagram_in_rx] = make_datagram_ring(kDatagramInCapacity);

  // Both tasks on one strand: GnuTLS and nghttp2 sessions are then never
  // entered from two threads at once.
  asio::any_io_executor strand = core::strand_for(ex);
  core::spawn(strand, tls_writer_task(stream, std::move(control_out_rx), std::move(datagram_out_rx), state));
  core::spawn(strand, tls_reader_task(std::move(stream), idle_timeout, std::move(control_in_tx),
                                      std::move(datagram_in_tx), state));

  WriterInlet<OutgoingItem> control_inlet(std::move(control_out_tx), state);
  // The send callable holds a copy of the inlet and the tunnel takes the original, so control_out
  // closes only when both are gone.
  auto sender = std::make_shared<TlsControlSender>(TlsControlSender{control_inlet, state, {}});
  auto receiver = std::make_shared<TlsControlReceiver>(TlsControlReceiver{std::move(control_in_rx), state, {}});
  ControlChannel control;
  control.send = [sender](const core::ControlMessage& m) {
    sender->encode_buf.clear();
    core::encode_control(m, sender->encode_buf);
    // The coroutine gets its own copy, so the next send may reuse encode_buf while this one still
    // waits for room.
    Bytes chunk(sender->encode_buf.begin(), sender->encode_buf.end());
    return tls_send_control(sender, std::move(chunk));
  };
  control.recv = [receiver](std::uint64_t limit) { return tls_recv_control(receiver, limit); };

  return std::make_shared<TlsTunnel>(peer, state, std::move(control_inlet),
                                     DatagramInlet(std::move(datagram_out_tx), state), std::move(datagram_in_rx),
                                     binding, std::move(control));
}

}  // namespace qel::transport
