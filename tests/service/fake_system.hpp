#pragma once
// A recording ServiceSystem: runs wait for their stop token (or for the
// test to end them), and every answer about the host is set by the test.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qel-client/service/account_seam.hpp"
#include "qel-client/system/service_system.hpp"
#include "qel-core/async/watch.hpp"

namespace qel::test {

class FakeServiceSystem final : public client::ServiceSystem {
 public:
  struct ConnectCall {
    bool account = false;
    records::Options options;
    bool kill_switch = false;
    bool held = false;
  };

  boost::asio::awaitable<Result<void>> start_connect_run(client::RunTarget target, records::Options options,
                                                         bool kill_switch, bool held, records::StatusTx status,
                                                         client::SteerChannels steering,
                                                         core::CancelToken stop) override;
  boost::asio::awaitable<Result<void>> hold_network(records::StatusTx status, core::CancelToken stop) override;
  boost::asio::awaitable<Result<void>> release_network() override;
  client::KillSwitchReport kill_switch_state() override;
  bool restore_kill_switch() override { return restore_holds; }
  records::Traffic traffic_snapshot() override;

  // Ends the run started as the n-th call (0-based) with this result.
  void finish(std::size_t n, Result<void> r);
  std::vector<ConnectCall> connects() const;
  int releases() const { return releases_.load(); }
  std::size_t runs_started() const;
  // The status publisher of the n-th run.
  records::StatusTx status_of(std::size_t n) const;
  // The steering channels the n-th run was started with (a hold run: none
  // of its own).
  client::SteerChannels steering_of(std::size_t n) const;

  std::atomic<bool> release_fails{false};
  std::atomic<bool> ignore_stop{false};
  std::atomic<bool> restore_holds{false};
  std::atomic<std::uint64_t> tx{0};
  std::atomic<bool> engaged{false};
  // The kill-switch question throws, as a broken host part would.
  std::atomic<bool> state_throws{false};

 private:
  struct Run {
    records::StatusTx status;
    client::SteerChannels steering;
    core::WatchSender<std::optional<Result<void>>> end = core::make_watch<std::optional<Result<void>>>(std::nullopt).first;
  };
  boost::asio::awaitable<Result<void>> run_body(std::shared_ptr<Run> run, core::CancelToken stop);
  std::shared_ptr<Run> add_run(records::StatusTx status, client::SteerChannels steering = {});

  mutable std::mutex mu_;
  std::vector<ConnectCall> connects_;
  std::vector<std::shared_ptr<Run>> runs_;
  std::atomic<int> releases_{0};
};

// An account client whose session token the test reads and rotates.
class FakeAccount final : public client::service::AccountClient {
 public:
  void adopt_session(std::string_view token) override;
  std::optional<std::string> session_token() const override;
  void forget_session() override;
  std::shared_ptr<control::ControlPlane> control_plane() const override { return nullptr; }
  void rotate(std::string token);
  int forgotten() const;
  int adopted() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> token_;
  int forgotten_ = 0;
  int adopted_ = 0;
};

// Links parse when they begin "qel://"; accounts open unless the address
// list is "down". Every opened account is kept for the test.
struct FakeSeam {
  client::service::TargetSeam seam();
  std::vector<std::shared_ptr<FakeAccount>> accounts;
  std::mutex mu;
};

}  // namespace qel::test
