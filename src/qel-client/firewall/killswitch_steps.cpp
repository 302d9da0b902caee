/*
 * Runs the blocking kill switch calls on the worker pool and hands their results back to the
 * awaiting coroutine. The Result-returning steps go through on_worker, which folds a pool failure
 * into the step's own error type; the two name address steps call the pool directly because their
 * return types carry no error. The jobs hold their own shared pointer to the kill switch and own
 * their arguments. firewall_when_up builds on these steps: it waits for the connected phase, then
 * engages.
 */
#include "qel-platform/coro_warnings.hpp"

#include "qel-client/firewall/killswitch_steps.hpp"

#include "qel-client/firewall/killswitch_networks.hpp"
#include "qel-core/async/task.hpp"
#include "qel-observe/log.hpp"

namespace qel::client {
namespace {

namespace asio = boost::asio;

// Keeps a step's own result apart from the pool's failure to run it.
template <class T>
struct Answer {
  // Often a Result itself; the wrapper keeps its error from being mistaken for the pool's.
  T value;
};

// Runs f on the pool; the step's own error passes unchanged, a worker that
// gave no answer becomes "the firewall task failed" over its cause.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> on_worker(core::WorkerPool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  // The job is mutable so that f may move its captured arguments out; it is called once.
  auto pending = pool.run([f = std::move(f)]() mutable { return Answer<R>{f()}; });
  auto answer = co_await std::move(pending);
  // Needs R to be constructible from an unexpected error, so only steps that return a Result can
  // use this helper.
  if (!answer) co_return R(std::unexpected(std::move(answer.error()).context(std::string(kFirewallTaskFailed))));
  co_return std::move(answer->value);
}

}  // namespace

// The return type is spelled out because engaged() gives a plain bool, while on_worker needs a
// Result to carry a pool failure. False therefore also covers a backend that failed to answer; an
// error here means the worker did.
asio::awaitable<Result<bool>> KillSwitchSteps::engaged_check() {
  auto op = on_worker(pool_, [ks = ks_]() -> Result<bool> { return ks->engaged(); });
  co_return co_await std::move(op);
}

asio::awaitable<Result<void>> KillSwitchSteps::engage(records::Allow allow) {
  // Capturing the shared pointer rather than this lets a started job finish after the
  // KillSwitchSteps object is gone.
  auto op = on_worker(pool_, [ks = ks_, allow = std::move(allow)] { return ks->engage(allow); });
  co_return co_await std::move(op);
}

asio::awaitable<Result<void>> KillSwitchSteps::release_if_engaged() {
  auto op = on_worker(pool_, [ks = ks_] { return ks->release_if_engaged(); });
  co_return co_await std::move(op);
}

asio::awaitable<Result<Widening>> KillSwitchSteps::widen_for_hosts(std::vector<IpAddr> hosts) {
  auto op = on_worker(pool_, [ks = ks_, hosts = std::move(hosts)]() mutable {
    return ks->widen_for_hosts(std::move(hosts));
  });
  co_return co_await std::move(op);
}

asio::awaitable<Result<Widening>> KillSwitchSteps::widen_for_server(SocketAddr server, std::vector<IpAddr> hosts) {
  auto op = on_worker(pool_, [ks = ks_, server, hosts = std::move(hosts)]() mutable {
    return ks->widen_for_server(server, std::move(hosts));
  });
  co_return co_await std::move(op);
}

asio::awaitable<Result<Widening>> KillSwitchSteps::move_to_tunnel(records::Allow tunnel) {
  auto op = on_worker(pool_, [ks = ks_, tunnel = std::move(tunnel)]() mutable {
    return ks->move_to_tunnel(std::move(tunnel));
  });
  co_return co_await std::move(op);
}

// Best effort: the pool's outcome is dropped, so the caller cannot tell whether the addresses were
// kept.
asio::awaitable<void> KillSwitchSteps::keep_addresses(std::string name, std::vector<IpAddr> addresses) {
  auto pending = pool_.run([ks = ks_, name = std::move(name), addresses = std::move(addresses)]() mutable {
    ks->store().keep_name_addresses(name, std::move(addresses));
  });
  (void)co_await std::move(pending);
}

asio::awaitable<std::optional<std::vector<IpAddr>>> KillSwitchSteps::kept_addresses(std::string name) {
  auto pending = pool_.run([ks = ks_, name = std::move(name)] { return Answer{ks->store().kept_addresses(name)}; });
  auto answer = co_await std::move(pending);
  // A worker without an answer reads as no kept addresses, not as an error.
  if (!answer) co_return std::nullopt;
  co_return std::move(answer->value);
}

// The caller must keep steps alive until this coroutine ends, since it is held by reference across
// the wait. The interface argument only labels the log line; the rules follow allow.
asio::awaitable<void> firewall_when_up(KillSwitchSteps& steps, records::Allow allow, std::string interface,
                                       core::WatchReceiver<records::StatusSnapshot> phase, core::CancelToken stop) {
  auto connected = phase.wait_for(
      [](const records::StatusSnapshot& s) { return std::holds_alternative<records::phase::Connected>(s.phase); });
  auto until = core::until_cancelled(stop, std::move(connected));
  auto waited = co_await std::move(until);
  // Both layers must hold: the wait was not cancelled, and it ended by reaching the connected
  // phase rather than by the watch closing.
  if (!waited || !*waited) co_return;
  // Puts the lists in canonical form before they become rules and stored State.
  normalize_allow(allow);
  auto engaging = steps.engage(std::move(allow));
  auto engaged = co_await std::move(engaging);
  // A failed engage is only logged; it does not end the run or reach the caller as an error.
  if (engaged)
    observe::log_info(kSystemTarget, {observe::Field{"interface", interface}},
                      "the tunnel is up: the kill switch holds the network in the system firewall");
  else
    observe::log_warn(kSystemTarget, {observe::Field{"error", engaged.error().display()}},
                      "the firewall kill switch could not be engaged; only the routes hold the network if the "
                      "tunnel fails");
}

}  // namespace qel::client
