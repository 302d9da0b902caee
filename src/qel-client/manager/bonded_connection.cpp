/*
 * Runs one extra connection as an endless cycle of connect, handshake, serve and back-off, which
 * ends only on cancellation or an exception. While serving, the tunnel sits in the session's path
 * set, and a nested loop waits on a single wake signal for cancellation, the end of the downlink
 * task, probe times and control messages. Teardown has a fixed order: child tasks stop first, then
 * the tunnel leaves the path set, then it is closed.
 */
#include "qel-platform/coro_warnings.hpp"

#include "qel-client/manager/bonded_connection.hpp"

#include <exception>
#include <optional>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "qel-client/manager/handshake.hpp"
#include "qel-client/manager/log_target.hpp"
#include "qel-client/manager/loop_sources.hpp"
#include "qel-client/manager/probe_loop.hpp"
#include "qel-client/manager/session.hpp"
#include "qel-client/manager/timing.hpp"
#include "qel-core/async/race.hpp"
#include "qel-core/async/sleep.hpp"
#include "qel-core/text.hpp"
#include "qel-observe/log.hpp"

namespace qel::client {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kServeBodyLimit = 16384;
constexpr auto kCloseWait = 1s;

// The numbers index the sources for first_ready, ready and handle; kSourceCount must stay last, as
// it is the number of sources to try.
enum Source : std::size_t { kStop, kDownlink, kProbeTimer, kAnswerDeadline, kControl, kSourceCount };

// Why serving ended: the token, or anything else (the connection is left).
enum class Served { Stopped, Left };

// The clock and random source are references obtained through the session record, so s_ is
// declared before them and keeps the record alive for as long as they are used.
class BondedConnection {
 public:
  BondedConnection(std::shared_ptr<SessionRecord> s, std::uint64_t conn, core::CancelToken token, SessionId id,
                   asio::any_io_executor ex)
      : s_(std::move(s)),
        conn_(conn),
        token_(std::move(token)),
        session_id_(id),
        ex_(std::move(ex)),
        clock_(*s_->clock),
        random_(s_->random_source()),
        opener_(s_->opener ? s_->opener : direct_opener(clock_)) {}

  asio::awaitable<void> run() {
    for (;;) {
      if (token_.is_cancelled()) co_return;
      auto connecting = opener_->connect(s_->endpoint, *s_->connector, s_->server_name);
      auto opened = core::until_cancelled(token_, std::move(connecting));
      auto outcome = co_await std::move(opened);
      // Two layers: no outer value means the token was cancelled, while an outer value that holds
      // an error is a failed attempt, retried after the wait.
      if (!outcome) co_return;
      if (!*outcome) {
        observe::log_debug(kManagerTarget,
                           {observe::field("conn", conn_), observe::Field{"error", outcome->error().display()}},
                           "bonded connection failed to connect");
        auto waiting = backoff_wait();
        if (co_await std::move(waiting)) co_return;
        continue;
      }
      auto tunnel = std::move(**outcome);

      HandshakeInput input;
      input.identity = &s_->identity;
      input.connections = s_->connections;
      input.bonded = true;
      input.control_padding = s_->control_padding;
      input.key = EndpointKey::make(s_->endpoint, s_->server_name, s_->trust);
      input.random = &random_;
      // One absolute deadline, fixed before the handshake starts, so the time spent in its
      // separate steps adds up against the same limit.
      const auto deadline = clock_.now() + s_->transport_options.handshake_timeout;
      auto shaking = handshake_until(*tunnel, std::move(input), clock_, deadline);
      auto stoppable = core::until_cancelled(token_, std::move(shaking));
      auto shaken = co_await std::move(stoppable);
      if (!shaken) {
        tunnel->close(core::CloseCode::Normal, "");
        co_return;
      }
      // A failed handshake has closed the tunnel with ProtocolError.
      if (*shaken && shaken->value().session_id == session_id_) {
        // serve borrows the control channel from the handshake result, so `shaken` has to stay
        // alive until serve has returned.
        auto serving = serve(tunnel, shaken->value().control);
        if (co_await std::move(serving) == Served::Stopped) co_return;
      } else if (*shaken) {
        // The node put this connection into another session.
        tunnel->close(core::CloseCode::Normal, "");
      }
      // Drops this reference before the wait, so a finished tunnel is not held through the whole
      // back-off.
      tunnel.reset();
      auto waiting = backoff_wait();
      if (co_await std::move(waiting)) co_return;
    }
  }

 private:
  // True when the token was cancelled during the wait.
  asio::awaitable<bool> backoff_wait() {
    // Each call takes the next wait from backoff_, which lives as long as the connection object,
    // so failures in a row share one sequence until serve resets it.
    auto sleeping = core::sleep_for(clock_, backoff_.next_wait(random_));
    auto stoppable = core::until_cancelled(token_, std::move(sleeping));
    auto slept = co_await std::move(stoppable);
    co_return !slept.has_value();
  }

  asio::awaitable<Served> serve(std::shared_ptr<transport::Tunnel> tunnel, transport::ControlChannel& control) {
    observe::log(observe::Level::Info, kManagerTarget,
                 {observe::field("conn", conn_), observe::Field{"session", hex_lower(session_id_)},
                  observe::Field{"transport", std::string(transport::transport_kind_name(tunnel->transport()))}},
                 "bonded connection up");
    // Reset only once the handshake has landed in the right session: a node that accepts but puts
    // the connection elsewhere keeps the back-off going.
    backoff_.reset();
    // Out of the path set however serving ends, also when the loop is torn
    // down under a parked wait.
    struct Membership {
      PathSet& paths;
      std::uint64_t conn;
      ~Membership() { paths.remove(conn); }
    };
    s_->paths.insert(conn_, tunnel);
    // Held in an optional so that the normal way out can end the membership early, before the
    // close; the destructor covers the ways out that skip that step.
    std::optional<Membership> member(std::in_place, s_->paths, conn_);

    Serving up(*this, tunnel, control);
    // A coroutine cannot co_await inside a catch handler, so the exception is parked here, the
    // teardown runs, and it is thrown again at the end.
    std::exception_ptr thrown;
    try {
      auto running = up.run();
      co_await std::move(running);
    } catch (...) {
      thrown = std::current_exception();
    }
    // Leave: the uplink must not pick a tunnel that is closing.
    auto stopping = up.stop_children();
    // Must finish before `up` and the control channel go away, since the reader task uses both the
    // channel and the wake signal.
    co_await std::move(stopping);
    member.reset();
    tunnel->close(core::CloseCode::Normal, "");
    auto closed = tunnel->closed();
    // Bounds the wait for the peer's side of the close: after kCloseWait the coroutine goes on,
    // whether or not the tunnel reported closed.
    auto limited = core::with_timeout(clock_, kCloseWait, std::move(closed));
    co_await std::move(limited);
    if (thrown) std::rethrow_exception(thrown);
    // Read from the token and not from the source that ended the loop: if the downlink ended and
    // the token was cancelled during teardown, the answer is Stopped and no reconnect follows.
    co_return token_.is_cancelled() ? Served::Stopped : Served::Left;
  }

  // The up state of one connection: its downlink task, control reader and
  // probes, until one of them says leave.
  class Serving {
   public:
    Serving(BondedConnection& owner, std::shared_ptr<transport::Tunnel> tunnel, transport::ControlChannel& control)
        : owner_(owner),
          tunnel_(std::move(tunnel)),
          control_(control),
          probes_(owner.s_->fail_threshold, owner.s_->recover_threshold, owner.s_->probe_interval,
                  owner.clock_.now(), 0, ProbePacing::Bonded) {}

    asio::awaitable<void> run() {
      auto& s = *owner_.s_;
      // The callback only wakes the loop; the loop then sees the cancellation through
      // ready(kStop), so all teardown stays in one coroutine.
      stop_registration_ = owner_.token_.on_cancel([wake = wake_] { wake.notify_one(); });
      // Room for a single message, so the reader cannot pile up control messages ahead of the
      // loop.
      auto [tx, rx] = core::make_queue<Received>(1);
      control_rx_.emplace(std::move(rx));
      children_.push_back(core::spawn(owner_.ex_, read_control(control_, std::move(tx), wake_, kServeBodyLimit)));
      if (s.drivers.downlink) {
        // The downlink may run on an executor of its own. A second child on this loop's executor
        // waits for it, puts its result into downlink_ and wakes the loop.
        downlink_task_ = core::spawn(downlink_executor(s, owner_.ex_), s.drivers.downlink(owner_.s_, tunnel_));
        children_.push_back(core::spawn(owner_.ex_, await_task(*downlink_task_, downlink_, wake_)));
      }
      for (;;) {
        // One ready source is handled per round and all are examined again before sleeping, so two
        // that are ready together, say a message and a due probe, are both served without a wait
        // between them.
        if (auto source = first_ready(owner_.random_, kSourceCount, [this](std::size_t i) { return ready(i); })) {
          auto handling = handle(*source);
          if (!co_await std::move(handling)) co_return;
          continue;
        }
        // Sleeps until the earlier of the two times or a wake: with the next probe due in 10 s and
        // the answer deadline in 4 s, it wakes after 4 s at the latest.
        auto waiting = wait_woken(wake_, owner_.clock_, std::min(probes_.next_probe(), probes_.deadline()));
        co_await std::move(waiting);
      }
    }

    // The downlink task first, then the loop's own children, so none
    // outlives the borrowed control channel.
    asio::awaitable<void> stop_children() {
      // Unregisters the cancel callback first, so a later cancellation no longer reaches this
      // loop's wake signal.
      stop_registration_.reset();
      if (downlink_task_) {
        auto stopping = downlink_task_->stop();
        co_await std::move(stopping);
      }
      // The namespace is spelled out because this member function has the same name and would hide
      // the free one.
      auto rest = client::stop_children(children_);
      co_await std::move(rest);
    }

   private:
    // Only looks and consumes nothing, so it can be asked repeatedly for the same source; handle
    // takes the message or moves the probe state on.
    bool ready(std::size_t source) {
      const auto now = owner_.clock_.now();
      switch (source) {
        case kStop: return owner_.token_.is_cancelled();
        case kDownlink: return downlink_->ready();
        case kProbeTimer: return now >= probes_.next_probe();
        case kAnswerDeadline: return now >= probes_.deadline();
        case kControl: return control_rx_->size() > 0;
      }
      return false;
    }

    // False: leave.
    asio::awaitable<bool> handle(std::size_t source) {
      switch (source) {
        case kStop:
        case kDownlink: co_return false;
        case kProbeTimer: {
          auto probing = send_probe();
          co_return co_await std::move(probing);
        }
        // A passed deadline need not end the connection: the probe loop decides from its
        // thresholds, and only a true answer from it means leave.
        case kAnswerDeadline: co_return !probes_.deadline_passed(owner_.clock_.now(), owner_.random_);
        case kControl: {
          auto r = control_rx_->try_recv();
          // An empty queue is no failure; the loop simply carries on.
          if (!r) co_return true;
          auto handling = on_control(std::move(*r));
          co_return co_await std::move(handling);
        }
      }
      co_return true;
    }

    asio::awaitable<bool> send_probe() {
      const auto value = probes_.next_value();
      // Taken before the send, so time spent sending counts toward the probe's round trip.
      const auto now = owner_.clock_.now();
      const core::ControlMessage ping = core::PING{value};
      auto sending = send_control_message(control_, ping, owner_.s_->control_padding, owner_.random_);
      auto sent = co_await std::move(sending);
      if (!sent) co_return false;
      // Recorded only after a successful send; a failed one makes the loop leave, so no answer is
      // awaited for a ping that never went out.
      probes_.sent(value, now, 0, owner_.random_);
      co_return true;
    }

    asio::awaitable<bool> on_control(Received r) {
      // Both layers must hold a value: a reader error and a result without a message each end
      // serving.
      if (!r || !*r) co_return false;
      const auto& message = **r;
      if (const auto* pong = std::get_if<core::PONG>(&message)) {
        // An unknown value is not ours any more: nothing changes.
        (void)probes_.answered(pong->value, owner_.clock_.now());
      } else if (const auto* ping = std::get_if<core::PING>(&message)) {
        // Echoes the ping's own value, which is what lets the other side match the answer to its
        // ping.
        const core::ControlMessage answer = core::PONG{ping->value};
        auto sending = control_.send(answer);
        auto sent = co_await std::move(sending);
        if (!sent) co_return false;
      } else if (std::holds_alternative<core::CLOSE>(message)) {
        co_return false;
      }
      // Other message kinds are ignored and leave the connection up.
      co_return true;
    }

    // Borrowed, like control_ below: the owner and the handshake result both outlive this object,
    // which is a local of serve.
    BondedConnection& owner_;
    std::shared_ptr<transport::Tunnel> tunnel_;
    transport::ControlChannel& control_;
    ProbeLoop probes_;
    core::Notify wake_;
    core::CancelRegistration stop_registration_;
    // Empty until run creates the queue; ready and handle are called only after that.
    std::optional<core::QueueReceiver<Received>> control_rx_;
    std::optional<DownlinkHandle> downlink_task_;
    // Shared, so the task that waits for the downlink and this loop use the same slot.
    std::shared_ptr<Slot<transport::TransportError>> downlink_ = std::make_shared<Slot<transport::TransportError>>();
    std::vector<core::JoinHandle<void>> children_;
  };

  std::shared_ptr<SessionRecord> s_;
  std::uint64_t conn_;
  core::CancelToken token_;
  SessionId session_id_;
  asio::any_io_executor ex_;
  core::Clock& clock_;
  core::RandomSource& random_;
  std::shared_ptr<TunnelOpener> opener_;
  Backoff backoff_;
};

}  // namespace

asio::awaitable<void> bonded_connection(std::shared_ptr<SessionRecord> session, std::uint64_t conn,
                                        core::CancelToken token, std::array<std::uint8_t, 16> session_id) {
  auto ex = co_await asio::this_coro::executor;
  // The connection object lives in this coroutine's frame, which stays until run has finished, so
  // run may use its members across every suspension.
  BondedConnection connection(std::move(session), conn, std::move(token), session_id, ex);
  auto running = connection.run();
  co_await std::move(running);
}

}  // namespace qel::client
