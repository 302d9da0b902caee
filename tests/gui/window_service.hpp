#pragma once
// A fake service that already runs one connected tunnel when the window
// starts, for the window tests: it reports the run in its greeting and its
// status, and ends it when asked to (or, told so, never answers that).

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "fake_service/fake_service.hpp"
#include "harness/harness.hpp"
#include "qel-gui/app/app_host.hpp"
#include "qel-gui/connection/follow.hpp"
#include "qel-gui/screens/home.hpp"

namespace qel::gui::test {

inline constexpr std::uint64_t kRunningRun = 5;

// A tunnel run of the service's in this phase (a connected one unless told).
inline records::RunInfo running_tunnel(records::PhaseState state = records::PhaseState::Connected) {
  records::RunInfo r;
  r.id = kRunningRun;
  r.node_id = "n1";
  std::optional<records::TransportKind> transport;
  if (state == records::PhaseState::Connected) transport = records::TransportKind::Quic;
  r.phase = records::WirePhase{state, transport, std::nullopt, std::nullopt};
  return r;
}

// A hold run: the kill switch keeps the network after a tunnel broke.
inline records::RunInfo holding_run(std::uint64_t id = kRunningRun + 1) {
  records::RunInfo r;
  r.id = id;
  r.kind = records::RunKind::Hold;
  r.phase = records::WirePhase{records::PhaseState::Idle, std::nullopt, std::nullopt, std::nullopt};
  return r;
}

inline records::Status running_status(std::vector<records::RunInfo> runs = {running_tunnel()}) {
  return records::Status{"0.1.84", std::move(runs), true, false};
}

// A fake service running these runs: its greeting and status list them, a
// status request sends each one's phase first, and a disconnect ends the
// run it names (answer_disconnect false: it is read and left unanswered).
inline std::unique_ptr<qel::test::FakeService> service_running(std::vector<records::RunInfo> runs,
                                                               bool answer_disconnect = true) {
  return std::make_unique<qel::test::FakeService>(
      qel::test::FakeService::temp_path(), [runs, answer_disconnect](qel::test::FakeConnection& c) {
        if (!c.greet("0.1.84", 1, running_status(runs))) return;
        c.serve([&](records::Request const& r) -> std::optional<records::Message> {
          using records::Message;
          if (std::holds_alternative<records::Request::Status>(r.body)) {
            for (auto const& run : runs) c.send(Message{Message::Phase{run.id, run.phase}});
            return Message{Message::Status{running_status(runs)}};
          }
          if (auto const* d = std::get_if<records::Request::Disconnect>(&r.body)) {
            if (!answer_disconnect) return std::nullopt;
            c.send(Message{Message::Done{}});
            return Message{Message::Ended{d->run.value_or(kRunningRun), std::nullopt}};
          }
          return Message{Message::Done{}};
        });
      });
}

// A fake service that runs nothing: it greets and answers each status.
inline std::unique_ptr<qel::test::FakeService> service_without_runs() {
  return std::make_unique<qel::test::FakeService>(qel::test::FakeService::temp_path(), [](qel::test::FakeConnection& c) {
    if (!c.greet()) return;
    c.serve([](records::Request const& r) -> std::optional<records::Message> {
      if (std::holds_alternative<records::Request::Status>(r.body))
        return records::Message{records::Message::Status{records::Status{"0.1.84", {}, true, false}}};
      return records::Message{records::Message::Done{}};
    });
  });
}

// answer_disconnect false: the disconnect request is read and left unanswered.
inline std::unique_ptr<qel::test::FakeService> service_with_run(bool answer_disconnect = true) {
  return service_running({running_tunnel()}, answer_disconnect);
}

inline bool saw_disconnect(qel::test::FakeService const& s, bool release) {
  for (auto const& r : s.requests())
    if (r == records::Request{records::Request::Disconnect{kRunningRun, release}}) return true;
  return false;
}

// The window follows these runs of its service's as it follows those found
// at its start; true once the card shows the look they give.
inline bool follow_runs(Harness& h, std::vector<records::RunInfo> const& runs, app::ConnectionLook look) {
  auto* host = h.app().host();
  if (!host) return false;
  follow_running_connection(h.app().connection, *host, runs);
  return frames_until(h, [&] { return h.app().look() == look; });
}

// The user presses the card's main button (Disconnect while a run is
// followed): a click at its middle, and a frame for the press to act.
inline void press_main_button(Harness& h) {
  h.run(1);
  auto const& r = screens::last_home_rects();
  h.click((r.button_min.x + r.button_max.x) / 2, (r.button_min.y + r.button_max.y) / 2);
  h.run(1);
}

}  // namespace qel::gui::test
