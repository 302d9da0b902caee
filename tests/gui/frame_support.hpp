#pragma once
// The per-frame logic without a window: the App built in a bare ImGui
// context (no runtime, no link of its own), driven by a fake frame host on
// an io_context of this thread with a manual clock. Checks and other-VPN
// scans answer from scripts; connection records are the link's real ones,
// either from the fake service or stood up by hand with a task that ends
// when its token is cancelled.

#include <imgui.h>

#include <deque>
#include <memory>

#include "connection_bench.hpp"
#include "qel-core/async/sleep.hpp"
#include "qel-gui/app/app.hpp"
#include "qel-gui/app/logic.hpp"
#include "qel-gui/connection/start.hpp"

namespace qel::gui::testing {

class FakeFrameHost final : public FakeHostOf<app::FrameHost> {
 public:
  using FakeHostOf::FakeHostOf;

  core::JoinHandle<CheckResult> start_reach_check(bool delayed) override {
    checks_started.push_back(delayed);
    CheckResult result{true, true};
    if (!check_results.empty()) {
      result = check_results.front();
      check_results.pop_front();
    }
    return core::spawn(io, answer_check(manual_clock, delayed, result));
  }
  core::JoinHandle<std::vector<std::string>> start_vpn_check() override {
    ++vpn_checks;
    auto names = vpn_results.empty() ? std::vector<std::string>{} : vpn_results.front();
    if (vpn_results.size() > 1) vpn_results.pop_front();
    return core::spawn(io, answer_now(std::move(names)));
  }
  Result<void> start_installer(const std::filesystem::path& installer) override {
    installers.push_back(installer);
    if (installer_error) return fail(*installer_error);
    if (launch_for_real) return app::launch_installer(installer);
    return {};
  }
  Result<void> show_in_file_manager(const std::filesystem::path& file) override {
    shown_files.push_back(file);
    return {};
  }
  void close_window() override { ++closes; }

  void poll_account_events(bool connection_task) override { polls.push_back(connection_task); }
  std::optional<std::filesystem::path> take_waiting_installer() override { return std::exchange(waiting_installer, {}); }
  bool take_node_change_request() override { return std::exchange(node_change_request, false); }
  bool take_connect_request() override { return std::exchange(connect_request, false); }
  bool take_open_plans_request() override { return std::exchange(open_plans_request, false); }
  void start_plans_load() override { ++plans_loads; }
  Latencies latencies() const override { return latency_map; }
  SetAside set_aside() const override { return aside; }
  void set_node_aside(const std::string& id) override { aside[id] = manual_clock.now() + kSetAsideFor; }
  void set_chosen_node(std::string id) override { chosen = std::move(id); }
  // The name in the language asked for: "Node x", "节点 x", "節點 x".
  std::string node_display_name(const records::Node& n, TextLanguage lang) const override {
    static constexpr const char* kWord[] = {"Node ", "节点 ", "節點 "};
    return kWord[lang.column()] + n.name;
  }
  // The account model's automatic choice: skips what is set aside.
  std::optional<records::Node> pick_node() const override {
    const auto now = manual_clock.now();
    const auto* best = cheapest_node(node_list, latency_map, [&](const records::Node& n) {
      auto it = aside.find(n.id);
      return n.allowed && (it == aside.end() || it->second <= now);
    });
    return best ? std::optional(*best) : std::nullopt;
  }

  std::deque<CheckResult> check_results;  // answered in order, then "reached"
  std::vector<bool> checks_started;       // delayed or not, in order
  std::deque<std::vector<std::string>> vpn_results;  // the last one repeats
  int vpn_checks = 0;
  std::optional<std::string> installer_error;
  bool launch_for_real = false;
  std::vector<std::filesystem::path> installers, shown_files;
  int closes = 0;
  std::vector<bool> polls;
  std::optional<std::filesystem::path> waiting_installer;
  bool node_change_request = false, connect_request = false, open_plans_request = false;
  int plans_loads = 0;
  Latencies latency_map;
  SetAside aside;

 private:
  static boost::asio::awaitable<CheckResult> answer_check(core::Clock& clock, bool delayed, CheckResult r) {
    if (delayed) {
      auto waiting = core::sleep_for(clock, std::chrono::seconds(5));
      co_await std::move(waiting);
    }
    co_return r;
  }
  static boost::asio::awaitable<std::vector<std::string>> answer_now(std::vector<std::string> names) {
    co_return names;
  }
};

// The ImGui context the App is built in, made before it and gone after it.
struct ImGuiScope {
  ImGuiScope() : context(ImGui::CreateContext()) {}
  ~ImGuiScope() { ImGui::DestroyContext(context); }
  ImGuiContext* context;
};

struct FrameBench {
  explicit FrameBench(qel::test::FakeService::Script script = [](qel::test::FakeConnection&) {})
      : host(std::move(script)), app(start_values(host)) {}

  static app::StartValues start_values(FakeFrameHost& h) {
    app::StartValues v;
    v.state_folder = h.folder;
    return v;
  }
  // One frame: what is ready runs, the logic, then what it started.
  app::Repaint frame() {
    host.io.poll();
    host.io.restart();
    auto r = app::run_frame_logic(app, host);
    host.io.poll();
    host.io.restart();
    return r;
  }
  void advance(core::Clock::Duration d) {
    host.manual_clock.advance(d);
    host.io.poll();
    host.io.restart();
  }

  FakeFrameHost host;
  ImGuiScope imgui;
  app::App app;
};

// Where a stood-up connection's task ended: the release flag it saw.
using EndSeen = std::shared_ptr<std::optional<bool>>;

// A record whose task ends when its token is cancelled, noting the release
// flag at that moment as the real task's disconnect would send it.
inline ActiveConnection stood_up(FakeFrameHost& h, std::string node_id, records::Phase phase, EndSeen seen = {}) {
  CardStatus card;
  card.set_phase(std::move(phase), std::nullopt);
  auto stop = new_stop_handle();
  if (!seen) seen = std::make_shared<std::optional<bool>>();
  auto task = core::spawn(h.io, [](StopHandle s, EndSeen out) -> boost::asio::awaitable<void> {
    auto waiting = s.token.cancelled();
    co_await std::move(waiting);
    *out = s.release->load();
  }(stop, seen));
  return new_connection_record(h.clock(), std::move(node_id), std::move(stop), std::move(task), std::move(card));
}

inline records::Phase quic_up() { return records::phase::Connected{records::TransportKind::Quic}; }
inline records::Phase tcp_up() { return records::phase::Connected{records::TransportKind::TlsTcp}; }
inline records::Phase reconnecting() { return records::phase::Reconnecting{"path ended"}; }

inline std::uint64_t steers(const ActiveConnection& r, records::SteerAction a) {
  return r.card.steer[static_cast<std::size_t>(a)].get();
}

}  // namespace qel::gui::testing
