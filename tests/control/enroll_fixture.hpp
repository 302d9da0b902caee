#pragma once
// Enrollment against the test node on loopback: a node whose scripts play
// the enrollment role, the link that names it, and the fast-authentication
// key of that link, cleared at start (the memory is process-wide and ports
// come back).

#include <memory>
#include <string>
#include <vector>

#include "manager/manager_harness.hpp"
#include "qel-client/enroll/enroll.hpp"
#include "qel-records/link.hpp"

namespace qel::client::test {

inline constexpr const char* kEnrollToken = "link-token";

// A script that grants one address and one route to the link's token.
inline testnode::SessionScript granting_script() {
  testnode::SessionScript s;
  s.enroll_ok.addresses = {net("10.7.0.2/32")};
  s.enroll_ok.routes = {net("0.0.0.0/0")};
  s.enroll_tokens = std::vector<std::string>{kEnrollToken};
  return s;
}

class EnrollNode {
 public:
  explicit EnrollNode(std::vector<testnode::SessionScript> scripts = {granting_script()}) {
    std::vector<testnode::ConnectionScript> connections;
    for (auto& s : scripts) connections.push_back(script_with(std::move(s)));
    node = start_node(std::move(connections));
    remember_fast_auth(key(), false);
  }

  SocketAddr server() const { return SocketAddr{IpAddr::v4(127, 0, 0, 1), node->port(), 0}; }
  records::Link link() const {
    records::Link l;
    l.host = "127.0.0.1";
    l.port = node->port();
    l.pin = node->certificates().leaf_spki_sha256();
    l.sni = "localhost";
    l.token = kEnrollToken;
    return l;
  }
  EndpointKey key() const { return EndpointKey::make(server(), "localhost", transport::trust::Pinned{link().pin}); }

  // Waits until the node has seen connection `index` end.
  testnode::ConnectionRecord ended(std::size_t index) const {
    EXPECT_TRUE(node->recorder().wait_for_connection(index, [](const auto& c) { return c.ended; }))
        << "connection " << index;
    return *node->recorder().connection(index);
  }

  std::unique_ptr<testnode::TestNode> node;
};

}  // namespace qel::client::test
