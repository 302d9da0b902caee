// qel-test-control-plane: the test control plane as a program, for runs by
// hand and end-to-end scripts. Prints its address (and the CA file with
// --tls) and serves the default account, admission and node-list answers
// until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "control_plane/test_control_plane.hpp"

int main(int argc, char** argv) {
  CLI::App app{"a scripted control plane for tests, on a loopback address"};
  qel::testcp::TestControlPlane::Options options;
  qel::testcp::Account account;
  app.add_flag("--tls", options.tls, "serve HTTPS under a fresh test CA");
  app.add_option("--host", options.host, "loopback address to listen on");
  app.add_option("--port", options.port, "port (0: any free one)");
  app.add_option("--node-host", account.node_host, "node host in the admission and node list");
  app.add_option("--node-port", account.node_port, "node port");
  app.add_option("--node-pin", account.node_pin, "node pin, URL-safe Base64");
  app.add_option("--node-sni", account.node_sni, "node server name");
  CLI11_PARSE(app, argc, argv);
  if (!options.host.starts_with("127.") && options.host != "::1") {
    std::fprintf(stderr, "the test control plane listens on loopback addresses only\n");
    return 2;
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto cp = qel::testcp::TestControlPlane::start(options);
  if (!cp) {
    std::fprintf(stderr, "%s\n", cp.error().display().c_str());
    return 1;
  }
  (*cp)->set_account(account);
  fmt::print("address {}\n", (*cp)->address());
  if (options.tls) fmt::print("ca {}\n", (*cp)->ca_file());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
