/*
 * Gives the account tests a model they can drive by hand. A test opens it, sends the event a
 * finished task would have sent, and calls poll(), which runs one frame and returns the names of
 * the tasks spawned. Because the bodies are dropped, nothing contacts the control plane, and a
 * test that plays a sign-in stores the session itself. The free functions build the errors, nodes
 * and accounts such events carry.
 */
#pragma once
// The account model under test: a manual clock, a runtime that records
// which tasks were spawned (and never runs them), a control plane whose
// session the test sets, and the repaints the model asked for.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qel-control/control_plane.hpp"
#include "qel-control/request.hpp"
#include "qel-core/async/clock.hpp"
#include "qel-core/identity.hpp"
#include "qel-gui/account/starters.hpp"
#include "qel-gui/account/state.hpp"
#include "qel-gui/connection/telemetry.hpp"
#include "started_pool.hpp"

namespace qel::gui::account::test {

class RecordingRuntime final : public AccountRuntime {
 public:
  // The body is destroyed unstarted: an asio awaitable does nothing until it is awaited or
  // spawned.
  void spawn(std::string_view task, boost::asio::awaitable<void>) override { spawned_.emplace_back(task); }
  core::WorkerPool& blocking() override { return pool_; }
  // Returns the names since the last call and leaves the list empty, so each check sees only new
  // tasks.
  std::vector<std::string> take() { return std::exchange(spawned_, {}); }

 private:
  std::vector<std::string> spawned_;
  std::unique_ptr<core::WorkerPool> pool_owner_ = qel::test::started_pool(1);
  core::WorkerPool& pool_ = *pool_owner_;
};

inline std::unexpected<Error> refused(std::uint16_t status, std::string code) {
  return std::unexpected(control::control_error(
      records::ControlError{records::ControlError::Refused{status, std::move(code), "refused", std::nullopt}}));
}
inline std::unexpected<Error> network_down() {
  return std::unexpected(control::control_error(records::ControlError{records::ControlError::Network{"down"}}));
}

inline records::Node node(std::string id) {
  records::Node n;
  n.id = id;
  n.name = "Node " + id;
  n.region = "jp-tokyo";
  n.host = "127.0.0.1";
  n.port = 1;
  return n;
}

// Passing nullopt gives an account whose device is not registered yet.
inline records::Me me_with_device(std::optional<std::string> device = "dev-1") {
  records::Me me;
  me.user = records::User{"u1", "guest", std::nullopt, std::nullopt, std::nullopt};
  me.device_id = std::move(device);
  return me;
}

inline event::AccountLoaded loaded(records::Me me, std::vector<records::Node> nodes) {
  return {std::make_shared<const LoadedAccount>(LoadedAccount{std::move(me), std::move(nodes)})};
}

struct Model {
  Model() {
    // The counter keeps two models in one test apart, the process id two test runs.
    folder = std::filesystem::temp_directory_path() /
             ("qel-account-state-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    // A run that ended early may have left a folder under the same process id.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder / "program");
    control::ControlOptions o;
    o.program_dir = folder / "program";
    o.clock = &clock;
    auto id = core::Identity::generate();
    control = *control::ControlPlane::open("http://127.0.0.1:9", std::move(*id), folder, o);
  }
  ~Model() {
    // The state goes before its folder, while the members its callbacks write to still exist.
    a.reset();
    std::filesystem::remove_all(folder);
  }
  // The callbacks hold this and the control plane holds the clock's address, so a copy would point
  // into the original.
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // Opens the model as the window does (after the test has laid files).
  AccountState& open() {
    a.emplace(clock);
    AccountSetup s;
    s.state_folder = folder;
    s.runtime = runtime;
    s.control_plane = control;
    s.ui_context = [this](std::chrono::milliseconds d) { repaints.push_back(d); };
    s.telemetry = telemetry;
    s.open_url = [this](const std::string& url) { opened.push_back(url); };
    s.clock = &clock;
    open_account(*a, std::move(s));
    // The first release check is its own test.
    a->last_update_check = clock.now();
    return *a;
  }
  // A fatal assertion needs a function returning void, and it leaves only send(), not the calling
  // test.
  void send(AccountEvent e) { ASSERT_TRUE(a->events_tx.send(std::move(e))); }
  // The result also holds tasks a starter spawned before this frame, unless take() was called in
  // between.
  std::vector<std::string> poll(bool busy = false) {
    poll_account_events(*a, busy);
    return runtime->take();
  }
  void sign_in_session() { control->store_session("token-1"); }
  void advance(std::chrono::seconds s) { clock.advance(s); }

  static int& counter() {
    static int n = 0;
    return n;
  }

  // Telemetry, control plane and state all use the clock, so it is declared first and destroyed
  // last.
  core::ManualClock clock;
  std::filesystem::path folder;
  std::shared_ptr<RecordingRuntime> runtime = std::make_shared<RecordingRuntime>();
  std::shared_ptr<control::ControlPlane> control;
  std::shared_ptr<Telemetry> telemetry = std::make_shared<Telemetry>(ClientInfo{}, clock);
  std::vector<std::chrono::milliseconds> repaints;
  std::vector<std::string> opened;
  std::optional<AccountState> a;
};

using Names = std::vector<std::string>;

}  // namespace qel::gui::account::test
