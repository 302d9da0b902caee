#pragma once
// A window without a window for the connection logic: the App's connection
// fields, a fake host (settings, account parts, hook counters) over an
// io_context on this thread, a manual clock and a fake service.

#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fake_runner.hpp"
#include "link_support.hpp"
#include "qel-control/control_plane.hpp"
#include "qel-core/identity.hpp"
#include "qel-gui/connection/host.hpp"
#include "qel-gui/link/connection_state.hpp"
#include "qel-gui/connection/telemetry.hpp"

namespace qel::gui::testing {

// 32 zero bytes of pin, a token.
inline const std::string kGoodLink = "qel://127.0.0.1:4433?pin=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA&token=t0k3n";

// Base is the host interface faked: the connection host, or one built on it.
template <class Base>
class FakeHostOf : public Base {
 public:
  explicit FakeHostOf(qel::test::FakeService::Script script)
      : service(qel::test::FakeService::temp_path(), std::move(script)), link(service.path(), nullptr, manual_clock) {
    make_folder();
  }
  // Against a service at endpoint on the given clock; the fake stays idle.
  FakeHostOf(std::string endpoint, core::Clock& clock)
      : service(qel::test::FakeService::temp_path(), [](qel::test::FakeConnection&) {}),
        link(std::move(endpoint), nullptr, clock),
        other_clock(&clock) {
    make_folder();
  }
  ~FakeHostOf() override {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }

  // Account mode with a control plane that has (or has not) a session.
  void use_accounts(std::optional<std::string> session) {
    auto identity = core::Identity::generate();
    std::filesystem::create_directories(folder);
    control = control::ControlPlane::open("https://127.0.0.1:9 https://127.0.0.1:10", *identity, folder).value();
    if (session) control->store_session(*session);
    telemetry_queue = std::make_unique<Telemetry>(ClientInfo{}, manual_clock);
  }

  boost::asio::any_io_executor executor() override { return io.get_executor(); }
  ClientShared& service_link() override { return link; }
  core::Clock& clock() override { return other_clock ? *other_clock : manual_clock; }
  TextLanguage language() const override { return {}; }
  std::filesystem::path state_folder() const override { return folder; }
  LinkSettings settings() const override { return link_settings; }
  std::string link_text() const override { return link_value; }
  std::shared_ptr<control::ControlPlane> control_plane() const override { return control; }
  std::vector<records::Node> nodes() const override { return node_list; }
  std::optional<std::string> chosen_node_id() const override { return chosen; }
  std::optional<records::Node> pick_node() const override { return records::pick_node(node_list); }
  std::vector<std::string>& recent_nodes() override { return recent; }
  Telemetry* telemetry() override { return telemetry_queue.get(); }
  void save_settings() override { ++saves; }
  void on_version_refused() override { ++version_refusals; }
  void start_event_upload() override { ++uploads; }
  void start_account_load() override { ++account_loads; }
  qel::platform::CommandRunner& command_runner() override { return runner; }
  Result<std::filesystem::path> own_program() const override { return program; }
  // Each notice as it reads in the three languages.
  void post_notice(Worded words) override { notices.push_back(words.forms); }

  // Runs the io_context until pred, moving the clock to its next sleeper
  // whenever nothing else is ready.
  void make_folder() {
    static std::atomic<int> serial{0};
    folder = std::filesystem::temp_directory_path() /
             ("qel-gui-conn-" + std::to_string(::getpid()) + "-" + std::to_string(serial++));
    std::filesystem::remove_all(folder);
  }

  bool run_until(const std::function<bool()>& pred) {
    return qel::test::run_until(io, [&] {
      if (pred()) return true;
      if (io.poll() == 0 && manual_clock.sleepers() > 0) manual_clock.advance_to(*manual_clock.next_deadline());
      return pred();
    });
  }
  std::vector<std::string> request_kinds() const {
    std::vector<std::string> out;
    for (const auto& r : service.requests())
      out.emplace_back(records::json::Union<records::Request::Body>::names[r.body.index()]);
    return out;
  }
  bool asked(std::string_view kind) const {
    auto kinds = request_kinds();
    return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
  }

  // In this order: tasks parked in io go before the clock and the service.
  core::ManualClock manual_clock;
  qel::test::FakeService service;
  ClientShared link;
  core::Clock* other_clock = nullptr;
  boost::asio::io_context io;
  ConnectionFields fields;

  std::filesystem::path folder;
  LinkSettings link_settings;
  std::string link_value;
  std::shared_ptr<control::ControlPlane> control;
  std::vector<records::Node> node_list;
  std::optional<std::string> chosen;
  std::vector<std::string> recent;
  std::unique_ptr<Telemetry> telemetry_queue;
  qel::test::FakeRunner runner;
  Result<std::filesystem::path> program = std::filesystem::path("/nonexistent/qel-gui");
  std::vector<std::array<std::string, 3>> notices;
  int saves = 0, version_refusals = 0, uploads = 0, account_loads = 0;
};

using FakeHost = FakeHostOf<ConnectionHost>;

inline records::Node node(std::string id, bool allowed = true) {
  records::Node n;
  n.id = std::move(id);
  n.name = n.id;
  n.host = "127.0.0.1";
  n.port = 4433;
  n.allowed = allowed;
  n.udp = true;
  return n;
}

}  // namespace qel::gui::testing
