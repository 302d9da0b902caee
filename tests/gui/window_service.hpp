#pragma once
// A fake service that already runs one connected tunnel when the window
// starts, for the window tests: it reports the run in its greeting and its
// status, and ends it when asked to (or, told so, never answers that).

#include <atomic>
#include <memory>
#include <string>

#include "fake_service/fake_service.hpp"

namespace qel::gui::test {

inline constexpr std::uint64_t kRunningRun = 5;

inline records::RunInfo running_tunnel() {
  records::RunInfo r;
  r.id = kRunningRun;
  r.node_id = "n1";
  r.phase =
      records::WirePhase{records::PhaseState::Connected, records::TransportKind::Quic, std::nullopt, std::nullopt};
  return r;
}

inline records::Status running_status() { return records::Status{"0.1.84", {running_tunnel()}, true, false}; }

// answer_disconnect false: the disconnect request is read and left unanswered.
inline std::unique_ptr<qel::test::FakeService> service_with_run(bool answer_disconnect = true) {
  return std::make_unique<qel::test::FakeService>(
      qel::test::FakeService::temp_path(), [answer_disconnect](qel::test::FakeConnection& c) {
        if (!c.greet("0.1.84", 1, running_status())) return;
        c.serve([&](records::Request const& r) -> std::optional<records::Message> {
          using records::Message;
          if (std::holds_alternative<records::Request::Status>(r.body)) {
            c.send(Message{Message::Phase{kRunningRun, running_tunnel().phase}});
            return Message{Message::Status{running_status()}};
          }
          if (std::holds_alternative<records::Request::Disconnect>(r.body)) {
            if (!answer_disconnect) return std::nullopt;
            c.send(Message{Message::Done{}});
            return Message{Message::Ended{kRunningRun, std::nullopt}};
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

inline bool saw_disconnect(qel::test::FakeService const& s, bool release) {
  for (auto const& r : s.requests())
    if (r == records::Request{records::Request::Disconnect{kRunningRun, release}}) return true;
  return false;
}

}  // namespace qel::gui::test
