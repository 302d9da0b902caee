/*
 * Keeps one session connected by looping over attempts: open a tunnel, shake hands, run the packet
 * drivers until the path ends, tear down, then wait and try again. The route plan and, where it
 * can be kept, the session copy outlive a single path, while the tunnel, its driver tasks and its
 * entry in the path table belong to one round. Stopping ends the loop with success, whichever wait
 * it interrupts. Refusals, a changed admission and a failed packet side end it with an error;
 * other failures lead to another round.
 */
#include "qel-platform/coro_warnings.hpp"

#include "qel-client/manager/run_session.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "qel-client/manager/handshake.hpp"
#include "qel-client/manager/log_target.hpp"
#include "qel-client/manager/timing.hpp"
#include "qel-records/wire_error.hpp"
#include "qel-core/async/sleep.hpp"
#include "qel-core/async/task.hpp"
#include "qel-observe/log.hpp"
#include "qel-observe/metric_registry.hpp"

namespace qel::client {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using observe::Field;
using observe::Level;

namespace {

// Upper bound on waiting for a closed tunnel to finish, so an unresponsive peer cannot hold up a
// reconnect or a shutdown for longer.
constexpr auto kCloseWait = 1s;
constexpr std::uint64_t kFeatureReadmitBit = 0x20;

struct Established {
  std::shared_ptr<transport::Tunnel> tunnel;
  HandshakeOk ok;
};

std::string_view mode_label(transport::TransportMode m) {
  switch (m) {
    case transport::TransportMode::Auto: return "auto";
    case transport::TransportMode::Udp: return "quic";
    case transport::TransportMode::Tcp: return "tls_tcp";
  }
  // Reached only by a value outside the enumerators.
  return "auto";
}

// Two lower-case digits per byte, leading zero kept: the bytes 10 and 255 give "0aff".
std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string millis(Duration d) { return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

// Brings a list into a form where order and repetition no longer matter. It works on its own copy,
// so the caller's list keeps its order.
std::vector<IpNetwork> sorted_unique(std::vector<IpNetwork> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// One attempt: a tunnel, then the handshake under the authentication limit.
asio::awaitable<Result<Established>> connect_and_handshake(std::shared_ptr<SessionRecord> s) {
  const auto& m = observe::metrics();
  auto connecting = s->opener->connect(s->endpoint, *s->connector, s->server_name);
  auto opened = co_await std::move(connecting);
  if (!opened) {
    // No tunnel exists yet, so the failure is counted under the configured mode; a success below
    // is counted under the transport that was actually opened.
    m.handshake(mode_label(s->transport_mode), "failed").inc();
    co_return std::unexpected(std::move(opened.error()));
  }
  auto tunnel = std::move(*opened);
  m.handshake(transport::transport_kind_name(tunnel->transport()), "ok").inc();
  // The limit starts once the tunnel is open, so time spent connecting does not shorten the
  // handshake.
  const auto deadline = s->clock->now() + s->transport_options.handshake_timeout;
  HandshakeInput input;
  // The input points into the session record. The shared pointer held by this coroutine keeps the
  // record alive until the handshake returns.
  input.identity = &s->identity;
  input.connections = s->connections;
  input.control_padding = s->control_padding;
  input.key = EndpointKey::make(s->endpoint, s->server_name, s->trust);
  input.random = &s->random_source();
  auto shaking = handshake_until(*tunnel, std::move(input), *s->clock, deadline);
  auto shaken = co_await std::move(shaking);
  if (!shaken) co_return std::unexpected(shaken.error().to_error());
  co_return Established{std::move(tunnel), std::move(*shaken)};
}

// The back-off wait: true when the stop token fired.
asio::awaitable<bool> backoff_wait(std::shared_ptr<SessionRecord> s, core::CancelToken stop, Backoff& backoff) {
  // Subscribed before the sleep is set up, so a reconnect request can end the wait early.
  auto steer = s->steering.subscribe(records::SteerAction::Reconnect);
  const auto wait = jittered(backoff.current(), kBackoffJitter, s->random_source());
  auto sleep = core::sleep_for(*s->clock, wait);
  auto asked = steer.changed();
  auto either = core::race(std::move(sleep), std::move(asked));
  auto stoppable = core::until_cancelled(stop, std::move(either));
  auto outcome = co_await std::move(stoppable);
  if (!outcome) co_return true;
  // Index 0 means the sleep ran out. That, or a false result from the steering, makes the next
  // wait longer; a real request to reconnect starts again from the shortest one. Growth happens
  // after the wait, so the first wait uses the initial step.
  if (outcome->index() == 0 || !std::get<1>(*outcome)) {
    backoff.grow();
  } else {
    backoff.reset();
  }
  co_return false;
}

asio::awaitable<void> wait_closed(std::shared_ptr<transport::Tunnel> tunnel, core::Clock& clock) {
  auto closed = tunnel->closed();
  // The outcome is ignored: whether the tunnel closed in time or the limit ran out, the caller
  // goes on to release it.
  auto limited = core::with_timeout(clock, kCloseWait, std::move(closed));
  co_await std::move(limited);
}

template <class T>
asio::awaitable<void> join_quietly(const core::JoinHandle<T>& h) {
  // Waits for the task to end and discards its result. The handle is taken by reference and must
  // outlive this wait.
  auto joined = h.join();
  (void)co_await std::move(joined);
}

}  // namespace

bool readmission_unchanged(const Readmission& r, const std::vector<IpNetwork>& addresses,
                           const std::vector<IpNetwork>& allowed_networks, std::uint64_t features) {
  // An empty address list never counts as unchanged, not even against an empty session list.
  if (r.addresses.empty()) return false;
  // Addresses and routes are compared as sets: A, B, A equals B, A. Of the features only the one
  // masked bit matters, so a change in another bit does not force the tunnel to be rebuilt.
  return sorted_unique(r.addresses) == sorted_unique(addresses) &&
         sorted_unique(r.routes) == sorted_unique(allowed_networks) &&
         (r.features & kFeatureReadmitBit) == (features & kFeatureReadmitBit);
}

asio::awaitable<Result<void>> run_session(std::shared_ptr<SessionRecord> s, core::CancelToken stop) {
  const auto& m = observe::metrics();
  // Fills in the default opener on the session's own clock unless the caller supplied one.
  if (!s->opener) s->opener = direct_opener(*s->clock);
  auto executor = co_await asio::this_coro::executor;
  Backoff backoff;

  for (;;) {
    // ---- attempt ----
    m.path_state_transition(static_cast<std::size_t>(core::PathState::Connecting)).inc();
    bool has_copy = false;
    {
      std::lock_guard lock(s->mu);
      has_copy = s->copy.has_value();
    }
    // A session that still has a copy from an earlier path keeps its present status during the
    // attempt instead of showing Connecting.
    if (!has_copy) s->status.set_detail(records::phase::Connecting{});

    auto attempt = connect_and_handshake(s);
    auto stoppable = core::until_cancelled(stop, std::move(attempt));
    auto raced = co_await std::move(stoppable);
    // An empty outer result means the stop token fired, which counts as success. The attempt's own
    // error sits one level further in.
    if (!raced) co_return Result<void>{};
    auto result = std::move(*raced);

    if (!result) {
      const Error err = std::move(result.error());
      // Without a refusal text the failure is treated as temporary and retried; with one,
      // repeating the same attempt is not an option.
      auto refusal = refusal_text(err);
      if (!refusal) {
        m.path_state_transition(static_cast<std::size_t>(core::PathState::Failed)).inc();
        // Logged before backoff_wait, which grows the step; the value shown is the one before
        // jitter, so the real wait can differ.
        observe::log(Level::Warn, kManagerTarget,
                     {Field{"error", err.display()}, Field{"retry_in", millis(backoff.current())}}, "connect failed");
        s->status.set_phase(records::DisconnectReason::ConnectFailed, err.display());
        auto wait = backoff_wait(s, stop, backoff);
        if (co_await std::move(wait)) co_return Result<void>{};
        continue;
      }
      // Only a refused key can be mended by re-admission. Any other refusal ends the session here.
      const auto* he = err.root_as<HandshakeError>();
      if (!(he && he->closed_with(core::CloseCode::AuthFailed)))
        co_return std::unexpected(Error(fmt::format("cannot connect: {}", *refusal)));

      // ---- re-admission ----
      if (!s->readmit) co_return std::unexpected(records::rejected_error(*refusal));
      observe::log(Level::Warn, kManagerTarget, {}, "the server no longer recognizes this device, asking to be admitted again");
      auto readmission = (*s->readmit)();
      auto stoppable_readmission = core::until_cancelled(stop, std::move(readmission));
      auto answered = co_await std::move(stoppable_readmission);
      if (!answered) co_return Result<void>{};
      // Two layers again: the outer one was checked for a stop, this one tells whether the
      // re-admission itself succeeded.
      if (!*answered) {
        observe::log(Level::Warn, kManagerTarget, {Field{"error", answered->error().display()}},
                     "being admitted again failed");
        // The node's refusal as the kind, the re-admission's failure below it.
        co_return std::unexpected(std::move(answered->error()).context_typed(records::Rejected{*refusal}, *refusal));
      }
      const auto& again = **answered;
      if (readmission_unchanged(again, s->addresses, s->allowed_networks, s->features.load())) {
        observe::log(Level::Info, kManagerTarget, {Field{"addresses", list_text(again.addresses)}},
                     "admitted again as before: the tunnel stays up, only the path is new");
        // Tries again at once and from the shortest step, since the obstacle has just been removed
        // and the tunnel's configuration still fits.
        backoff.reset();
        continue;
      }
      observe::log(Level::Info, kManagerTarget,
                   {Field{"addresses", list_text(again.addresses)}, Field{"allowed_ips", list_text(again.routes)}},
                   "admitted again with another configuration: the tunnel is built anew");
      // The running tunnel was built with the old addresses and routes, which this loop does not
      // change, so the caller has to start over.
      co_return std::unexpected(reassigned_error());
    }

    // ---- path established ----
    auto tunnel = std::move(result->tunnel);
    auto ok = std::move(result->ok);
    // Kept for later rounds: a re-admission is compared with these features to decide whether the
    // tunnel may stay.
    s->features.store(ok.hello.features);
    s->keep_or_replace_copy(ok.session_id);
    const auto kind = tunnel->transport();
    observe::log(Level::Info, kManagerTarget,
                 {Field{"remote", tunnel->remote_address().to_string()}, Field{"session", hex(ok.session_id)},
                  observe::field("resumed", ok.resumed), Field{"transport", std::string(transport::transport_kind_name(kind))},
                  observe::field("fast_auth", ok.fast)},
                 "path established");
    s->status.set_detail(records::phase::Connected{static_cast<records::TransportKind>(kind)});
    // Only a completed handshake gets here, so the first wait after a lost path starts from the
    // shortest step, however many attempts came before.
    backoff.reset();

    // The plan is installed again for every new path and before the drivers start. It is copied
    // out first because the lock must not be held across the await.
    if (s->host) {
      std::vector<IpNetwork> plan;
      {
        std::lock_guard lock(s->mu);
        plan = s->route_plan;
      }
      auto batch = s->host->apply_route_batch(std::move(plan), *s);
      co_await std::move(batch);
    }
    // Comes after the batch because name servers can start only when the installed routes hold
    // them.
    if (s->drivers.apply_name_servers) s->drivers.apply_name_servers(*s);

    // Remembers the entry added to the copy so that the same one is removed at the end; stays
    // empty when there is no copy.
    std::optional<std::uint32_t> path_number;
    {
      std::lock_guard lock(s->mu);
      if (s->copy) path_number = s->copy->paths.add(kind, 0, s->fail_threshold, s->recover_threshold);
    }
    s->fec_group_choice.store(0, std::memory_order_relaxed);
    s->paths.insert(kMainConnection, tunnel);

    // Stands only if one of the three required drivers is absent; the session then ends with this
    // error instead of retrying.
    PathEnd end = path_end::Failed{Error("no path driver")};
    core::CancelToken path_token;
    std::optional<core::JoinHandle<void>> bonding;
    if (s->drivers.uplink && s->drivers.downlink && s->drivers.drive) {
      auto uplink = core::spawn(executor, s->drivers.uplink(s, tunnel));
      // The downlink may run on another executor than this loop, so state shared with it needs the
      // session lock or atomics.
      auto downlink = core::spawn(downlink_executor(*s, executor), s->drivers.downlink(s, tunnel));
      bool has_copy_now = false;
      {
        std::lock_guard lock(s->mu);
        has_copy_now = s->copy.has_value();
      }
      // Bonding needs at least two connections, the node's feature bit and a session copy. Its
      // token is a child of path_token, so it ends with the path without touching the session's
      // stop token.
      if (s->drivers.bonding && s->connections >= 2 && (ok.hello.features & kFeatureBonding) && has_copy_now)
        bonding = core::spawn(executor, s->drivers.bonding(s, path_token.child(), ok.session_id));

      auto driven = s->drivers.drive(s, tunnel, ok.control, stop, uplink, downlink);
      end = co_await std::move(driven);

      // ---- path ended: children first, then the tunnel ----
      path_token.cancel();
      // All tasks are told to end before the first one is joined, so they wind down side by side.
      // The joins must finish before the tunnel they use is closed and released.
      uplink.abort();
      downlink.abort();
      if (bonding) {
        auto joined = join_quietly(*bonding);
        co_await std::move(joined);
      }
      auto up_joined = join_quietly(uplink);
      co_await std::move(up_joined);
      auto down_joined = join_quietly(downlink);
      co_await std::move(down_joined);
    }
    s->paths.remove(kMainConnection);
    s->uplink_limits.clear();
    if (path_number) {
      // The copy is checked again under the lock, since it may have gone while the path ran.
      std::lock_guard lock(s->mu);
      if (s->copy) s->copy->paths.remove(*path_number);
    }

    if (std::holds_alternative<path_end::Shutdown>(end)) tunnel->close(core::CloseCode::Normal, "client shutting down");
    else if (std::holds_alternative<path_end::Failed>(end)) tunnel->close(core::CloseCode::Internal, "");
    else tunnel->close(core::CloseCode::Normal, "");
    // The old tunnel gets its bounded time to close before the reference is dropped and another
    // attempt opens a new one.
    auto closing = wait_closed(tunnel, *s->clock);
    co_await std::move(closing);
    tunnel.reset();

    // Shutdown and a failed packet side leave the loop here. What remains is a lost path or a
    // takeover, and both reconnect.
    if (std::holds_alternative<path_end::Shutdown>(end)) co_return Result<void>{};
    if (auto* failed = std::get_if<path_end::Failed>(&end)) co_return std::unexpected(std::move(failed->error));

    m.path_state_transition(static_cast<std::size_t>(core::PathState::Failed)).inc();
    m.reconnects_total.inc();
    if (auto* lost = std::get_if<path_end::Lost>(&end)) {
      observe::log(
          Level::Warn, kManagerTarget,
          {Field{"reason", std::string(records::disconnect_reason_text(lost->reason))}, Field{"detail", lost->detail}},
          "path lost, reconnecting");
      s->status.set_phase(lost->reason, lost->detail);
      // After a network change the next attempt starts without a wait, as the old path's failure
      // says nothing about the new network.
      if (lost->reason == records::DisconnectReason::NetworkChanged) continue;
    } else {
      // Waits the longest step, so that two clients with the same key do not keep displacing each
      // other in quick succession.
      backoff.set_max();
      observe::log(Level::Warn, kManagerTarget, {}, "session taken over by another client using the same key");
      s->status.set_phase(records::DisconnectReason::Superseded, "");
    }
    auto wait = backoff_wait(s, stop, backoff);
    if (co_await std::move(wait)) co_return Result<void>{};
  }
}

}  // namespace qel::client
