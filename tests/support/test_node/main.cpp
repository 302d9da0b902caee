// qel-test-node: the test node as a program, for end-to-end runs, the demo
// and benchmarks. Serves until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "test_node/test_node.hpp"

namespace {
int usage_error(const char* flag, const std::string& value) {
  fmt::print(stderr, "qel-test-node: {}: invalid value {:?}\n", flag, value);
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  using namespace qel::testnode;
  CLI::App app{"TLS test node: HTTP/2 and HTTP/1.1 CONNECT, tunnel framing, session role, datagram echo"};
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
  std::vector<std::string> alpn{"h2", "http/1.1"};
  std::string tls_version = "1.3";
  std::string cert_dir;
  std::string echo = "swap";
  std::string fast_auth = "accept";
  std::vector<std::string> routes, name_servers, addresses;
  std::uint16_t mtu = 0;
  app.add_option("--address", address, "address to listen on")->capture_default_str();
  app.add_option("--port", port, "TCP port; 0 picks a free one")->capture_default_str();
  app.add_option("--alpn", alpn, "protocols the node selects from, in its order (h2, http/1.1; none for no ALPN)")
      ->capture_default_str();
  app.add_option("--tls-version", tls_version, "the only TLS version offered")
      ->check(CLI::IsMember({"1.2", "1.3"}))
      ->capture_default_str();
  app.add_option("--cert-dir", cert_dir, "folder to write ca.pem, leaf.pem and leaf.key into");
  app.add_option("--echo", echo, "datagram echo")->check(CLI::IsMember({"swap", "raw", "off"}))->capture_default_str();
  app.add_option("--fast-auth", fast_auth, "answer to a client offering fast authentication")
      ->check(CLI::IsMember({"accept", "refuse", "challenge"}))
      ->capture_default_str();
  app.add_option("--route", routes, "network pushed in ROUTE after authentication (repeatable)");
  app.add_option("--dns", name_servers, "name server pushed in DNS after authentication (repeatable)");
  app.add_option("--mtu", mtu, "MTU pushed after authentication");
  app.add_option("--enroll-address", addresses, "interface address answered in ENROLL_OK (repeatable)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }

  Config config;
  config.listen_address = address;
  config.port = port;
  config.tls.alpn.clear();
  for (const auto& p : alpn)
    if (p != "none") config.tls.alpn.push_back(p);
  config.tls.version = tls_version == "1.2" ? TlsVersion::Tls12 : TlsVersion::Tls13;
  ConnectionScript script;
  script.stream.echo = echo == "raw" ? EchoMode::Raw : echo == "off" ? EchoMode::Off : EchoMode::SwapAddresses;
  script.session.fast_auth = fast_auth == "refuse"      ? FastAuth::Refuse
                             : fast_auth == "challenge" ? FastAuth::Challenge
                                                        : FastAuth::Accept;
  qel::core::ROUTE route{0, {}};
  for (const auto& text : routes) {
    auto net = qel::IpNetwork::parse(text);
    if (!net) return usage_error("--route", text);
    route.routes.push_back(*net);
  }
  if (!route.routes.empty()) script.session.after_auth.push_back(route);
  qel::core::DNS dns;
  for (const auto& text : name_servers) {
    auto addr = qel::IpAddr::parse(text);
    if (!addr) return usage_error("--dns", text);
    dns.servers.push_back(*addr);
  }
  if (!dns.servers.empty()) script.session.after_auth.push_back(dns);
  if (mtu != 0) script.session.after_auth.push_back(qel::core::MTU{mtu});
  for (const auto& text : addresses) {
    auto net = qel::IpNetwork::parse(text);
    if (!net) return usage_error("--enroll-address", text);
    script.session.enroll_ok.addresses.push_back(*net);
  }
  script.session.enroll_ok.routes = route.routes;
  config.scripts = {script};
  // Little is kept per connection: a benchmark may run for long.
  config.limits = RecordLimits{.tunnel_bytes = 0, .datagrams = 0, .control = 256, .frames = 0};

  // Signals are taken by sigwait below; the node's thread must not get them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto node = TestNode::start(std::move(config));
  if (!node) {
    fmt::print(stderr, "qel-test-node: {}\n", node.error());
    return 1;
  }
  if (!cert_dir.empty()) {
    if (auto written = (*node)->certificates().write_to(cert_dir); !written) {
      fmt::print(stderr, "qel-test-node: {}\n", written.error());
      return 1;
    }
  }
  fmt::print("listening on {}:{}\n", (*node)->address(), (*node)->port());
  fmt::print("pin {}\n", (*node)->certificates().leaf_pin_base64());
  if (!cert_dir.empty()) fmt::print("ca {}/ca.pem\n", cert_dir);
  std::fflush(stdout);

  int signal = 0;
  sigwait(&signals, &signal);
  (*node)->stop();
  return 0;
}
