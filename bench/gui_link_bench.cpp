#include "qel-platform/coro_warnings.hpp"
// The window's side of the service socket against the fake service: one
// status round trip, and a burst of traffic pushes applied to the shared
// traffic value (the burst is followed by the status reply, so an
// iteration ends when the last push has been read).

#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "fake_service/fake_service.hpp"
#include "qel-gui/link/client_shared.hpp"
#include "qel-gui/link/requests.hpp"
#include "run_sync.hpp"

namespace {

using namespace qel;
using records::Message;
using records::Request;

constexpr std::uint64_t kBurst = 1000;

Message status_reply() { return Message{Message::Status{records::Status{"0.1.84", {}, true, false}}}; }

// Each status request is answered after `pushes` traffic pushes.
test::FakeService::Script pushing(std::uint64_t pushes) {
  return [pushes](test::FakeConnection& c) {
    c.greet();
    std::uint64_t n = 0;
    c.serve([&](const Request&) -> std::optional<Message> {
      for (std::uint64_t i = 0; i < pushes; ++i) {
        Message::Traffic t;
        t.tx = ++n;
        t.rx = n * 2;
        c.send(Message{t});
      }
      return status_reply();
    });
  };
}

void run_status(benchmark::State& state, std::uint64_t pushes) {
  test::FakeService service(test::FakeService::temp_path(), pushing(pushes));
  boost::asio::io_context io;
  gui::ClientShared link(service.path(), nullptr);
  auto client = test::run_sync(io, link.connect_service());
  if (!client) {
    state.SkipWithError(client.error().display().c_str());
    return;
  }
  for (auto _ : state) {
    auto status = test::run_sync(io, gui::request_status(*client));
    if (!status) state.SkipWithError(status.error().display().c_str());
  }
  if (pushes > 0 && link.watches()->traffic.get().tx != pushes * state.iterations())
    state.SkipWithError("a push was lost");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (pushes ? pushes : 1)));
}

void BM_StatusRoundTrip(benchmark::State& state) { run_status(state, 0); }
void BM_TrafficPushBurst(benchmark::State& state) { run_status(state, kBurst); }

}  // namespace

BENCHMARK(BM_StatusRoundTrip)->UseRealTime();
BENCHMARK(BM_TrafficPushBurst)->UseRealTime();
