/*
 * Assembles the host parts that connection runs share and offers them as a ServiceSystem that
 * starts runs, holds or releases the network, and reports kill switch and traffic state.
 * make_run_host wires up the pool, command runner, TUN factory, nft kill switch and resolver, with
 * one state store serving both the kill switch and the remembered names. make_service_system moves
 * that host into a shared object, and each coroutine takes its own reference to it before waiting.
 * make_startup_host builds a smaller set with its own pool and no kill switch.
 */
#include "qel-platform/coro_warnings.hpp"

#include "qel-client/run/host_service_system.hpp"

#include "qel-client/firewall/nft_backend.hpp"
#include "qel-client/firewall/restore.hpp"
#include "qel-client/run/start_run.hpp"
#include "qel-client/system/endpoint_memory.hpp"
#include "qel-client/system/hold.hpp"
#include "qel-control/route_generation.hpp"
#include "qel-observe/metric_registry.hpp"
#include "qel-platform/linux/process_runner.hpp"

namespace qel::client {

namespace asio = boost::asio;

namespace {

class HostServiceSystem final : public ServiceSystem {
 public:
  HostServiceSystem(std::filesystem::path state_dir, RunHost host, EnrollFn enroll)
      : state_dir_(std::move(state_dir)), host_(std::make_shared<RunHost>(std::move(host))), enroll_(std::move(enroll)) {}

  asio::awaitable<Result<void>> start_connect_run(RunTarget target, records::Options options, bool kill_switch,
                                                  bool held, records::StatusTx status, SteerChannels steering,
                                                  core::CancelToken stop) override {
    // Holds its own reference: the future may outlive this object.
    auto host = host_;
    // The enroll function and the folder are passed by value, so once this call is made the run
    // needs only the host, which the local reference keeps alive.
    auto running = client::start_connect_run(*host, enroll_, state_dir_, std::move(target), std::move(options),
                                             kill_switch, held, std::move(status), std::move(steering), std::move(stop));
    co_return co_await std::move(running);
  }

  asio::awaitable<Result<void>> hold_network(records::StatusTx status, core::CancelToken stop) override {
    auto host = host_;
    // deps points into the host's parts, so both it and the local host reference must stay in this
    // frame until the hold has ended.
    HoldDeps deps{*host->steps, *host->pool, host->adapters, *host->runner, {}, {}};
    auto holding = client::hold_network(deps, std::move(status), std::move(stop));
    co_return co_await std::move(holding);
  }

  asio::awaitable<Result<void>> release_network() override {
    auto host = host_;
    HoldDeps deps{*host->steps, *host->pool, host->adapters, *host->runner, {}, {}};
    auto releasing = client::release_network(deps);
    co_return co_await std::move(releasing);
  }

  KillSwitchReport kill_switch_state() override { return {true, host_->steps->kill_switch().engaged()}; }

  // Runs directly on the caller's thread, not on the worker pool.
  bool restore_kill_switch() override {
    return firewall::restore_kill_switch(host_->steps->kill_switch(), firewall::window_program_present);
  }

  records::Traffic traffic_snapshot() override {
    // The counters are read one after another, so a snapshot taken under traffic is not a single
    // instant.
    const auto& m = observe::metrics();
    records::Traffic t;
    t.tx = m.tunnel_tx_bytes_total.get();
    t.rx = m.tunnel_rx_bytes_total.get();
    const std::int64_t port = m.forwarded_port.get();
    // The gauge is signed, and a value that does not fit 32 bits is reported as 0. For example,
    // 51820 shifts to 0 and passes, while -1 becomes the largest unsigned 64-bit value, shifts to
    // 4294967295 and gives 0.
    t.forwarded_port = (static_cast<std::uint64_t>(port) >> 32) == 0 ? static_cast<std::uint32_t>(port) : 0;
    t.routes = control::route_generation();
    return t;
  }

 private:
  std::filesystem::path state_dir_;
  std::shared_ptr<RunHost> host_;
  EnrollFn enroll_;
};

// Owns what the run host's parts refer to by reference.
struct HostParts {
  platform::ProcessRunner firewall_runner;
};

}  // namespace

Result<RunHost> make_run_host(const asio::any_io_executor& ex, const std::filesystem::path& state_dir) {
  // Started first, so a refusal returns before any other part exists.
  auto pool = core::WorkerPool::start(2);
  if (!pool) return std::unexpected(std::move(pool.error()));
  RunHost host;
  host.pool = std::move(*pool);
  host.runner = std::make_shared<platform::ProcessRunner>();
  host.adapters = std::make_shared<TunAdapterFactory>(ex);
  // The backend keeps a reference to its runner: the runner lives as long.
  auto parts = std::make_shared<HostParts>();
  // The deleter captures parts, which ties the two lifetimes together: the backend is deleted
  // first, and the runner goes only when the deleter itself is destroyed. A plain shared_ptr would
  // leave the backend with a dangling reference once this function returns.
  auto backend = std::shared_ptr<firewall::FirewallBackend>(
      new firewall::NftBackend(parts->firewall_runner), [parts](firewall::FirewallBackend* b) { delete b; });
  auto store = firewall::StateStore::in_folder(state_dir);
  auto kill_switch = std::make_shared<firewall::FirewallKillSwitch>(backend, store);
  // Dereferences host.pool, so the pool must already have been moved into the host.
  host.steps = std::make_shared<KillSwitchSteps>(*host.pool, kill_switch);
  host.resolve = ResolveContext{host.pool, std::make_shared<SystemResolver>(), std::make_shared<StoredNameMemory>(store),
                                &core::system_clock()};
  return host;
}

Result<service::StartupHost> make_startup_host(const std::filesystem::path& state_dir) {
  // A single thread, separate from the run host's pool; ownership passes to the resolve context
  // below.
  auto pool = core::WorkerPool::start(1);
  if (!pool) return std::unexpected(std::move(pool.error()));
  service::StartupHost host;
  host.runner = std::make_shared<platform::ProcessRunner>();
  auto store = firewall::StateStore::in_folder(state_dir);
  // The resolver lives in a process-wide slot: its pool lives as long.
  host.resolve = ResolveContext{std::move(*pool), std::make_shared<SystemResolver>(),
                                std::make_shared<StoredNameMemory>(store), &core::system_clock()};
  return host;
}

std::shared_ptr<ServiceSystem> make_service_system(std::filesystem::path state_dir, RunHost host, EnrollFn enroll) {
  return std::make_shared<HostServiceSystem>(std::move(state_dir), std::move(host), std::move(enroll));
}

}  // namespace qel::client
