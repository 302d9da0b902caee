// SIGTERM ends the real service within its bound whatever a run and a
// window are doing: 50 stops of `qel-client service`, each with a connected
// run and a greeted window still attached, run in parallel lanes (one node
// and client namespace pair each). A service still running 10 s after its
// SIGTERM fails the test with every thread's stack, and so does a stop that
// only the stop watchdog ended.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "live_service.hpp"
#include "node_pair.hpp"
#include "qel-core/identity.hpp"

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace qel::client;

constexpr int kLanes = 5;
constexpr int kStopsPerLane = 10;
constexpr auto kStopBound = 10s;

// Reads until a message matches, for at most 30 s (traffic counters come
// every second, so a count of messages would not bound the wait).
bool read_until(RawClient& w, const std::function<bool(const records::Message&)>& match) {
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < limit) {
    auto r = w.read();
    auto* m = std::get_if<records::Message>(&r);
    if (!m) return false;
    if (match(*m)) return true;
  }
  return false;
}

// One stop; empty when it went as it should, else what went wrong.
std::string one_stop(const NodePair& pair, const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto socket = (dir / "s.sock").native();
  auto service = RunningProgram::start({"/usr/sbin/ip", "netns", "exec", pair.client_ns().name(), client_program(),
                                        "service", "--listen", socket, "--state-dir", (dir / "state").native()});
  if (!service) return "the service did not start";
  if (!eventually([&] { return RawClient(socket).connected(); })) return "no socket: " + service->finish(5s).err;
  RawClient w(socket);
  w.hello();
  if (!w.read_until<records::Message::Hello>()) return "no greeting: " + service->finish(5s).err;
  records::Connect c;
  c.target.body = records::Target::Link{pair.link(), core::Identity::generate()->to_base64()};
  w.send_request(records::Request{c});
  auto started = w.read_until<records::Message::Started>();
  if (!started) return "not started: " + service->finish(5s).err;
  const auto run = started->run;
  if (!read_until(w, [&](const records::Message& m) {
        const auto* p = std::get_if<records::Message::Phase>(&m.body);
        return p && p->run == run && p->phase.state == records::PhaseState::Connected;
      }))
    return "not connected: " + service->finish(5s).err;
  // The window stays attached through the stop.
  service->signal(SIGTERM);
  if (!service->exits_within(kStopBound)) {
    auto stacks = stacks_of(service->pid());
    auto ended = service->finish(1s);
    return fmt::format("still running {} s after SIGTERM\n--- stacks ---\n{}\n--- log ---\n{}", kStopBound.count(),
                       stacks, ended.err);
  }
  auto ended = service->finish(1s);
  if (ended.code != 0) return fmt::format("exit code {} signal {}:\n{}", ended.code, ended.signal, ended.err);
  // The watchdog is the last resort: a stop that needed it still waited on
  // something it should not have.
  if (ended.err.find("did not wind down in time") != std::string::npos)
    return "the stop watchdog had to end it:\n" + ended.err;
  return {};
}

TEST(ServiceStop, FiftyStopsWithARunAndAWindowEachEndWithinTheBound) {
  QEL_REQUIRE_TUN();
  std::mutex mu;
  std::vector<std::string> faults;
  int stops = 0;
  std::vector<std::thread> lanes;
  const auto base = fresh_dir("stop-loop");
  for (int lane = 0; lane < kLanes; ++lane)
    lanes.emplace_back([&, lane] {
      auto pair = NodePair::start();
      if (!pair) {
        std::lock_guard lock(mu);
        faults.push_back(fmt::format("lane {}: {}", lane, pair.error().display()));
        return;
      }
      for (int i = 0; i < kStopsPerLane; ++i) {
        auto fault = one_stop(**pair, base / fmt::format("lane{}", lane));
        std::lock_guard lock(mu);
        ++stops;
        if (!fault.empty()) {
          faults.push_back(fmt::format("lane {} stop {}: {}", lane, i, fault));
          return;  // a lane whose stop failed may have left its namespace busy
        }
      }
    });
  for (auto& t : lanes) t.join();
  fs::remove_all(base);
  for (const auto& f : faults) ADD_FAILURE() << f;
  EXPECT_EQ(stops, kLanes * kStopsPerLane);
}

}  // namespace
}  // namespace qel::test
