/*
 * Stands in for the service system, the account and the target seam, so tests can steer runs by
 * hand and look at what was asked for. A run does no work: it waits until finish() sends its
 * result or its stop token is cancelled. Runs are numbered from 0 in the order they are added, and
 * finish(), status_of() and steering_of() take that number. The lists of runs and connects are
 * used under mu_, so test and service may call from different threads.
 */
#include "qel-platform/coro_warnings.hpp"

#include "fake_system.hpp"

#include <stdexcept>

#include "qel-core/async/race.hpp"
#include "qel-core/utf8.hpp"

namespace qel::test {

namespace asio = boost::asio;
using namespace qel::client;

std::shared_ptr<FakeServiceSystem::Run> FakeServiceSystem::add_run(records::StatusTx status, SteerChannels steering) {
  auto run = std::make_shared<Run>();
  run->status = std::move(status);
  run->steering = std::move(steering);
  std::lock_guard lock(mu_);
  runs_.push_back(run);
  return run;
}

asio::awaitable<Result<void>> FakeServiceSystem::run_body(std::shared_ptr<Run> run, core::CancelToken stop) {
  auto ended = run->end.subscribe();
  while (true) {
    if (auto r = ended.get()) co_return *r;
    auto changed = ended.changed();
    // Read once per round: setting ignore_stop during a wait takes effect only after that wait
    // ends. The wait only wakes the loop, and get() reads the result at the top of the next round.
    if (ignore_stop.load()) {
      co_await std::move(changed);
    } else {
      auto either = core::until_cancelled(stop, std::move(changed));
      auto got = co_await std::move(either);
      // The stop won the race: a stopped run ends well, with no error.
      if (!got) co_return Result<void>{};
    }
  }
}

// Not a coroutine itself: the call is recorded and the run added at once, before the returned
// awaitable is awaited. The lock ends first because add_run takes mu_ too.
asio::awaitable<Result<void>> FakeServiceSystem::start_connect_run(RunTarget target, records::Options options,
                                                                   bool kill_switch, bool held,
                                                                   records::StatusTx status, SteerChannels steering,
                                                                   core::CancelToken stop) {
  {
    std::lock_guard lock(mu_);
    connects_.push_back({std::holds_alternative<RunTarget::Account>(target.body), options, kill_switch, held});
  }
  auto run = add_run(status, std::move(steering));
  return run_body(run, stop);
}

// Adds a run but no connect, so after a hold the run numbers and the positions in connects()
// differ.
asio::awaitable<Result<void>> FakeServiceSystem::hold_network(records::StatusTx status, core::CancelToken stop) {
  auto run = add_run(status);
  return run_body(run, stop);
}

asio::awaitable<Result<void>> FakeServiceSystem::release_network() {
  ++releases_;
  if (release_fails.load()) co_return fail("the firewall said no");
  co_return Result<void>{};
}

KillSwitchReport FakeServiceSystem::kill_switch_state() {
  if (state_throws) throw std::runtime_error("the firewall engine is gone");
  return {true, engaged.load()};
}

records::Traffic FakeServiceSystem::traffic_snapshot() { return records::Traffic{tx.load(), 0, 0, 0}; }

// Throws for a run not yet started, through at(). The result is sent after the lock is gone, with
// the shared pointer keeping the run alive.
void FakeServiceSystem::finish(std::size_t n, Result<void> r) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    run = runs_.at(n);
  }
  run->end.send(std::move(r));
}

std::vector<FakeServiceSystem::ConnectCall> FakeServiceSystem::connects() const {
  std::lock_guard lock(mu_);
  return connects_;
}

std::size_t FakeServiceSystem::runs_started() const {
  std::lock_guard lock(mu_);
  return runs_.size();
}

records::StatusTx FakeServiceSystem::status_of(std::size_t n) const {
  std::lock_guard lock(mu_);
  return runs_.at(n)->status;
}

SteerChannels FakeServiceSystem::steering_of(std::size_t n) const {
  std::lock_guard lock(mu_);
  return runs_.at(n)->steering;
}

// Counts only a real change: with abc held, the text abc with blanks around it changes nothing,
// nor does blank text.
void FakeAccount::adopt_session(std::string_view token) {
  auto t = std::string(trim_unicode(token));
  std::lock_guard lock(mu_);
  if (t.empty() || token_ == t) return;
  token_ = t;
  ++adopted_;
}
std::optional<std::string> FakeAccount::session_token() const {
  std::lock_guard lock(mu_);
  return token_;
}
// Counted even when no token was held.
void FakeAccount::forget_session() {
  std::lock_guard lock(mu_);
  token_.reset();
  ++forgotten_;
}
void FakeAccount::rotate(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}
int FakeAccount::forgotten() const {
  std::lock_guard lock(mu_);
  return forgotten_;
}
int FakeAccount::adopted() const {
  std::lock_guard lock(mu_);
  return adopted_;
}

// The open_account callback keeps this, so the FakeSeam must outlive the seam it returns. The
// address text down makes it fail.
service::TargetSeam FakeSeam::seam() {
  service::TargetSeam s;
  s.parse_link = [](std::string_view text) -> Result<records::Link> {
    if (!text.starts_with("qel://")) return fail("the link does not begin with qel://");
    records::Link l;
    l.host = "node.example";
    l.port = 443;
    return l;
  };
  s.open_account = [this](const std::string& addresses, std::shared_ptr<const core::Identity>,
                          const std::filesystem::path&) -> Result<std::shared_ptr<service::AccountClient>> {
    if (addresses == "down") return fail("no control-plane address is valid");
    auto a = std::make_shared<FakeAccount>();
    std::lock_guard lock(mu);
    accounts.push_back(a);
    return a;
  };
  return s;
}

}  // namespace qel::test
