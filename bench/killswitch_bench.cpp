// The firewall kill switch on nftables inside a network namespace made for
// the run (root only; skipped otherwise): the time of one transaction to
// engage, widen by one host, and release, with 1, 64 and 1,024 allowed
// hosts (two rules each: connect and receive).
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>

#include <benchmark/benchmark.h>

#include "qel-client/firewall/kill_switch.hpp"
#include "qel-client/firewall/nft_backend.hpp"
#include "qel-platform/linux/process_runner.hpp"

namespace {

using namespace qel;
using namespace qel::client::firewall;

// Holds what the kill switch benchmarks share: a network namespace, a state folder and the switch
// itself, set up once and removed at exit. Each benchmark fetches it, moves its thread into the
// namespace through Inside, checks with ready that both steps worked, and only then touches the
// switch. Setup failures are kept as text in error, so they turn into skipped benchmarks.
struct KillSwitchNet {
  std::string ns = "qelksbench" + std::to_string(::getpid());
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qel-ks-bench-" + std::to_string(::getpid()));
  std::string error;
  int home = -1;  // the namespace the benchmark thread came from
  int inside = -1;
  qel::platform::ProcessRunner runner;
  std::shared_ptr<NftBackend> backend;
  std::unique_ptr<FirewallKillSwitch> ks;

  KillSwitchNet() {
    if (::geteuid() != 0) {
      error = "needs root to create a network namespace";
      return;
    }
    if (auto r = qel::platform::run_command_blocking(runner, "ip", {"netns", "add", ns}); !r) {
      error = r.error().display();
      // An empty name tells the destructor that there is no namespace to delete.
      ns.clear();
      return;
    }
    // Opened before any Inside exists, because net() runs first in each benchmark; after a move
    // this path could name the wrong namespace to return to.
    home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    inside = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (home < 0 || inside < 0) {
      error = "cannot open the namespaces";
      return;
    }
    std::filesystem::create_directories(dir);
    backend = std::make_shared<NftBackend>(runner);
    ks = std::make_unique<FirewallKillSwitch>(backend, StateStore::in_folder(dir));
  }
  ~KillSwitchNet() {
    // The switch goes first, while its namespace and state folder still exist. The descriptors are
    // closed before the delete because an open one keeps a namespace alive.
    ks.reset();
    if (home >= 0) ::close(home);
    if (inside >= 0) ::close(inside);
    if (!ns.empty()) (void)qel::platform::run_command_blocking(runner, "ip", {"netns", "del", ns});
    std::error_code ec;
    // The error_code form is used so that a failed removal does not throw from the destructor.
    std::filesystem::remove_all(dir, ec);
  }
};

KillSwitchNet& net() {
  // Built on first use, so a run that selects none of these benchmarks creates no namespace.
  static KillSwitchNet n;
  return n;
}

// nft runs as a child of the benchmark thread, so it lands in the
// namespace the thread is in while the benchmark runs.
class Inside {
 public:
  // setns moves only the calling thread. If setup failed, inside is -1, the call fails and the
  // thread stays where it was.
  explicit Inside(KillSwitchNet& n) : n_(n) { ok_ = ::setns(n_.inside, CLONE_NEWNET) == 0; }
  ~Inside() {
    if (ok_) (void)::setns(n_.home, CLONE_NEWNET);
  }
  bool ok() const { return ok_; }

 private:
  KillSwitchNet& n_;
  bool ok_ = false;
};

qel::records::Allow hosts(std::int64_t n, std::uint32_t base = 0x0A000000u) {
  qel::records::Allow a;
  a.endpoints = {*SocketAddr::parse("192.0.2.10:4433")};
  for (std::int64_t i = 0; i < n; ++i) a.hosts.push_back(IpAddr::v4(base + static_cast<std::uint32_t>(i)));
  return a;
}

bool ready(benchmark::State& state, KillSwitchNet& n, const Inside& in) {
  // The setup error comes first: it also makes the move fail, and its text gives the real cause.
  if (!n.error.empty()) {
    state.SkipWithError(n.error.c_str());
    return false;
  }
  if (!in.ok()) {
    state.SkipWithError("cannot enter the namespace");
    return false;
  }
  return true;
}

void BM_KillSwitchEngage(benchmark::State& state) {
  auto& n = net();
  Inside in(n);
  if (!ready(state, n, in)) return;
  const auto allow = hosts(state.range(0));
  // Nothing is released between rounds, so from the second iteration on the switch is already
  // engaged with the same hosts.
  for (auto _ : state)
    if (auto r = n.ks->engage(allow); !r) {
      state.SkipWithError(r.error().display().c_str());
      break;
    }
  (void)n.ks->release();
}

void BM_KillSwitchWiden(benchmark::State& state) {
  auto& n = net();
  Inside in(n);
  if (!ready(state, n, in)) return;
  const auto allow = hosts(state.range(0));
  std::uint32_t extra = 0xC6336400u;  // 198.51.100.0 and on: new each time
  for (auto _ : state) {
    state.PauseTiming();
    auto base = n.ks->engage(allow);
    // Timing resumes before the result is checked, so the error exit also leaves with the timer
    // running.
    state.ResumeTiming();
    if (!base) {
      state.SkipWithError(base.error().display().c_str());
      break;
    }
    auto r = n.ks->widen_for_hosts({IpAddr::v4(extra++)});
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      break;
    }
  }
  (void)n.ks->release();
}

void BM_KillSwitchRelease(benchmark::State& state) {
  auto& n = net();
  Inside in(n);
  if (!ready(state, n, in)) return;
  const auto allow = hosts(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    // Each timed release needs an engaged switch, so it is engaged again outside the measured
    // time.
    auto base = n.ks->engage(allow);
    state.ResumeTiming();
    if (!base) {
      state.SkipWithError(base.error().display().c_str());
      break;
    }
    if (auto r = n.ks->release(); !r) {
      state.SkipWithError(r.error().display().c_str());
      break;
    }
  }
}

// Wall time is used because nft does its work in a child process, which the benchmark thread's own
// CPU time would leave out.
BENCHMARK(BM_KillSwitchEngage)->Arg(1)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KillSwitchWiden)->Arg(1)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KillSwitchRelease)->Arg(1)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
