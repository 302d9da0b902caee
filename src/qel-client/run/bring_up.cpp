/*
 * Makes the host changes a tunnel needs, runs the session on them and undoes them afterwards.
 * bring_up_tunnel drives one BringUp object: up() pins the server route, creates the adapter,
 * moves the kill switch, starts the watchers and stays in the session until it ends; down() then
 * reverts whatever was reached. Members that are still empty tell down() which steps never
 * happened. AdapterOwner and PinOwner cover the case where the coroutine is dropped and down()
 * does not run. Order matters in both directions, since a background task left running could redo
 * a change that was just undone.
 */
#include "qel-platform/coro_warnings.hpp"

#include "qel-client/run/bring_up.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "qel-client/device/tunnel_facts.hpp"
#include "qel-client/manager/run_session.hpp"
#include "qel-client/run/session_setup.hpp"
#include "qel-client/run/system_host.hpp"
#include "qel-records/wire_error.hpp"
#include "qel-client/system/route_pin.hpp"
#include "qel-client/system/route_plan.hpp"
#include "qel-client/system/route_watch.hpp"
#include "qel-core/async/task.hpp"
#include "qel-observe/log.hpp"

namespace qel::client {

namespace asio = boost::asio;
using observe::Field;

namespace {

// Closes the adapter on every way out, also when the bring-up is dropped
// (closing removes the device and the routes on it).
class AdapterOwner {
 public:
  AdapterOwner() = default;
  AdapterOwner(const AdapterOwner&) = delete;
  AdapterOwner& operator=(const AdapterOwner&) = delete;
  ~AdapterOwner() { close(); }
  void hold(AdapterHandle adapter) { adapter_ = std::move(adapter); }
  // Clearing the handle makes a second call do nothing, so the destructor after a regular
  // tear-down does not close the adapter twice.
  void close() {
    if (adapter_) adapter_->close();
    adapter_.reset();
  }
  const AdapterHandle& get() const { return adapter_; }

 private:
  AdapterHandle adapter_;
};

// Takes both pointers by value, so that it can run as a detached task after its PinOwner is gone.
// The guard is held until the removal is done, and the cell is left without a route.
asio::awaitable<void> unpin_cell(std::shared_ptr<platform::CommandRunner> runner, std::shared_ptr<PinCell> cell) {
  auto locking = cell->lock();
  auto guard = co_await std::move(locking);
  auto route = std::exchange(guard.route(), std::nullopt);
  auto removing = unpin_server_route(*runner, std::move(route));
  co_await std::move(removing);
}

// The pinned route: removed at tear-down (after a re-pin in progress), or
// by a task of its own when the bring-up is dropped.
class PinOwner {
 public:
  PinOwner() = default;
  PinOwner(const PinOwner&) = delete;
  PinOwner& operator=(const PinOwner&) = delete;
  ~PinOwner() {
    // A destructor cannot wait for a coroutine, so the removal is handed to the executor. The cell
    // is empty here when release() has run or nothing was ever held.
    if (cell_) asio::co_spawn(ex_, unpin_cell(std::move(runner_), std::move(cell_)), asio::detached);
  }
  void hold(std::shared_ptr<platform::CommandRunner> runner, asio::any_io_executor ex, std::shared_ptr<PinCell> cell) {
    runner_ = std::move(runner);
    ex_ = std::move(ex);
    cell_ = std::move(cell);
  }
  const std::shared_ptr<PinCell>& cell() const { return cell_; }
  asio::awaitable<void> release() {
    // Moving the cell out first leaves the member empty, so the destructor does not start a second
    // removal.
    auto cell = std::move(cell_);
    if (!cell) co_return;
    auto unpinning = unpin_cell(runner_, std::move(cell));
    co_await std::move(unpinning);
  }

 private:
  std::shared_ptr<platform::CommandRunner> runner_;
  asio::any_io_executor ex_;
  std::shared_ptr<PinCell> cell_;
};

// Every raise of the run's network-change notifier asks the session to
// probe a fresh path.
asio::awaitable<void> follow_network_changes(core::WatchReceiver<std::uint64_t> changes,
                                             std::shared_ptr<SessionRecord> session, core::CancelToken stop) {
  for (;;) {
    auto next = changes.changed();
    auto until = core::until_cancelled(stop, std::move(next));
    auto changed = co_await std::move(until);
    // Ends on a stop (outer layer empty) or when the receiver reports that no further change can
    // be awaited.
    if (!changed || !*changed) co_return;
    session->steering.bump(records::SteerAction::Reconnect);
  }
}

template <class T>
asio::awaitable<void> stop_task(std::optional<core::JoinHandle<T>>& task) {
  if (!task) co_return;
  auto stopping = task->stop();
  co_await std::move(stopping);
  task.reset();
}

// A device without IPv6 carries no IPv6 network; the IPv4 ones still go
// into the tunnel.
void drop_ipv6_networks(std::vector<IpNetwork>& networks) {
  std::erase_if(networks, [](const IpNetwork& n) { return n.is_v6(); });
}

// The family is compared first, so an IPv4 address is never tested against an IPv6 network.
bool carried(const std::vector<IpNetwork>& networks, const IpAddr& address) {
  return std::any_of(networks.begin(), networks.end(), [&](const IpNetwork& n) {
    return n.is_v4() == address.is_v4() && n.network().contains(address);
  });
}

// One bring-up: up() makes the host changes step by step, down() undoes
// whatever up() got to, in order.
class BringUp {
 public:
  BringUp(RunHost& host, TunnelRequest request) : host_(host), req_(std::move(request)) {}

  // Success is returned for a stop between steps as well as for a session that ended well. On any
  // early return the members keep what has been made so far, and down() must follow to undo it.
  asio::awaitable<Result<void>> up() {
    ex_ = co_await asio::this_coro::executor;
    const auto started = host_.clock->now();
    auto& settings = req_.settings;
    const std::uint16_t mtu = req_.mtu.value_or(kDefaultTunnelMtu);

    // The adapter is made while the route to the node is found.
    auto creating = host_.pool->run([adapters = host_.adapters, name = req_.adapter_name, addresses = req_.addresses,
                                     ipv6 = adapter_ipv6(settings, req_.addresses), mtu]() mutable {
      return create_tunnel_adapter(*adapters, std::move(name), std::move(addresses), ipv6, mtu);
    });

    std::optional<core::JoinHandle<void>> stale_rules;
    // With no name servers to set, this run would not replace old rules itself, so they are
    // restored here, in parallel with the pinning. A failure is not reported.
    if (settings.name_servers.empty())
      stale_rules = core::spawn(ex_, give_back_name_servers(host_.runner, host_.name_servers, std::string(), false));
    std::optional<Result<PinnedRoute>> pinned;
    if (needs_server_pin(settings)) {
      auto pinning = pin_server_route(*host_.runner, settings.server_address.ip);
      pinned = co_await std::move(pinning);
    }
    // Joined before any early return below, so the task cannot outlast this step.
    if (stale_rules) {
      auto joining = stale_rules->join();
      (void)co_await std::move(joining);
    }
    // A cell is held even without a pinned route, so the route watcher and the tear-down can rely
    // on a non-null cell.
    if (pinned && *pinned) pin_.hold(host_.runner, ex_, std::make_shared<PinCell>(std::move(**pinned)));
    else pin_.hold(host_.runner, ex_, std::make_shared<PinCell>());

    // The adapter is awaited and taken over before the pin's error is looked at. Returning earlier
    // would leave an adapter that was created in the meantime without an owner to close it. If
    // both steps failed, the pin's error is the one returned.
    auto made = co_await std::move(creating);
    if (made) adapter_.hold(made->adapter);
    if (pinned && !*pinned)
      co_return fail(records::with_setup_step(std::move(pinned->error()), records::SetupStep::PinRoute));
    if (!made) co_return fail(records::with_setup_step(std::move(made.error()), records::SetupStep::Adapter));
    if (stopped_after(BringUpStep::Pinned)) co_return Result<void>{};
    // Only a refused IPv6 address turns IPv6 off: with an IPv6 address of
    // its own the tunnel still carries the extra routes. Every later set
    // (the kill switch's plan, the routes, the uplink's refusal) reads the
    // settings from here on.
    if (made->addresses == AdapterAddresses::WithoutIpv6) drop_ipv6_networks(settings.blocked_networks);

    // The name is asked of the adapter itself, not taken from the request. The kill switch, the
    // routes and the name servers all use this one string.
    interface_ = std::make_shared<const std::string>(adapter_.get()->interface_alias());
    tunnel_allow_ = route_plan(settings, *interface_, req_.hosts);
    set_tunnel_facts(tunnel_allow_);
    if (stopped_after(BringUpStep::Adapter)) co_return Result<void>{};

    // Done before the session starts, so the rules already refer to the new interface when the
    // first tunnel traffic needs them.
    auto moving = move_kill_switch();
    co_await std::move(moving);
    if (stopped_after(BringUpStep::KillSwitch)) co_return Result<void>{};

    observe::log_info(kSystemTarget,
                      {Field{"server", settings.server_address.to_string()}, Field{"interface", *interface_},
                       Field{"public_key", settings.identity.public_key_base64()},
                       Field{"version", std::string(kProgramVersion)},
                       observe::field("setup_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      host_.clock->now() - started)
                                                      .count())},
                      "tunnel starting");

    // A child token lets down() end the two watchers without cancelling the stop token of the
    // whole request.
    watch_token_ = req_.stop.child();
    // Shares the pin cell with the tear-down, and the cell's lock keeps the two apart. It is also
    // given the network-change notifier that follow_network_changes subscribes to below.
    watch_ = core::spawn(ex_, watch_server_route(*host_.runner, *host_.clock, pin_.cell(), watch_token_,
                                                 settings.status, settings.status.network_change()));
    if (stopped_after(BringUpStep::Watch)) co_return Result<void>{};

    SessionParts parts;
    parts.adapter = adapter_.get();
    system_host_ = std::make_shared<SystemHost>(NameServerHost{host_.runner, host_.name_servers}, settings, interface_);
    parts.host = system_host_;
    parts.opener = host_.opener;
    parts.steering = req_.steering;
    parts.readmit = std::move(req_.readmit);
    parts.drivers = host_.drivers;
    parts.clock = host_.clock;
    parts.downlink = host_.downlink;
    auto session = make_session_record(settings, std::move(parts), ex_);
    // The route watcher is already running at this point; down() stops it.
    if (!session) co_return fail(std::move(session.error()));
    session_ = std::move(*session);
    // Started only now because it needs the session whose steering it bumps.
    network_ = core::spawn(ex_, follow_network_changes(settings.status.subscribe_network_change(), session_,
                                                       watch_token_));
    // Waits for the whole life of the session; its result becomes the result of the bring-up.
    auto running = run_session(session_, req_.stop);
    co_return co_await std::move(running);
  }

  // Works after any step of up(), since each part is skipped or does nothing when its member is
  // empty. It runs from the session's own changes outward to the kill switch, which comes last.
  asio::awaitable<void> down() {
    if (session_) {
      std::optional<core::JoinHandle<bool>> servers;
      {
        // The lock covers only taking the task out. Joining happens after it is released, because
        // waiting in a coroutine with a mutex held could block others that need the session.
        std::lock_guard lock(session_->mu);
        servers = std::exchange(session_->name_server_task, std::nullopt);
      }
      bool changed = false;
      if (servers) {
        auto joining = servers->join();
        auto outcome = co_await std::move(joining);
        // True only when the task finished and reported a change. Otherwise there are no settings
        // of this run to restore.
        changed = outcome && *outcome;
      }
      if (changed) {
        auto giving = give_back_name_servers(host_.runner, host_.name_servers, *interface_, true);
        co_await std::move(giving);
      }
      // Comes before the adapter is closed. The system host is non-null here because up() creates
      // it ahead of the session.
      auto removing = system_host_->apply_route_batch({}, *session_);
      co_await std::move(removing);
    }
    // Cancelling first lets both watchers wind down together; the calls below then wait for each.
    // The route watcher has to be gone before the unpinning, or it could pin the route again
    // afterwards.
    watch_token_.cancel();
    auto watch_stopped = stop_task(watch_);
    co_await std::move(watch_stopped);
    auto network_stopped = stop_task(network_);
    co_await std::move(network_stopped);
    // Must end before the kill switch is narrowed, or it could still apply the tunnel's rules
    // after that.
    auto when_up_stopped = stop_task(when_up_);
    co_await std::move(when_up_stopped);
    auto unpinning = pin_.release();
    co_await std::move(unpinning);
    // The session record may be kept alive by others, so its copy of the handle is dropped before
    // the adapter is closed.
    if (session_) session_->adapter.reset();
    adapter_.close();
    auto narrowing = narrow_kill_switch();
    co_await std::move(narrowing);
  }

 private:
  // The hook runs before the stop is read, so a stop raised inside the hook already counts for
  // this step.
  bool stopped_after(BringUpStep step) {
    if (host_.after_step) host_.after_step(step);
    return req_.stop.is_cancelled();
  }

  // Static and with all arguments by value, because up() also spawns it as a task of its own.
  static asio::awaitable<void> give_back_name_servers(std::shared_ptr<platform::CommandRunner> runner,
                                                      platform::NameServerSettings settings, std::string link,
                                                      bool report) {
    auto restoring = platform::restore_name_servers(*runner, std::move(settings), std::move(link));
    auto restored = co_await std::move(restoring);
    if (!restored && report)
      observe::log_warn(kSystemTarget, {Field{"error", restored.error().display()}}, "restoring the name servers failed");
  }

  asio::awaitable<void> move_kill_switch() {
    // Read before the move, since afterwards the allowances would be those of the new tunnel.
    auto reading = host_.pool->run([steps = host_.steps] { return steps->kill_switch().held_allowances(); });
    auto before = co_await std::move(reading);
    auto moving = host_.steps->move_to_tunnel(tunnel_allow_);
    auto moved = co_await std::move(moving);
    // The run goes on without moved rules. Nothing is kept for narrowing, so the tear-down leaves
    // the rules alone.
    if (!moved) {
      observe::log_warn(kSystemTarget, {Field{"error", moved.error().display()}},
                        "the kill switch's rules could not be moved to the new tunnel");
      co_return;
    }
    if (*moved == Widening::Done) {
      observe::log_info(kSystemTarget, {Field{"interface", *interface_}},
                        "the kill switch's rules now follow the new tunnel");
      // If the earlier allowances could not be read or there were none, no narrowing takes place
      // later.
      if (before && *before) narrow_to_ = std::move(**before);
      co_return;
    }
    if (!req_.kill_switch) co_return;
    // No rules were moved but the run wants the kill switch, so a task that follows the status
    // applies them. After the tunnel the same allowances are to hold minus the interface: the
    // server and hosts stay allowed, the closed adapter does not.
    when_up_ = core::spawn(ex_, firewall_when_up(*host_.steps, tunnel_allow_, *interface_,
                                                 req_.settings.status.subscribe(), req_.stop.child()));
    narrow_to_ = tunnel_allow_;
    narrow_to_->tunnel_interface.reset();
  }

  // The rules let the adapter through while it existed; with it gone they
  // go back to what held before (or hold without it).
  asio::awaitable<void> narrow_kill_switch() {
    // Empty when the kill switch was not touched, or when there was nothing to go back to.
    if (!narrow_to_) co_return;
    auto narrowing = host_.pool->run([steps = host_.steps, allow = std::move(*narrow_to_)]() mutable {
      return steps->kill_switch().narrow_to(std::move(allow));
    });
    narrow_to_.reset();
    auto narrowed = co_await std::move(narrowing);
    if (!narrowed)
      observe::log_warn(kSystemTarget, {Field{"error", narrowed.error().display()}},
                        "the kill switch's rules could not be narrowed after the tunnel");
  }

  // A reference, so the host must outlive this object, including the wait for down().
  RunHost& host_;
  TunnelRequest req_;
  asio::any_io_executor ex_;
  // Members are destroyed in reverse order. When the bring-up is dropped, the session and the task
  // handles therefore go first, then the pin starts its removal, and the adapter is closed after
  // that.
  AdapterOwner adapter_;
  PinOwner pin_;
  std::shared_ptr<const std::string> interface_;
  records::Allow tunnel_allow_;
  // What the kill switch goes back to after the tunnel; empty means it is left as it is.
  std::optional<records::Allow> narrow_to_;
  core::CancelToken watch_token_;
  std::optional<core::JoinHandle<void>> watch_;
  std::optional<core::JoinHandle<void>> network_;
  std::optional<core::JoinHandle<void>> when_up_;
  std::shared_ptr<SystemHost> system_host_;
  std::shared_ptr<SessionRecord> session_;
};

}  // namespace

// The adapter gets an IPv6 address of its own only if there are networks to block and the grant
// brought no IPv6 address. With ::/0 blocked and a single IPv4 address granted, the fixed address
// below is returned; with an IPv6 address among the granted ones, none is.
std::optional<IpNetwork> adapter_ipv6(const TunnelSettings& settings, const std::vector<IpNetwork>& addresses) {
  if (settings.blocked_networks.empty()) return std::nullopt;
  if (std::any_of(addresses.begin(), addresses.end(), [](const IpNetwork& n) { return n.is_v6(); }))
    return std::nullopt;
  return *IpNetwork::parse("fd7a:7165:6c00::2/128");
}

bool needs_server_pin(const TunnelSettings& settings) {
  const IpAddr& server = settings.server_address.ip;
  return carried(settings.allowed_networks, server) || carried(settings.blocked_networks, server);
}

asio::awaitable<Result<void>> bring_up_tunnel(RunHost& host, TunnelRequest request) {
  // Lives in this coroutine's frame, so it stays valid while up() and down() use its members.
  BringUp run(host, std::move(request));
  auto going_up = run.up();
  auto result = co_await std::move(going_up);
  // Runs after success and failure alike, and the result of up() is returned unchanged.
  auto going_down = run.down();
  co_await std::move(going_down);
  co_return result;
}

}  // namespace qel::client
