/*
 * Opens the tunnel's control channel over an established QUIC connection and carries its messages
 * both ways. `open_http3_tunnel` attaches an `H3Client` to the connection, sends the CONNECT,
 * starts a detached driver and returns send and receive functions. The first receive waits for the
 * 200 response; after that, receives move payload from the shared `RequestState` through a decode
 * buffer. State shared with the connection's callbacks is touched under its mutex, and waiting is
 * done by subscribing to its changes. The connection holds the client as a plain pointer, so the
 * handler must be removed before the client goes.
 */
#include "qel-transport/http3/h3_tunnel.hpp"

#include "qel-core/http_status.hpp"

#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "qel-core/async/random.hpp"
#include "qel-core/async/sleep.hpp"
#include "qel-core/async/task.hpp"
#include "qel-core/text.hpp"
#include "qel-transport/http3/h3_client.hpp"
#include "qel-transport/http3/h3_uri.hpp"

namespace qel::transport::http3 {

namespace {

using quic::QuicConnection;

// Waits for a connection change or a deadline. A change only says "look
// again" and takes nothing, so it must not decide a race the caller runs in
// (a receive under with_timeout would lose its timeout at the first packet).
asio::awaitable<std::variant<bool, std::monostate>> change_or_deadline(core::WatchReceiver<std::uint64_t>& rx,
                                                                       core::Clock& clock,
                                                                       core::Clock::SteadyTime deadline) {
  // In the result, index 0 is the watch, where the callers take false to mean that no more changes
  // will come, and index 1 is the deadline.
  auto changed = rx.changed();
  auto timer = core::sleep_until(clock, deadline);
  auto both = core::race_apart(std::move(changed), std::move(timer));
  co_return co_await std::move(both);
}

// Runs beside the tunnel until the connection ends or goes; it keeps the
// HTTP/3 client (the handler of the node's streams) alive meanwhile.
asio::awaitable<void> http3_driver_task(std::shared_ptr<H3Client> client, std::weak_ptr<QuicConnection> weak) {
  // Only a weak pointer to the connection is held, so this task does not keep the connection
  // alive.
  std::optional<core::WatchReceiver<std::uint64_t>> rx;
  if (auto c = weak.lock()) rx.emplace(c->subscribe());
  while (rx) {
    {
      // The strong pointer lives in this inner block so that it is released before the wait below.
      // Held across the wait, it would keep an otherwise unused connection alive.
      auto c = weak.lock();
      if (!c) break;
      if (c->close_info()) {
        // The handler is removed under the mutex before the client is released, so no callback can
        // reach a destroyed client.
        c->locked([&] { c->set_handler_locked(nullptr); });
        break;
      }
    }
    if (!co_await rx->changed()) break;
  }
  // The connection is gone or closed: nothing calls the client any more.
  client.reset();
}

struct ControlSender {
  std::shared_ptr<QuicConnection> conn;
  std::shared_ptr<H3Client> client;
  Bytes encode_buf;
};

// Progress is kept here and not in the coroutine, so bytes already taken off the stream are still
// there for the next receive if one is abandoned.
struct ControlReceiver {
  std::shared_ptr<QuicConnection> conn;
  std::shared_ptr<RequestState> request;
  std::int64_t stream_id = -1;
  // Not owned: the clock must outlive the receive function.
  core::Clock* clock = nullptr;
  core::ControlBuffer decode_buf;
  std::optional<Bytes> pending_chunk;
  // Cleared only after a 200, so a receive that follows a failed or abandoned one looks at the
  // response again, with a new deadline.
  bool response_pending = true;
};

// Each message goes out as one DATA frame. It does not wait for the response, so success means
// only that the stream took the bytes, not that the node accepted the tunnel.
asio::awaitable<Result<void>> http3_send_control(ControlSender& s, const core::ControlMessage& message) {
  s.encode_buf.clear();
  core::encode_control(message, s.encode_buf);
  const ByteView frame(s.encode_buf);
  const bool ok = s.conn->locked([&] { return s.client->send_data_locked(frame); });
  if (!ok) co_return fail(TransportError::stream_closed());
  co_return Result<void>{};
}

// Waits for the response head; an error text, or nothing once 200 came.
asio::awaitable<Result<void>> read_response(ControlReceiver& r) {
  const auto deadline = r.clock->now() + kConnectResponseTimeout;
  // Subscribed before the state is first looked at, so a change that comes between the look and
  // the wait is not missed.
  auto rx = r.conn->subscribe();
  for (;;) {
    std::optional<int> status;
    std::optional<std::string> failure;
    r.conn->locked([&] {
      // The status is looked at first: a response that arrived is reported even if the connection
      // has closed since. The other cases go from the most telling to the least, with the close
      // reason ahead of a bare reset or end.
      if (r.request->status) {
        status = r.request->status;
      } else if (const auto& info = r.conn->close_info_locked()) {
        failure = map_quic_error(*info).display();
      } else if (r.request->failed) {
        failure = "stream reset";
      } else if (r.request->fin) {
        failure = "stream ended before the response";
      }
    });
    if (status) {
      if (*status == 200) co_return Result<void>{};
      co_return fail(TransportError::connect(
          fmt::format("HTTP/3 CONNECT rejected with {} {}", *status, core::reason_phrase(*status))));
    }
    if (failure) co_return fail(TransportError::connect("HTTP/3 CONNECT response: " + *failure));
    auto wait = change_or_deadline(rx, *r.clock, deadline);
    auto which = co_await std::move(wait);
    // Only the deadline ends the wait here; any change leads back to the checks above.
    if (which.index() == 1) co_return fail(TransportError::connect("HTTP/3 CONNECT response timed out"));
  }
}

asio::awaitable<Result<std::optional<core::ControlMessage>>> http3_recv_control(ControlReceiver& r,
                                                                                std::uint64_t limit) {
  if (r.response_pending) {
    auto head = co_await read_response(r);
    if (!head) co_return std::unexpected(head.error());
    r.response_pending = false;
  }
  auto rx = r.conn->subscribe();
  for (;;) {
    // Decoding comes before any new data is taken, because one chunk may hold several messages. An
    // empty result means that the message is not complete yet.
    auto decoded = core::decode_control(r.decode_buf, limit);
    if (!decoded) co_return fail(TransportError::bad_frame(decoded.error()));
    if (*decoded) co_return std::move(*decoded);

    if (!r.pending_chunk) {
      bool fin = false;
      bool failed = false;
      r.conn->locked([&] {
        auto& rq = *r.request;
        // The end and failure flags are read only when no chunk is queued, so payload that arrived
        // before them is still delivered first.
        if (!rq.chunks.empty()) {
          r.pending_chunk = std::move(rq.chunks.front());
          rq.chunks.pop_front();
          // Taken off the client: the node may send that much more.
          r.conn->release_credit_locked(r.stream_id, r.pending_chunk->size());
        } else {
          fin = rq.fin;
          failed = rq.failed || r.conn->closed_locked();
        }
      });
      if (!r.pending_chunk) {
        if (failed) {
          // The stream can fail a moment before the reason for the connection's close is known, so
          // this waits briefly for the more exact error.
          auto err = co_await http3_connection_error(r.conn, *r.clock);
          co_return fail(err ? std::move(*err) : TransportError::stream_closed());
        }
        if (fin) {
          // Bytes left over here are the start of a message that can no longer be completed, so
          // this is an error and not an orderly end.
          if (!r.decode_buf.empty()) co_return fail(TransportError::stream_closed());
          auto err = co_await http3_connection_error(r.conn, *r.clock);
          if (err) co_return fail(std::move(*err));
          // An empty optional tells the caller that the node ended the stream between two
          // messages.
          co_return std::optional<core::ControlMessage>{};
        }
        if (!co_await rx.changed()) co_return fail(TransportError::stream_closed());
        continue;
      }
    }
    // At most one step of a chunk goes into the decode buffer at a time.
    Bytes& chunk = *r.pending_chunk;
    // A chunk of 10000 bytes goes in as 4096, 4096 and 1808, with a decode attempt after each. The
    // buffer so grows by at most kReceiveStep before `limit` is applied again.
    const std::size_t n = std::min(chunk.size(), kReceiveStep);
    r.decode_buf.append(ByteView(chunk.data(), n));
    if (n == chunk.size()) {
      r.pending_chunk.reset();
    } else {
      chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }
}

}  // namespace

TransportError map_quic_error(const quic::CloseInfo& info) {
  if (info.kind == quic::CloseInfo::Kind::PeerApplication) {
    // QUIC codes go up to 2^62 - 1, but the close code has 32 bits. Larger ones become 0xFFFFFFFF,
    // because plain truncation would turn 0x100000000 into 0.
    const std::uint32_t code = info.code >= (std::uint64_t{1} << 32) ? 0xFFFFFFFFu : static_cast<std::uint32_t>(info.code);
    // The reason is whatever bytes the peer sent, so it is converted leniently, as it need not be
    // valid UTF-8.
    return TransportError::closed_by_peer(core::CloseCode::from_wire(code), utf8_lossy(info.reason));
  }
  return TransportError::connection_lost(info.text);
}

// Returns nothing if the connection has still not closed when the wait is over; callers then
// choose their own error or treat the end as orderly.
asio::awaitable<std::optional<TransportError>> http3_connection_error(std::shared_ptr<QuicConnection> connection,
                                                                      core::Clock& clock) {
  auto rx = connection->subscribe();
  if (auto info = connection->close_info()) co_return map_quic_error(*info);
  const auto deadline = clock.now() + kCloseReasonWait;
  // A change may be about something other than a close, so the loop goes on waiting until the same
  // deadline.
  while (clock.now() < deadline) {
    auto wait = change_or_deadline(rx, clock, deadline);
    auto which = co_await std::move(wait);
    if (auto info = connection->close_info()) co_return map_quic_error(*info);
    if (which.index() == 1 || !std::get<0>(which)) break;
  }
  if (auto info = connection->close_info()) co_return map_quic_error(*info);
  co_return std::nullopt;
}

asio::awaitable<Result<Http3Parts>> open_http3_tunnel(std::string server_name,
                                                      std::shared_ptr<QuicConnection> connection,
                                                      core::Clock& clock) {
  auto client = std::make_shared<H3Client>(*connection, core::system_random());
  auto started = connection->locked([&] {
    // Set under the same lock as the start, so the handler is in place before the node can react
    // to our streams.
    connection->set_handler_locked(client.get());
    return client->start_locked();
  });
  // Each failure before the driver starts must call this: returning destroys the client, and the
  // connection would be left with a dangling pointer.
  auto drop_handler = [&] { connection->locked([&] { connection->set_handler_locked(nullptr); }); };
  if (!started) {
    drop_handler();
    co_return fail(TransportError::connect("HTTP/3 setup: " + started.error().display()));
  }
  auto target = parse_request_target(server_name, std::string(kTunnelPath));
  if (!target) {
    drop_handler();
    co_return fail(TransportError::config("HTTP/3 request: " + target.error().display()));
  }
  const ConnectRequest request{target->authority, target->path, std::string(kTunnelProtocol)};
  auto id = connection->locked([&] { return client->send_request_locked(request); });
  if (!id) {
    drop_handler();
    co_return fail(TransportError::connect("HTTP/3 CONNECT: " + id.error().display()));
  }

  // What the node sent meanwhile (its control and QPACK streams) is read now.
  connection->locked([&] { connection->deliver_pending_locked(); });

  auto ex = co_await asio::this_coro::executor;
  (void)core::spawn(ex, http3_driver_task(client, connection));

  // The sender holds the client as well as the connection, because each send goes through the
  // client.
  auto sender = std::make_shared<ControlSender>(ControlSender{connection, client, {}});
  auto receiver = std::make_shared<ControlReceiver>();
  receiver->conn = connection;
  receiver->request = client->request();
  receiver->stream_id = *id;
  receiver->clock = &clock;

  Http3Parts parts;
  parts.stream_id = static_cast<std::uint64_t>(*id);
  // The coroutine takes both the sender and the message by reference. The function object owns the
  // sender, so it and the message must stay alive until the send has finished; the same holds for
  // `recv` and its receiver.
  parts.control.send = [sender](const core::ControlMessage& m) { return http3_send_control(*sender, m); };
  parts.control.recv = [receiver](std::uint64_t limit) { return http3_recv_control(*receiver, limit); };
  co_return parts;
}


}  // namespace qel::transport::http3
