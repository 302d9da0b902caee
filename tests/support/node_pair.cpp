/*
 * Sets up both ends of an end-to-end test: two namespaces, a veth pair with an address at each
 * end, and the node program running in the first. start() keeps that order because each step needs
 * the one before, then polls the node's standard output for its pin, which link() later puts into
 * a device link. A failing step returns early, and the members filled so far clean up after
 * themselves.
 */
#include "node_pair.hpp"

#include <signal.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "qel-core/base64.hpp"

namespace qel::test {

using namespace std::chrono_literals;

Result<std::unique_ptr<NodePair>> NodePair::start(std::vector<std::string> node_args,
                                                  std::vector<std::string> routes) {
  std::unique_ptr<NodePair> pair(new NodePair);
  auto a = NetNs::create();
  if (!a) return fail(std::move(a.error()));
  auto b = NetNs::create();
  if (!b) return fail(std::move(b.error()));
  pair->node_ns_ = std::move(*a);
  pair->client_ns_ = std::move(*b);
  const auto& node_ns = *pair->node_ns_;
  const auto& client_ns = *pair->client_ns_;
  if (auto r = node_ns.add_veth("qeln0", "qelc0", &client_ns); !r) return fail(std::move(r.error()));
  if (auto r = node_ns.ip({"addr", "add", fmt::format("{}/24", kNodeOuter), "dev", "qeln0"}); !r)
    return fail(std::move(r.error()));
  if (auto r = client_ns.ip({"addr", "add", fmt::format("{}/24", kClientOuter), "dev", "qelc0"}); !r)
    return fail(std::move(r.error()));
  // RunningProgram uses execve, which searches no PATH, so ip is given by its full path instead of
  // the bare name from exec_prefix().
  std::vector<std::string> argv{"/usr/sbin/ip", "netns", "exec", node_ns.name(), test_node_program(), "--address",
                                kNodeOuter, "--port", std::to_string(kNodePort), "--quic-port",
                                std::to_string(kNodePort), "--tun", "qeltn", "--tun-address",
                                fmt::format("{}/24", kNodeInner), "--enroll-address",
                                fmt::format("{}/32", kClientInner)};
  for (auto& r : routes) argv.insert(argv.end(), {"--route", std::move(r)});
  argv.insert(argv.end(), node_args.begin(), node_args.end());
  pair->node_ = RunningProgram::start(std::move(argv));
  if (!pair->node_) return fail("the test node did not start");
  // The pin comes on standard output; another process's output, so a
  // bounded poll.
  for (int i = 0; i < 500 && pair->pin_.empty(); ++i) {
    // 500 rounds of 20 ms give the node about ten seconds.
    std::this_thread::sleep_for(20ms);
    pair->pin_ = pair->node_->out_line_after("pin ");
  }
  if (pair->pin_.empty()) return fail("the test node printed no pin: " + pair->node_->err());
  return pair;
}

// Only asks the node to stop. Members go in reverse order, so node_ waits for the exit before the
// namespaces are removed.
NodePair::~NodePair() {
  if (node_) node_->signal(SIGTERM);
}

std::string NodePair::link(std::string_view token) const {
  // Standard Base64 may hold "+" and "/", which have meanings of their own in a URL, so the pin is
  // re-encoded.
  auto pin = base64_decode(pin_);
  return fmt::format("qel://{}:{}?pin={}&token={}&sni=qel-test-node", kNodeOuter, kNodePort,
                     pin ? base64url_encode(*pin) : std::string(), token);
}

}  // namespace qel::test
