#pragma once
// Two network namespaces joined by a veth pair, the test node program in
// the first with its tunnel face on both transports: the client side of an
// end-to-end test. The node enrolls one device at kClientInner.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "netns.hpp"
#include "program_runner.hpp"
#include "qel-core/error.hpp"

namespace qel::test {

class NodePair {
 public:
  static constexpr const char* kNodeOuter = "192.0.2.1";
  static constexpr const char* kClientOuter = "192.0.2.2";
  static constexpr const char* kNodeInner = "198.51.100.1";
  static constexpr const char* kClientInner = "198.51.100.2";
  static constexpr std::uint16_t kNodePort = 4433;

  // The namespaces, their addresses and the running node, which has
  // printed its pin. `node_args` go to the node program after its own;
  // `routes` are what it pushes in ROUTE (none: no ROUTE).
  static Result<std::unique_ptr<NodePair>> start(std::vector<std::string> node_args = {},
                                                 std::vector<std::string> routes = {"198.51.100.0/24"});
  ~NodePair();

  const NetNs& node_ns() const { return *node_ns_; }
  const NetNs& client_ns() const { return *client_ns_; }
  RunningProgram& node() const { return *node_; }
  // The node's key pin, standard Base64.
  const std::string& pin() const { return pin_; }
  // A device link to the node with this token.
  std::string link(std::string_view token = "t0k3n") const;

 private:
  NodePair() = default;
  std::unique_ptr<NetNs> node_ns_, client_ns_;
  std::unique_ptr<RunningProgram> node_;
  std::string pin_;
};

}  // namespace qel::test
