// The main loop of one established path. Every event source is either
// polled state (stop token, steer counters, instants) or a child task that
// keeps what it got until the loop takes it (control messages, the packet
// tasks' results), so choosing one source never loses another's value.

#include <array>
#include <exception>
#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "qel-client/manager/handshake.hpp"
#include "qel-client/manager/log_target.hpp"
#include "qel-client/manager/loop_sources.hpp"
#include "qel-client/manager/loss_adaptation.hpp"
#include "qel-client/manager/path_end.hpp"
#include "qel-client/manager/probe_loop.hpp"
#include "qel-client/manager/pushed_config.hpp"
#include "qel-client/manager/session.hpp"
#include "qel-core/async/notify.hpp"
#include "qel-core/async/queue.hpp"
#include "qel-core/async/random.hpp"
#include "qel-core/async/sleep.hpp"
#include "qel-observe/log.hpp"
#include "qel-observe/metric_registry.hpp"

namespace qel::client {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using transport::TransportError;
using TKind = transport::TransportKind;

namespace {

constexpr std::uint64_t kLoopBodyLimit = 16384;
constexpr auto kTickEvery = 1s;
constexpr std::uint64_t kFeatureNameServersOnce = 0x20;

// Turns changes of one steer counter into wake-ups and ends when changed() yields false. It
// carries no value: the loop learns what was asked by comparing the counters with seen_.
asio::awaitable<void> watch_steer(core::WatchReceiver<std::uint64_t> rx, core::Notify wake) {
  for (;;) {
    auto changing = rx.changed();
    if (!co_await std::move(changing)) co_return;
    wake.notify_one();
  }
}

std::uint64_t traffic_count() {
  const auto& m = observe::metrics();
  return m.tunnel_tx_packets_total.get() + m.tunnel_rx_packets_total.get();
}

PathEnd lost(records::DisconnectReason reason, std::string detail = {}) {
  return path_end::Lost{reason, std::move(detail)};
}

// A transport close by the node ends the path the same way whether the
// downlink or the control channel saw it first.
PathEnd ended_by(const TransportError& e) {
  if (e.kind == TransportError::Kind::ClosedByPeer) {
    // Kept apart from Lost, which would make the session reconnect.
    if (e.reason == core::CloseCode::Superseded) return path_end::Superseded{};
    return lost(records::DisconnectReason::ServerClosed, e.display());
  }
  return lost(records::DisconnectReason::ConnectionLost, e.display());
}

// The four steer sources must stay together and in the order of kSteerActions, because subtracting
// kOtherTransport gives their index there: kRouteSync is 3, minus 1 is 2, the slot of RouteSync.
// kSourceCount stays last, as it bounds the polling.
enum Source : std::size_t {
  kStop,
  kOtherTransport,
  kReconnect,
  kRouteSync,
  kReleaseDns,
  kUplink,
  kDownlink,
  kProbeTimer,
  kAnswerDeadline,
  kHealthTick,
  kControl,
  kSourceCount,
};

constexpr std::array<records::SteerAction, 4> kSteerActions{
    records::SteerAction::OtherTransport, records::SteerAction::Reconnect, records::SteerAction::RouteSync,
    records::SteerAction::ReleaseDns};

// Each step polls the sources, handles at most one and yields a PathEnd once the path is over. The
// session, tunnel and control channel are borrowed and must outlive this object; stop_children
// must be awaited after run, also when run threw.
class PathLoop {
 public:
  PathLoop(SessionRecord& session, transport::Tunnel& tunnel, transport::ControlChannel& control,
           core::CancelToken stop, asio::any_io_executor ex)
      : session_(session),
        tunnel_(tunnel),
        control_(control),
        stop_(std::move(stop)),
        ex_(std::move(ex)),
        clock_(*session.clock),
        random_(session.random_source()),
        kind_(tunnel.transport()),
        remote_(tunnel.remote_address()),
        hops_(tunnel_hop_control(tunnel)),
        probes_(session.fail_threshold, session.recover_threshold, session.probe_interval, clock_.now(),
                traffic_count()),
        loss_(session, kind_, remote_, *hops_) {
    mtu_.configured = session.configured_mtu;
  }

  asio::awaitable<PathEnd> run(const UplinkHandle& uplink, const DownlinkHandle& downlink) {
    const auto features = session_.features.load(std::memory_order_relaxed);
    if (features & core::kFeaturePrefsMask) {
      const core::ControlMessage prefs = core::PREFS{session_.preference};
      auto sending = control_.send(prefs);
      auto sent = co_await std::move(sending);
      if (!sent) co_return lost(records::DisconnectReason::ConnectionLost, sent.error().display());
    }

    for (std::size_t i = 0; i < kSteerActions.size(); ++i) {
      auto rx = session_.steering.subscribe(kSteerActions[i]);
      // The current count is the baseline, so requests made before this path count as seen. From a
      // baseline of 2 the action is ready at 3; a jump to 4 before the loop looks is handled once.
      seen_[i] = rx.get();
      children_.push_back(core::spawn(ex_, watch_steer(std::move(rx), wake_)));
    }
    // Slot 3 is ReleaseDns. A count already above zero is part of the baseline and would not show
    // as a change, so the fallback is run here for the new path.
    if (seen_[3] != 0) co_await session_.host->dns_fallback(session_);

    // Cancelling only wakes the loop; the path then ends through ready and handle, not in the
    // canceller's context.
    stop_registration_ = stop_.on_cancel([wake = wake_] { wake.notify_one(); });
    auto [tx, rx] = core::make_queue<Received>(1);
    control_rx_.emplace(std::move(rx));
    children_.push_back(core::spawn(ex_, read_control(control_, std::move(tx), wake_, kLoopBodyLimit)));
    children_.push_back(core::spawn(ex_, await_task(uplink, uplink_, wake_)));
    children_.push_back(core::spawn(ex_, await_task(downlink, downlink_, wake_)));

    // Makes the first health tick due at once.
    next_tick_ = clock_.now();
    for (;;) {
      auto end = co_await step();
      if (end) co_return std::move(*end);
    }
  }

  // Signals every child and waits for it, so none outlives the borrowed
  // control channel.
  asio::awaitable<void> stop_children() {
    stop_registration_.reset();
    // The qualified name reaches the free function, which this member hides.
    auto stopping = client::stop_children(children_);
    co_await std::move(stopping);
  }

 private:
  // Only polls and takes nothing, so a source that is ready but not chosen can still be picked in
  // a later step.
  bool ready(std::size_t source) {
    const auto now = clock_.now();
    switch (source) {
      case kStop: return stop_.is_cancelled();
      case kOtherTransport:
      case kReconnect:
      case kRouteSync:
      case kReleaseDns: {
        const std::size_t i = source - kOtherTransport;
        return session_.steering.value(kSteerActions[i]) != seen_[i];
      }
      case kUplink: return uplink_->ready();
      case kDownlink: return downlink_->ready();
      case kProbeTimer: return now >= probes_.next_probe();
      case kAnswerDeadline: return now >= probes_.deadline();
      case kHealthTick: return now >= next_tick_;
      case kControl: return control_rx_->size() > 0;
    }
    return false;
  }

  // Handles one ready source, or waits when none is.
  asio::awaitable<std::optional<PathEnd>> step() {
    if (auto source = first_ready(random_, kSourceCount, [this](std::size_t i) { return ready(i); }))
      co_return co_await handle(*source);
    // The timers have no task that wakes the loop, so the nearest one bounds the wait: with a
    // probe due in 3 s, a deadline in 5 s and a tick in 0.4 s, it is 0.4 s. The other sources
    // signal wake_, and a wake-up with nothing ready just leads to another poll.
    const auto wake_at = std::min({probes_.next_probe(), probes_.deadline(), next_tick_});
    auto waiting = wait_woken(wake_, clock_, wake_at);
    co_await std::move(waiting);
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<PathEnd>> handle(std::size_t source) {
    switch (source) {
      case kStop: co_return path_end::Shutdown{};
      case kOtherTransport:
      case kReconnect:
      case kRouteSync:
      case kReleaseDns: {
        const std::size_t i = source - kOtherTransport;
        // Moved on before the action is awaited. If the count goes from 3 to 4 while the action
        // for 3 is running, it differs from seen_ again and the new request gets its own turn.
        seen_[i] = session_.steering.value(kSteerActions[i]);
        co_return co_await on_steer(kSteerActions[i]);
      }
      case kUplink: {
        // The outer result fails when the task itself broke; otherwise it holds the error the
        // uplink ended with. Both are Failed, whereas the end of the downlink is Lost or
        // Superseded.
        auto r = uplink_->take();
        if (!r) co_return path_end::Failed{Error(fmt::format("uplink task failed: {}", r.error().display()))};
        co_return path_end::Failed{Error(fmt::format("tun device failed: {}", r->display()))};
      }
      case kDownlink: {
        auto r = downlink_->take();
        if (!r)
          co_return lost(records::DisconnectReason::Other,
                         fmt::format("downlink task failed: {}", r.error().display()));
        co_return ended_by(*r);
      }
      case kProbeTimer: co_return co_await send_probe();
      case kAnswerDeadline: co_return on_deadline();
      case kHealthTick: co_return co_await on_tick();
      case kControl: {
        auto r = control_rx_->try_recv();
        if (!r) co_return std::nullopt;
        co_return co_await on_control(std::move(*r));
      }
    }
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<PathEnd>> on_steer(records::SteerAction action) {
    switch (action) {
      case records::SteerAction::OtherTransport:
        // Only a QUIC path in auto mode gives way to another transport. On any other path the
        // request is used up without effect, since seen_ has already moved on.
        if (kind_ == TKind::Quic && session_.transport_mode == transport::TransportMode::Auto) {
          observe::log_info(kManagerTarget, "changing transport as asked");
          co_return loss_.end_path_udp(records::DisconnectReason::TransportChangeRequested);
        }
        observe::log_debug(kManagerTarget, {observe::Field{"transport", std::string(transport::transport_kind_name(kind_))}},
                           "no other transport to change to");
        co_return std::nullopt;
      case records::SteerAction::Reconnect: {
        // Three outcomes: an error or false ends the path so that the session reconnects, and true
        // keeps it on the fresh socket. A tunnel that cannot move takes the false branch.
        auto moved = hops_->rebind();
        if (!moved) {
          observe::log_debug(kManagerTarget, {observe::Field{"error", moved.error().display()}},
                             "could not rebind the QUIC socket; reconnecting");
          co_return lost(records::DisconnectReason::NetworkChanged, moved.error().display());
        }
        if (!*moved) co_return lost(records::DisconnectReason::NetworkChanged);
        observe::log_info(kManagerTarget, "network changed; probing a fresh QUIC path before reconnecting");
        // Probing starts over from now, so that the moved path gets its own chance to answer.
        probes_.restart(clock_.now());
        co_return std::nullopt;
      }
      case records::SteerAction::RouteSync: {
        // The plan is copied so that the mutex is released before the await; holding it across a
        // suspension could block other users or unlock it on another thread.
        std::vector<IpNetwork> plan;
        {
          std::lock_guard lock(session_.mu);
          plan = session_.route_plan;
        }
        co_await session_.host->apply_route_batch(std::move(plan), session_);
        co_return std::nullopt;
      }
      case records::SteerAction::ReleaseDns:
        co_await session_.host->dns_fallback(session_);
        co_return std::nullopt;
    }
    co_return std::nullopt;
  }

  // The message is taken by reference, so callers must keep it in a variable until the await is
  // done.
  asio::awaitable<Result<void>> send(const core::ControlMessage& m) {
    auto sending = control_.send(m);
    co_return co_await std::move(sending);
  }

  asio::awaitable<std::optional<PathEnd>> send_probe() {
    const auto value = probes_.next_value();
    // Taken before the send, so the time spent sending counts towards the probe's round trip.
    const auto now = clock_.now();
    // The send is lazy and holds the message by reference: it must outlive the await.
    const core::ControlMessage ping = core::PING{value};
    auto sending = send_control_message(control_, ping, session_.control_padding, random_);
    auto sent = co_await std::move(sending);
    if (!sent) co_return lost(records::DisconnectReason::ConnectionLost, sent.error().display());
    // Recorded only once the send succeeded. A PONG that arrives during the send waits in the
    // queue, so it is not looked at before its probe is known.
    probes_.sent(value, now, traffic_count(), random_);
    co_return std::nullopt;
  }

  std::optional<PathEnd> on_deadline() {
    // A passed deadline need not end the path: on false the loop goes on.
    if (!probes_.deadline_passed(clock_.now(), random_)) return std::nullopt;
    if (session_.transport_mode == transport::TransportMode::Auto && session_.opener)
      session_.opener->remember_udp_outcome(remote_, kind_ == TKind::Quic);
    return lost(records::DisconnectReason::ProbesUnanswered);
  }

  asio::awaitable<std::optional<PathEnd>> on_tick() {
    // Advances from the due time, not from now, so ticks keep their grid and late ones are caught
    // up. A tick due at 10 s but handled at 12.5 s is followed at once by those for 11 s and 12 s.
    next_tick_ += kTickEvery;
    const auto before = ticks_++;
    // The old count is 0 on the first tick, so with the feature bit set the name servers are
    // applied on the second tick alone; without it, on every tick.
    if (before == 1 || !(session_.features.load(std::memory_order_relaxed) & kFeatureNameServersOnce))
      apply_name_servers(session_, ex_);

    const auto d = tunnel_.max_datagram_size();
    if (!d) co_return lost(records::DisconnectReason::ConnectionLost, "path stopped carrying datagrams");
    // A value means there is something new to tell the node. It is stored as announced only after
    // the send, while apply_mtu below runs on each tick that gets that far.
    if (auto announce = mtu_to_announce(mtu_, *d)) {
      const core::ControlMessage mtu = core::MTU{*announce};
      auto sending = send(mtu);
      auto sent = co_await std::move(sending);
      if (!sent) co_return lost(records::DisconnectReason::ConnectionLost, sent.error().display());
      mtu_.announced = announce;
    }
    apply_mtu(session_, mtu_, *d);

    // Comes before the route repair, so a path that is ending does not start one.
    if (auto end = loss_.on_tick(tunnel_.path_stats())) co_return end;

    // Only repairs that ran are counted; after a skipped one, the next tick asks again with the
    // same repair count.
    if (route_repair_due(ticks_, repairs_)) {
      const bool ran = co_await repair_routes(session_);
      if (ran) ++repairs_;
    }
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<PathEnd>> on_control(Received r) {
    // Two layers to unwrap: an error from the channel, then an empty value for a stream the node
    // closed in order. A close by the peer goes through ended_by so that Superseded is recognised
    // here too.
    if (!r) {
      if (const auto* te = transport::transport_error(r.error()); te && te->kind == TransportError::Kind::ClosedByPeer)
        co_return ended_by(*te);
      co_return lost(records::DisconnectReason::ConnectionLost, r.error().display());
    }
    if (!*r) co_return lost(records::DisconnectReason::ServerClosed, "server closed the control stream");
    auto& message = **r;

    if (auto* m = std::get_if<core::PING>(&message)) {
      const core::ControlMessage pong = core::PONG{m->value};
      auto sending = send(pong);
      auto sent = co_await std::move(sending);
      if (!sent) co_return lost(records::DisconnectReason::ConnectionLost, sent.error().display());
    } else if (auto* m = std::get_if<core::PONG>(&message)) {
      probes_.answered(m->value, clock_.now());
    } else if (auto* m = std::get_if<core::ROUTE>(&message)) {
      co_await handle_route(session_, *m);
    } else if (auto* m = std::get_if<core::DNS>(&message)) {
      handle_dns(session_, *m, ex_);
    } else if (auto* m = std::get_if<core::MTU>(&message)) {
      // Kept even when the datagram size is missing at the moment; the next tick then applies it,
      // or ends the path if there is still no size.
      mtu_.node = m->mtu;
      if (auto d = tunnel_.max_datagram_size()) apply_mtu(session_, mtu_, *d);
    } else if (std::holds_alternative<core::PATH_ADD>(message) || std::holds_alternative<core::PATH_REMOVE>(message)) {
      observe::log_debug(kManagerTarget, {observe::Field{"message", std::string(core::control_kind_name(message))}},
                         "ignored: not supported yet");
    } else if (auto* m = std::get_if<core::PATH_REPORT>(&message)) {
      loss_.on_path_report(*m);
    } else if (auto* m = std::get_if<core::PORT_FORWARD>(&message)) {
      {
        std::lock_guard lock(session_.mu);
        // Port 0 means no forwarding: the session then holds no value, while the metric is set to
        // 0.
        session_.forwarded_port = m->port != 0 ? std::optional<std::uint16_t>(m->port) : std::nullopt;
      }
      observe::metrics().forwarded_port.set(m->port);
      observe::log_info(kManagerTarget, {observe::field("port", m->port)}, "port forwarded to this device");
    } else if (auto* m = std::get_if<core::HOP_PORTS>(&message)) {
      loss_.on_hop_ports(*m);
    } else if (auto* m = std::get_if<core::CLOSE>(&message)) {
      co_return lost(records::DisconnectReason::ServerClosed,
                     fmt::format("closed by server: {} {}", core::close_code_name(m->code), m->reason));
    } else if (std::holds_alternative<core::HELLO>(message) || std::holds_alternative<core::AUTH_CHALLENGE>(message) ||
               std::holds_alternative<core::AUTH_REQUEST>(message) || std::holds_alternative<core::AUTH_OK>(message) ||
               std::holds_alternative<core::ENROLL_REQUEST>(message) ||
               std::holds_alternative<core::ENROLL_OK>(message)) {
      // These kinds belong to sign-in and enrolment, which have no place on an established path,
      // so receiving one ends it.
      co_return lost(records::DisconnectReason::Other, "unexpected control message");
    }
    // PREFS, PADDING and unknown kinds are ignored.
    co_return std::nullopt;
  }

  SessionRecord& session_;
  transport::Tunnel& tunnel_;
  transport::ControlChannel& control_;
  core::CancelToken stop_;
  asio::any_io_executor ex_;
  // Must stay above probes_, whose construction reads the clock.
  core::Clock& clock_;
  core::RandomSource& random_;
  TKind kind_;
  SocketAddr remote_;
  // Must stay above loss_, which keeps a reference to this object: members are built in
  // declaration order and destroyed in reverse.
  std::unique_ptr<HopControl> hops_;
  ProbeLoop probes_;
  LossAdapter loss_;
  MtuState mtu_;
  std::uint64_t ticks_ = 0;
  std::uint32_t repairs_ = 0;
  core::Clock::SteadyTime next_tick_{};
  // The last handled count of each steer action, indexed like kSteerActions.
  std::array<std::uint64_t, 4> seen_{};

  core::Notify wake_;
  core::CancelRegistration stop_registration_;
  // Empty until run creates the queue; ready dereferences it, so no step may come before that.
  std::optional<core::QueueReceiver<Received>> control_rx_;
  // Shared with the child that waits for the task, which puts the result here for the loop to
  // take.
  std::shared_ptr<Slot<Error>> uplink_ = std::make_shared<Slot<Error>>();
  std::shared_ptr<Slot<TransportError>> downlink_ = std::make_shared<Slot<TransportError>>();
  std::vector<core::JoinHandle<void>> children_;
};

}  // namespace

asio::awaitable<PathEnd> drive_session(std::shared_ptr<SessionRecord> session, std::shared_ptr<transport::Tunnel> tunnel,
                                       transport::ControlChannel& control, core::CancelToken stop,
                                       const UplinkHandle& uplink, const DownlinkHandle& downlink) {
  auto ex = co_await asio::this_coro::executor;
  PathLoop loop(*session, *tunnel, control, std::move(stop), ex);
  std::optional<PathEnd> end;
  std::exception_ptr thrown;
  // A co_await is not allowed inside a catch block, so the exception is stored, the children are
  // stopped on either way out, and only then is it thrown again. The shared pointers in this frame
  // keep the session and tunnel alive meanwhile.
  try {
    end = co_await loop.run(uplink, downlink);
  } catch (...) {
    thrown = std::current_exception();
  }
  co_await loop.stop_children();
  if (thrown) std::rethrow_exception(thrown);
  // Holds a value here, because run either returns a PathEnd or throws.
  co_return std::move(*end);
}

}  // namespace qel::client
