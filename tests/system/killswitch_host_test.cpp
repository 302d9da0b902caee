// The kill switch on a real nftables ruleset, as root inside network
// namespaces made for each test: a "host" namespace holding the kill switch
// and a "far" one across a veth pair, with TCP and UDP probes between them.
// Skipped without CAP_NET_ADMIN; nothing runs in the machine's own ruleset.
#include "qel-platform/coro_warnings.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "killswitch_fakes.hpp"
#include "qel-client/firewall/nft_backend.hpp"
#include "qel-client/firewall/restore.hpp"
#include "qel-client/system/hold.hpp"
#include "qel-platform/system_tool.hpp"
#include "support/netns.hpp"
#include "support/program_runner.hpp"
#include "support/run_sync.hpp"
#include "started_pool.hpp"

namespace qel::client {
namespace {

namespace asio = boost::asio;
using firewall::FirewallKillSwitch;
using firewall::NftBackend;
using firewall::NftOptions;
using firewall::StateStore;
using qel::test::run_sync;
using testing::TempDir;

// How long a probe waits before a packet counts as dropped. A blocked probe uses up the full time,
// so a longer wait slows each blocked case, and a shorter one could take a late answer for a drop.
constexpr auto kProbeWait = std::chrono::milliseconds(300);

// A socket address from text, in a form the socket calls take.
struct Sock {
  sockaddr_storage ss{};
  socklen_t len = 0;
  // The text must be a valid address and port, with IPv6 in brackets as in "[2001:db8::2]:4433";
  // the parse result is used without a check.
  explicit Sock(std::string_view text) {
    auto a = *SocketAddr::parse(text);
    if (a.ip.is_v4()) {
      auto* s = reinterpret_cast<sockaddr_in*>(&ss);
      s->sin_family = AF_INET;
      s->sin_port = htons(a.port);
      ::inet_pton(AF_INET, a.ip.to_string().c_str(), &s->sin_addr);
      // Set per family, because bind and connect are given the size of the actual address and not
      // that of the storage around it.
      len = sizeof(sockaddr_in);
    } else {
      auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
      s->sin6_family = AF_INET6;
      s->sin6_port = htons(a.port);
      ::inet_pton(AF_INET6, a.ip.to_string().c_str(), &s->sin6_addr);
      len = sizeof(sockaddr_in6);
    }
  }
  int family() const { return ss.ss_family; }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
};

// True when one of the wanted events has arrived. A timeout (0) and a poll error (-1) give false,
// and so does an error condition the caller did not ask for, because revents is masked with
// events.
bool wait_fd(int fd, short events, std::chrono::milliseconds limit) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && (p.revents & events);
}

class KillSwitchHost : public ::testing::Test {
 protected:
  void SetUp() override {
    QEL_REQUIRE_NETNS();
    if (!platform::system_tool_command("nft")) GTEST_SKIP() << "host test skipped: needs nft (nftables)";
    auto a = test::NetNs::create();
    ASSERT_TRUE(a) << a.error().display();
    near_ = std::move(*a);
    auto b = test::NetNs::create();
    ASSERT_TRUE(b) << b.error().display();
    far_ = std::move(*b);
    ASSERT_TRUE(near_->add_veth("qelv0", "qelv1", far_.get()));
    // An IPv6 address is unusable while duplicate address detection runs; "nodad" makes it ready
    // for the first probe.
    for (auto args : std::vector<std::vector<std::string>>{
             {"addr", "add", "192.0.2.1/24", "dev", "qelv0"},
             {"addr", "add", "198.51.100.1/24", "dev", "qelv0"},
             {"-6", "addr", "add", "2001:db8::1/64", "dev", "qelv0", "nodad"},
             {"route", "add", "default", "via", "192.0.2.2"},
             // Stands in for the tunnel adapter.
             {"link", "add", "qeltun0", "type", "veth", "peer", "name", "qeltun1"},
             {"link", "set", "qeltun0", "up"}})
      ASSERT_TRUE(near_->ip(args)) << args[0];
    for (auto args : std::vector<std::vector<std::string>>{
             {"addr", "add", "192.0.2.2/24", "dev", "qelv1"},
             {"addr", "add", "192.0.2.3/24", "dev", "qelv1"},
             {"addr", "add", "198.51.100.2/24", "dev", "qelv1"},
             {"addr", "add", "203.0.113.5/32", "dev", "lo"},
             {"-6", "addr", "add", "2001:db8::2/64", "dev", "qelv1", "nodad"}})
      ASSERT_TRUE(far_->ip(args)) << args[0];
    // Commands from this runner act in the host namespace, which is how the backend's nft changes
    // that ruleset and not the machine's.
    runner_.emplace(near_->runner());
    backend_ = std::make_shared<NftBackend>(*runner_);
    ks_ = std::make_shared<FirewallKillSwitch>(backend_, StateStore::in_folder(dir_.path()));
    // The same eight addresses that sample_probes() names. A probe to an address that was not
    // opened here or in the test has no far socket to work with.
    for (const char* a : {"192.0.2.2:4433", "192.0.2.2:9999", "192.0.2.3:443", "192.0.2.3:4433",
                          "198.51.100.2:5353", "203.0.113.5:4433", "[2001:db8::2]:4433", "[2001:db8::2]:9999"}) {
      listen(a);
    }
  }

  void TearDown() override {
    for (const auto& [k, fd] : tcp_) ::close(fd);
    for (const auto& [k, fd] : udp_) ::close(fd);
  }

  // A TCP listener and a UDP socket, on the far side unless told.
  void listen(std::string addr, const test::NetNs* ns = nullptr) {
    Sock s(addr);
    // The descriptors outlive the trip into the namespace, so the test thread can later poll,
    // accept and echo on them from outside.
    auto fds = (ns ? *ns : *far_).run_inside([&] {
      // Non-blocking, because tcp_passes() accepts until nothing is left and would otherwise hang.
      int t = ::socket(s.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(t, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(t, s.sa(), s.len) != 0 || ::listen(t, 64) != 0) t = -1;
      int u = ::socket(s.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (::bind(u, s.sa(), s.len) != 0) u = -1;
      return std::pair{t, u};
    });
    ASSERT_GE(fds.first, 0) << addr;
    ASSERT_GE(fds.second, 0) << addr;
    tcp_[addr] = fds.first;
    udp_[addr] = fds.second;
  }

  int near_socket(int family, int type, const test::NetNs* ns = nullptr) const {
    // A socket belongs to the namespace it was created in for its whole life, so creation is the
    // one step that must run inside; connecting and sending can happen from anywhere.
    return (ns ? *ns : *near_).run_inside([&] { return ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); });
  }

  // A TCP handshake (out and back) to a listener, from the host unless told.
  bool tcp_passes(const std::string& addr, const test::NetNs* from = nullptr) {
    Sock s(addr);
    int fd = near_socket(s.family(), SOCK_STREAM, from);
    ::connect(fd, s.sa(), s.len);
    bool ok = false;
    // A non-blocking connect becomes writable both when the handshake succeeds and when it is
    // refused, so SO_ERROR has to tell the two apart. A dropped SYN leaves the socket unwritable
    // until the wait ends.
    if (wait_fd(fd, POLLOUT, kProbeWait)) {
      int err = 0;
      socklen_t n = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n);
      ok = err == 0;
    }
    ::close(fd);
    // Takes the finished connections off the listener's queue, which holds a limited number and
    // would otherwise fill up over many probes.
    for (int c; (c = ::accept(tcp_[addr], nullptr, nullptr)) >= 0;) ::close(c);
    return ok;
  }

  // A datagram out and its echo back.
  bool udp_passes(const std::string& addr, const test::NetNs* from = nullptr) {
    Sock s(addr);
    int fd = near_socket(s.family(), SOCK_DGRAM, from);
    ::sendto(fd, "ping", 4, 0, s.sa(), s.len);
    bool ok = false;
    const int far = udp_[addr];
    // The test plays the far side itself on the same thread: it waits for the ping, then returns
    // the bytes to the source address it saw. A reply lost on the way back therefore counts as
    // blocked too.
    if (wait_fd(far, POLLIN, kProbeWait)) {
      char buf[16];
      sockaddr_storage from{};
      socklen_t flen = sizeof from;
      auto n = ::recvfrom(far, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      ::sendto(far, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), flen);
      ok = wait_fd(fd, POLLIN, kProbeWait);
    }
    ::close(fd);
    return ok;
  }

  struct Probe {
    std::string addr;
    bool tcp;
    bool udp;
  };
  void expect_probes(const std::vector<Probe>& probes, const std::string& when, const test::NetNs* from = nullptr) {
    for (const auto& p : probes) {
      EXPECT_EQ(tcp_passes(p.addr, from), p.tcp) << when << ": tcp " << p.addr;
      EXPECT_EQ(udp_passes(p.addr, from), p.udp) << when << ": udp " << p.addr;
    }
  }
  void expect_all_pass(const std::string& when) {
    std::vector<Probe> all;
    // Goes over whatever listen() has opened so far, so an address added by a test is covered as
    // well.
    for (const auto& [addr, fd] : tcp_) all.push_back({addr, true, true});
    expect_probes(all, when);
  }

  std::string listing() { return near_->exec("nft", {"list", "table", "inet", "qel_kill_switch"}).value_or("<none>"); }
  bool table_present() { return near_->exec("nft", {"list", "table", "inet", "qel_kill_switch"}).has_value(); }

  static records::Allow sample() {
    records::Allow a;
    a.endpoints = {*SocketAddr::parse("192.0.2.2:4433"), *SocketAddr::parse("[2001:db8::2]:4433")};
    a.hosts = {*IpAddr::parse("192.0.2.3")};
    a.local_networks = {*IpNetwork::parse("198.51.100.0/24")};
    return a;
  }
  // What the sample lets through, and what it blocks.
  static std::vector<Probe> sample_probes() {
    return {{"192.0.2.2:4433", true, true},     {"192.0.2.2:9999", false, false},
            {"192.0.2.3:443", true, true},      {"192.0.2.3:4433", false, false},
            {"198.51.100.2:5353", true, true},  {"203.0.113.5:4433", false, false},
            {"[2001:db8::2]:4433", true, true}, {"[2001:db8::2]:9999", false, false}};
  }

  // A process of its own that engages the kill switch and then waits to be
  // killed; returns its pid once the rules are in.
  pid_t start_holder(const records::Allow& allow) {
    // Carries one byte from child to parent, so the parent goes on only once the engage has been
    // decided.
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t pid = ::fork();
    // The child works on its own copy of the fixture and does not leave this block. It stays in
    // pause() until killed, so no destructor runs in it and the shared state folder isn't removed
    // under the parent.
    if (pid == 0) {
      ::close(ready[0]);
      platform::ProcessRunner runner = near_->runner();
      FirewallKillSwitch ks(std::make_shared<NftBackend>(runner), StateStore::in_folder(dir_.path()));
      // Reports the result either way, so a refused engage doesn't leave the parent waiting.
      const char ok = ks.engage(allow) ? '1' : '0';
      (void)::write(ready[1], &ok, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    // Stays '0' if the child dies before writing: with both write ends closed, the read returns
    // end of file and leaves the byte untouched.
    char ok = '0';
    (void)::read(ready[0], &ok, 1);
    ::close(ready[0]);
    if (ok != '1') {
      kill_holder(pid);
      return -1;
    }
    return pid;
  }
  static void kill_holder(pid_t pid) {
    ::kill(pid, SIGKILL);
    // Waiting for the child makes sure it is gone, not merely signalled, before the caller looks
    // at what it left, and it leaves no zombie.
    int status = 0;
    ::waitpid(pid, &status, 0);
  }

  // First of the members and so destroyed last, after the kill switch that keeps its state there.
  TempDir dir_;
  std::unique_ptr<test::NetNs> near_, far_;
  std::optional<platform::ProcessRunner> runner_;
  std::shared_ptr<NftBackend> backend_;
  std::shared_ptr<FirewallKillSwitch> ks_;
  std::map<std::string, int> tcp_, udp_;
};

TEST_F(KillSwitchHost, EngagedBlocksAllButThePermitsAndReleaseLetsAllThrough) {
  // Shows that every listener is reachable without rules, so that a blocked probe further down can
  // be put down to the kill switch.
  expect_all_pass("before");
  ASSERT_TRUE(ks_->engage(sample()));
  EXPECT_TRUE(ks_->engaged());
  expect_probes(sample_probes(), "engaged");
  const auto rules = listing();
  EXPECT_NE(rules.find("policy drop"), std::string::npos);
  EXPECT_NE(rules.find("comment \"QEL kill switch: control plane\""), std::string::npos) << rules;

  ASSERT_TRUE(ks_->release());
  EXPECT_FALSE(ks_->engaged());
  EXPECT_FALSE(table_present());
  expect_all_pass("released");
  // Releasing again: nothing there, still fine.
  EXPECT_TRUE(ks_->release());
}

TEST_F(KillSwitchHost, TheTunnelAdapterPassesWhileItExists) {
  records::Allow a = sample();
  a.tunnel_interface = "qeltun0";
  ASSERT_TRUE(ks_->engage(a));
  EXPECT_NE(listing().find("oifname \"qeltun0\" accept comment \"QEL kill switch: tunnel\""), std::string::npos);
  // No adapter has this name. The engage still succeeds and leaves the tunnel permit out, instead
  // of failing or keeping the one from before.
  a.tunnel_interface = "qeltun9";
  ASSERT_TRUE(ks_->engage(a));
  EXPECT_EQ(listing().find("QEL kill switch: tunnel"), std::string::npos);
  expect_probes(sample_probes(), "without the tunnel");
}

TEST_F(KillSwitchHost, KilledHolderLeavesTheHostBlockedAndTheNextStartHoldsAgain) {
  const pid_t holder = start_holder(sample());
  ASSERT_GT(holder, 0);
  // SIGKILL can't be handled, so the holder has no chance to take its rules out; what stays is
  // what the kernel keeps.
  kill_holder(holder);
  ASSERT_TRUE(table_present());
  expect_probes(sample_probes(), "after kill -9");

  // The next start: the rules outlived the process and stay.
  EXPECT_TRUE(firewall::restore_kill_switch(*ks_, [] { return true; }));
  expect_probes(sample_probes(), "restored");

  // Its hold run finds them in place and holds without engaging.
  asio::io_context io;
  std::unique_ptr<core::WorkerPool> pool_owner = qel::test::started_pool(1);
  core::WorkerPool& pool = *pool_owner;
  KillSwitchSteps steps(pool, ks_);
  platform::ProcessRunner routes = near_->runner();
  // The last two members, the source of the last tunnel's allowances and the way to forget them,
  // are left empty: this hold finds rules in place and has no need to build any.
  HoldDeps deps{steps, pool, std::make_shared<TunAdapterFactory>(io.get_executor()), routes, {}, {}};
  records::StatusTx status;
  core::CancelToken stop;
  stop.cancel();  // announce, then end at once
  // With the token already cancelled the hold still has to announce itself before it ends, which
  // the status check below relies on.
  ASSERT_TRUE(run_sync(io, hold_network(deps, status, stop)));
  EXPECT_EQ(status.current().reason, records::DisconnectReason::KillSwitch);
  expect_probes(sample_probes(), "held again");
}

TEST_F(KillSwitchHost, SimulatedRebootHoldsAgainWithoutTheTunnel) {
  records::Allow a = sample();
  a.tunnel_interface = "qeltun0";
  // Leaves the tunnel's name in the state file, so the restore below has to deal with an adapter
  // that is gone.
  ASSERT_TRUE(ks_->engage(a));
  // A restart: the rules and the tunnel adapter are gone, the file stays.
  ASSERT_TRUE(near_->exec("nft", {"delete", "table", "inet", "qel_kill_switch"}));
  ASSERT_TRUE(near_->ip({"link", "del", "qeltun0"}));
  expect_all_pass("after the restart");

  // A new object stands in for the next process: it shares just the backend and the state folder
  // with ks_, so what it restores must come from the file.
  FirewallKillSwitch fresh(backend_, StateStore::in_folder(dir_.path()));
  EXPECT_TRUE(firewall::restore_kill_switch(fresh, [] { return true; }));
  const auto rules = listing();
  EXPECT_EQ(rules.find("QEL kill switch: tunnel"), std::string::npos) << rules;
  // The tunnel is gone from the stored allowances as well, not just from the ruleset.
  EXPECT_EQ(fresh.store().stored_allowances().tunnel_interface, std::nullopt);
  expect_probes(sample_probes(), "held again");
}

// Whether a flow that the far side opens from `from` reaches the host's
// listener at `to` (TCP handshake, or one datagram).
struct FarOpens {
  bool tcp;
  bool udp;
};

TEST_F(KillSwitchHost, TheServersAddressAndPortOpenNoFlowToTheHost) {
  // The far side sends from exactly the address and port that is later permitted as an endpoint.
  // This is the case that a rule matching the source address and port alone would let in.
  const std::string node = "192.0.2.3:7443", local = "192.0.2.1:7000";
  const Sock to(local), from(node);
  const auto [listener, receiver] = near_->run_inside([&] {
    int t = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (::bind(t, to.sa(), to.len) != 0 || ::listen(t, 8) != 0) t = -1;
    int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (::bind(u, to.sa(), to.len) != 0) u = -1;
    return std::pair{t, u};
  });
  ASSERT_GE(listener, 0);
  ASSERT_GE(receiver, 0);
  const auto far_opens = [&] {
    return far_->run_inside([&] {
      FarOpens out{false, false};
      // Both runs bind the same source port; SO_REUSEADDR lets the second bind succeed while the
      // first connection is still winding down.
      int one = 1;
      int t = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::setsockopt(t, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(t, from.sa(), from.len) == 0) {
        ::connect(t, to.sa(), to.len);
        if (wait_fd(t, POLLOUT, kProbeWait)) {
          int err = 0;
          socklen_t n = sizeof err;
          ::getsockopt(t, SOL_SOCKET, SO_ERROR, &err, &n);
          out.tcp = err == 0;
        }
      }
      ::close(t);
      int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::setsockopt(u, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(u, from.sa(), from.len) == 0) {
        ::sendto(u, "x", 1, 0, to.sa(), to.len);
        char buf[4];
        // Receiving the datagram also takes it out of the queue, so the run with the rules engaged
        // can't mistake it for one of its own.
        out.udp = wait_fd(receiver, POLLIN, kProbeWait) && ::recv(receiver, buf, sizeof buf, 0) == 1;
      }
      ::close(u);
      return out;
    });
  };
  const auto before = far_opens();
  EXPECT_TRUE(before.tcp);
  EXPECT_TRUE(before.udp);
  // Clears the connection made before the engage. The accept after it then shows whether the rules
  // let a new one in.
  for (int c; (c = ::accept(listener, nullptr, nullptr)) >= 0;) ::close(c);

  records::Allow a = sample();
  // Permits the very node that far_opens uses as its source, for flows the host starts.
  a.endpoints.push_back(*SocketAddr::parse(node));
  ASSERT_TRUE(ks_->engage(a));
  const auto engaged = far_opens();
  EXPECT_FALSE(engaged.tcp);
  EXPECT_FALSE(engaged.udp);
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0);
  // Flows the host opens to the node are answered as before.
  expect_probes(sample_probes(), "engaged");
  ::close(listener);
  ::close(receiver);
}

TEST_F(KillSwitchHost, IcmpErrorsOfPermittedFlowsPassBothWays) {
  struct Case {
    std::string refusing;   // a node endpoint nothing listens on
    std::string answering;  // a node endpoint that answers
  };
  // Ports 4434 and 4435 aren't among those opened in SetUp. The first stays without a socket, so
  // the far side refuses datagrams to it; the second gets one below.
  const Case cases[] = {{"192.0.2.2:4434", "192.0.2.2:4435"}, {"[2001:db8::2]:4434", "[2001:db8::2]:4435"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusing);
    const Sock refusing(c.refusing), answering(c.answering);
    records::Allow a = sample();
    a.endpoints.push_back(*SocketAddr::parse(c.refusing));
    a.endpoints.push_back(*SocketAddr::parse(c.answering));
    ASSERT_TRUE(ks_->engage(a));

    // The node's port unreachable reaches the host's socket.
    int fd = near_socket(refusing.family(), SOCK_DGRAM);
    // ICMP errors are reported to a UDP socket as ECONNREFUSED once it is connected, so the plain
    // sendto used elsewhere would not show them.
    ASSERT_EQ(::connect(fd, refusing.sa(), refusing.len), 0);
    ::send(fd, "x", 1, 0);
    char buf[4];
    // wait_fd() masks the result with the events asked for, so POLLERR has to be named here even
    // though poll itself reports it unasked.
    EXPECT_TRUE(wait_fd(fd, POLLIN | POLLERR, kProbeWait) && ::recv(fd, buf, sizeof buf, 0) < 0 &&
                errno == ECONNREFUSED);
    ::close(fd);

    // The host's port unreachable, for a flow it opened and then closed,
    // reaches the node.
    const int far = far_->run_inside([&] {
      int u = ::socket(answering.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      return ::bind(u, answering.sa(), answering.len) == 0 ? u : -1;
    });
    ASSERT_GE(far, 0);
    fd = near_socket(answering.family(), SOCK_DGRAM);
    ::sendto(fd, "x", 1, 0, answering.sa(), answering.len);
    // The host's socket got its port from the kernel. The source address of this datagram is where
    // the far side learns which port to answer.
    sockaddr_storage host{};
    socklen_t host_len = sizeof host;
    ASSERT_TRUE(wait_fd(far, POLLIN, kProbeWait));
    // The datagram must arrive before the host's socket is closed: it opens the flow that the far
    // side's answer later belongs to.
    ASSERT_EQ(::recvfrom(far, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&host), &host_len), 1);
    ::close(fd);
    // Connected for the same reason as the host's socket above. The answer goes to a port that is
    // closed by now, so the host's kernel replies with a port unreachable, which the rules must
    // let out.
    ASSERT_EQ(::connect(far, reinterpret_cast<sockaddr*>(&host), host_len), 0);
    ::send(far, "y", 1, 0);
    EXPECT_TRUE(wait_fd(far, POLLIN | POLLERR, kProbeWait) && ::recv(far, buf, sizeof buf, 0) < 0 &&
                errno == ECONNREFUSED);
    ::close(far);
  }
}

TEST_F(KillSwitchHost, RoutedTrafficPassesOnlyThroughTheTunnelAndToLocalNetworks) {
  // A routed namespace behind the host, and the tunnel's far end in one of
  // its own.
  auto inner = test::NetNs::create();
  ASSERT_TRUE(inner) << inner.error().display();
  auto beyond = test::NetNs::create();
  ASSERT_TRUE(beyond) << beyond.error().display();
  const test::NetNs& in = **inner;
  const test::NetNs& tun = **beyond;
  // The inner namespace is a machine behind the host, so its traffic is forwarded by the host and
  // doesn't start there.
  ASSERT_TRUE(near_->add_veth("qelv2", "qelv3", &in));
  // Until now both ends of the tunnel pair were in the host namespace. Moving one end out turns
  // qeltun0 into a way to another machine.
  ASSERT_TRUE(near_->ip({"link", "set", "qeltun1", "netns", tun.name()}));
  ASSERT_TRUE(near_->exec("sysctl", {"-qw", "net.ipv4.ip_forward=1"}));
  for (auto args : std::vector<std::vector<std::string>>{{"addr", "add", "203.0.113.129/25", "dev", "qelv2"},
                                                         {"addr", "add", "203.0.113.9/30", "dev", "qeltun0"}})
    ASSERT_TRUE(near_->ip(args)) << args[3];
  for (auto args : std::vector<std::vector<std::string>>{{"addr", "add", "203.0.113.130/25", "dev", "qelv3"},
                                                         {"route", "add", "default", "via", "203.0.113.129"}})
    ASSERT_TRUE(in.ip(args)) << args[0];
  for (auto args : std::vector<std::vector<std::string>>{{"addr", "add", "203.0.113.10/30", "dev", "qeltun1"},
                                                         {"link", "set", "qeltun1", "up"},
                                                         {"route", "add", "203.0.113.128/25", "via", "203.0.113.9"}})
    ASSERT_TRUE(tun.ip(args)) << args[0];
  // Echoes and handshake replies to the routed machine need a way back; without this route the
  // probes would fail even before the engage.
  ASSERT_TRUE(far_->ip({"route", "add", "203.0.113.128/25", "via", "192.0.2.1"}));
  listen("203.0.113.10:4433", &tun);
  listen("203.0.113.130:8080", &in);

  std::vector<Probe> from_inside_held = {{"203.0.113.10:4433", true, true},    // into the tunnel
                                               {"198.51.100.2:5353", true, true},    // a local network
                                               {"203.0.113.5:4433", false, false},   // beyond the default route
                                               {"192.0.2.2:4433", false, false}};    // the host's own node permit
  const std::vector<Probe> from_tunnel = {{"203.0.113.130:8080", true, true}};
  // The same destinations with every result turned to true: the expectation for the times without
  // rules, before the engage and after the release.
  std::vector<Probe> from_inside_free = from_inside_held;
  for (auto& p : from_inside_free) p.tcp = p.udp = true;
  expect_probes(from_inside_free, "before", &in);
  expect_probes(from_tunnel, "before", &tun);

  records::Allow a = sample();
  a.tunnel_interface = "qeltun0";
  ASSERT_TRUE(ks_->engage(a));
  expect_probes(from_inside_held, "engaged", &in);
  // A flow opened from the tunnel's side also reaches the routed machine, so the permit works in
  // both directions.
  expect_probes(from_tunnel, "engaged", &tun);
  const auto rules = listing();
  EXPECT_NE(rules.find("chain forward"), std::string::npos) << rules;

  // Without the tunnel, nothing routed passes but to the local network.
  a.tunnel_interface = "qeltun9";
  ASSERT_TRUE(ks_->engage(a));
  // Entry 0 is the destination inside the tunnel; the other expectations hold with or without the
  // tunnel permit.
  from_inside_held[0] = {"203.0.113.10:4433", false, false};
  expect_probes(from_inside_held, "without the tunnel", &in);
  expect_probes({{"203.0.113.130:8080", false, false}}, "without the tunnel", &tun);

  ASSERT_TRUE(ks_->release());
  expect_probes(from_inside_free, "released", &in);
}

// Breaks the fifth rule of every script, so nft refuses the transaction.
class FifthRuleFails final : public firewall::FirewallBackend {
 public:
  explicit FifthRuleFails(std::shared_ptr<NftBackend> real) : real_(std::move(real)) {}
  Result<void> find_interface(std::string_view name) override { return real_->find_interface(name); }
  Result<void> install(const firewall::FilterPlan& plan) override {
    auto script = firewall::nft_install_script(plan);
    // Index 4 is the fifth rule, and at() throws if the plan has fewer. The pair's first value is
    // the rule's line in the script, counted from 1 as the loop below does.
    const int bad = script.rule_lines.at(4).first;
    std::string text;
    int line = 0;
    for (std::size_t at = 0; at < script.text.size();) {
      const auto end = script.text.find('\n', at);
      std::string l = script.text.substr(at, end - at);
      // Names a set that the table does not define. One such line makes nft turn down the whole
      // script, not just this rule.
      if (++line == bad) l = "\t\tip daddr @no_such_set accept comment \"broken\"";
      text += l + "\n";
      // Steps over the newline. The script has to end in one: without it find() gives npos, and
      // npos + 1 wraps round to 0.
      at = end + 1;
    }
    // One line is swapped for another, so the line numbers in rule_lines stay right and the
    // backend can still name the rule that nft refused.
    script.text = text;
    return real_->run_script(script);
  }
  Result<void> remove() override { return real_->remove(); }
  Result<bool> installed() override { return real_->installed(); }

 private:
  std::shared_ptr<NftBackend> real_;
};

TEST_F(KillSwitchHost, ABackendFailingAtTheFifthRuleLeavesOldRulesAndState) {
  ASSERT_TRUE(ks_->engage(sample()));
  const auto rules = listing();
  const auto state = ks_->store().read();
  // Shares the backend and the state folder with ks_, so a change made by the failed engage would
  // show in the listing or in the stored state.
  FirewallKillSwitch faulty(std::make_shared<FifthRuleFails>(backend_), StateStore::in_folder(dir_.path()));
  records::Allow wider = sample();
  // Makes the new plan differ from the one in force; with equal allowances, a half-applied engage
  // could go unnoticed.
  wider.hosts.push_back(*IpAddr::parse("192.0.2.77"));
  auto r = faulty.engage(wider);
  ASSERT_FALSE(r);
  // Layer 0: loopback, DHCP, ICMP errors, node, the first control-plane host.
  EXPECT_TRUE(r.error().display().starts_with("QEL kill switch: control plane failed: 0x00000001")) << r.error().display();
  EXPECT_EQ(listing(), rules);
  EXPECT_EQ(ks_->store().read(), state);
  expect_probes(sample_probes(), "after the failed engage");
}

TEST_F(KillSwitchHost, WithoutNftTheRouteFormHolds) {
  QEL_REQUIRE_TUN();
  // The program path leads nowhere, so the backend fails before any rule is tried, as on a machine
  // without nftables.
  auto missing = std::make_shared<NftBackend>(*runner_, NftOptions{"/nonexistent/nft", "ip", "qel_kill_switch"});
  auto ks = std::make_shared<FirewallKillSwitch>(missing, StateStore::in_folder(dir_.path()));
  auto engaged = ks->engage(records::Allow{});
  ASSERT_FALSE(engaged);
  EXPECT_TRUE(engaged.error().display().starts_with(
      "opening the filtering engine (administrator rights needed) failed: 0x00000002"))
      << engaged.error().display();

  // Beyond the veth's own subnet everything goes by the default route,
  // which the sink routes beat.
  EXPECT_TRUE(tcp_passes("203.0.113.5:4433"));
  asio::io_context io;
  std::unique_ptr<core::WorkerPool> pool_owner = qel::test::started_pool(1);
  core::WorkerPool& pool = *pool_owner;
  KillSwitchSteps steps(pool, ks);
  platform::ProcessRunner routes = near_->runner();
  // The hold adapter is made inside the host namespace.
  struct InsideFactory final : AdapterFactory {
    InsideFactory(const test::NetNs& ns, asio::any_io_executor ex, platform::CommandRunner& r)
        : ns(ns), tun(std::move(ex), &r) {}
    Result<AdapterHandle> create_tun(std::string_view name, std::span<const IpNetwork> addrs, std::uint16_t mtu) override {
      // A TUN device appears in the namespace of the thread that creates it. Made outside, the
      // adapter would land beside the host namespace and the sink routes would have no device to
      // name.
      return ns.run_inside([&] { return tun.create_tun(name, addrs, mtu); });
    }
    const test::NetNs& ns;
    TunAdapterFactory tun;
  };
  HoldDeps deps{steps, pool, std::make_shared<InsideFactory>(*near_, io.get_executor(), routes), routes, {}, {}};
  records::StatusTx status;
  core::CancelToken stop;
  // Empty while the hold is running. The loops below use it to tell a hold that ended early from
  // one that hasn't announced itself yet.
  std::optional<Result<void>> held;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { held = co_await hold_network(deps, status, stop); },
                 asio::detached);
  // One limit for both loops, so starting and ending the hold share the 20 seconds.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The context is stepped by hand instead of through run_sync(), because the probes have to run
  // while the hold is still pending. Each step lasts at most 20 ms, so the conditions are looked
  // at often.
  while (status.current().reason != records::DisconnectReason::KillSwitch && !held &&
         std::chrono::steady_clock::now() < limit)
    io.run_one_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(held) << held->error().display();
  ASSERT_EQ(status.current().reason, records::DisconnectReason::KillSwitch);
  const auto table = near_->ip({"route", "show"}).value_or("");
  EXPECT_NE(table.find("0.0.0.0/1 dev QEL-hold"), std::string::npos) << table;
  // The io context isn't stepped during the probes. What cuts the traffic off is the routes in the
  // kernel, which need nothing from the hold's coroutine.
  EXPECT_FALSE(tcp_passes("203.0.113.5:4433"));
  EXPECT_FALSE(udp_passes("203.0.113.5:4433"));

  // Asks the hold to end, but its cleanup happens on the io context, so the loop below has to keep
  // stepping until held is filled.
  stop.cancel();
  while (!held && std::chrono::steady_clock::now() < limit) io.run_one_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(held && *held);
  // Looking the adapter up must fail: it disappears with the hold, and the path by the default
  // route is free again.
  EXPECT_FALSE(near_->ip({"link", "show", "QEL-hold"}));
  EXPECT_TRUE(tcp_passes("203.0.113.5:4433"));
}

TEST_F(KillSwitchHost, TwoConcurrentWideningsBothSurvive) {
  ASSERT_TRUE(ks_->engage(records::Allow{}));
  // Two instances, as two tasks of the service would use it.
  FirewallKillSwitch other(backend_, StateStore::in_folder(dir_.path()));
  auto widen = [](FirewallKillSwitch* ks, std::uint32_t base) {
    // A widening builds on the allowances already held. If two ran over each other, one could
    // write back a list without the other's host, and the count below would fall short of 16.
    for (std::uint32_t i = 0; i < 8; ++i) ASSERT_EQ(ks->widen_for_hosts({IpAddr::v4(base + i)}), Widening::Done);
  };
  // Eight addresses from .16 to .23 here and from .32 to .39 in the other thread; the ranges don't
  // overlap, so no host is counted twice.
  std::thread a(widen, ks_.get(), 0xC6336410u);  // 198.51.100.16 and on
  std::thread b(widen, &other, 0xC6336420u);     // 198.51.100.32 and on
  a.join();
  b.join();
  EXPECT_EQ(ks_->held_allowances()->hosts.size(), 16u);
  const auto rules = listing();
  std::size_t n = 0;
  for (auto at = rules.find("QEL kill switch: control plane"); at != std::string::npos;
       at = rules.find("QEL kill switch: control plane", at + 1))
    ++n;
  EXPECT_EQ(n, 32u);  // 16 hosts on the connect and the receive layer
}

// Counts, on the far side, packets from the host to the blocked ports: a
// capture that sees what left the host whatever the host's own rules say.
class FarCapture {
 public:
  // Each rule: a match, then its counter's comment.
  FarCapture(const test::NetNs& far, std::vector<std::pair<std::string, std::string>> rules)
      : far_(far), rules_(std::move(rules)) {}
  Result<void> install() {
    // At priority -300 the chain runs ahead of connection tracking, so packets are counted as they
    // arrive. The policy accepts everything: the capture counts and does not block.
    std::string script =
        "table inet qel_capture {\n"
        "\tchain pre {\n"
        "\t\ttype filter hook prerouting priority -300; policy accept;\n";
    for (const auto& [match, comment] : rules_)
      script += fmt::format("\t\t{} counter comment \"{}\"\n", match, comment);
    script += "\t}\n}\n";
    platform::ProcessRunner runner = far_.runner();
    firewall::NftBackend nft(runner);
    // The second part of the script, the list of rule lines, stays empty: it serves to name a
    // failing rule, and a failure here just has to be reported.
    return nft.run_script(firewall::NftScript{script, {}});
  }
  // Packets counted under each comment; empty when the capture cannot be
  // listed.
  std::map<std::string, std::uint64_t> counts() {
    auto out = far_.exec("nft", {"-j", "list", "table", "inet", "qel_capture"});
    if (!out) return {};
    std::map<std::string, std::uint64_t> n;
    // The last argument turns parse exceptions off, so bad output doesn't throw here.
    const auto doc = nlohmann::json::parse(*out, nullptr, false);
    for (const auto& item : doc["nftables"]) {
      // The listing also holds entries for the table and the chain, which have no counters.
      if (!item.contains("rule")) continue;
      // Rules with the same comment add up: the IPv4 and the IPv6 rule marked "leaked" give one
      // total. A rule that saw nothing is still entered with 0, which keeps it apart from one that
      // isn't listed.
      auto& sum = n[item["rule"].value("comment", "")];
      for (const auto& e : item["rule"]["expr"])
        if (e.contains("counter")) sum += e["counter"]["packets"].get<std::uint64_t>();
    }
    return n;
  }
  std::uint64_t packets(const std::string& comment) {
    const auto n = counts();
    const auto at = n.find(comment);
    // An unknown comment or an unreadable capture gives the largest value and not 0, so a check
    // for zero leaked packets fails when nothing could be counted.
    return at == n.end() ? ~0ull : at->second;
  }
  const std::vector<std::pair<std::string, std::string>>& rules() const { return rules_; }

 private:
  const test::NetNs& far_;
  std::vector<std::pair<std::string, std::string>> rules_;
};

TEST_F(KillSwitchHost, NoPacketLeaksThroughEngageMoveWideningTunnelDropAndRestart) {
  // Protocols 6 and 17 are TCP and UDP, and "th dport" reads the port from either header. The
  // permitted port is counted as well, to show that packets were flowing while the blocked ones
  // were held back.
  FarCapture capture(*far_, {{"ip saddr 192.0.2.1 meta l4proto { 6, 17 } th dport 9999", "leaked"},
                             {"ip6 saddr 2001:db8::1 meta l4proto { 6, 17 } th dport 9999", "leaked"},
                             {"ip saddr 192.0.2.1 meta l4proto { 6, 17 } th dport 4433", "permitted"}});
  ASSERT_TRUE(capture.install());
  records::Allow base;
  base.endpoints = {*SocketAddr::parse("192.0.2.2:4433")};
  // In force before the sender starts, so even its first packet meets the rules.
  ASSERT_TRUE(ks_->engage(base));

  // Traffic to a blocked and to a permitted port, all along.
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> sent{0};
  std::thread sender([&] {
    const Sock blocked4("192.0.2.2:9999"), blocked6("[2001:db8::2]:9999"), permitted("192.0.2.2:4433");
    // One pair of UDP sockets serves for the whole run; the IPv4 one sends to both the blocked and
    // the permitted port.
    int u4 = near_socket(AF_INET, SOCK_DGRAM), u6 = near_socket(AF_INET6, SOCK_DGRAM);
    while (!stop) {
      ::sendto(u4, "x", 1, 0, blocked4.sa(), blocked4.len);
      ::sendto(u6, "x", 1, 0, blocked6.sa(), blocked6.len);
      ::sendto(u4, "y", 1, 0, permitted.sa(), permitted.len);
      for (const Sock* s : {&blocked4, &blocked6}) {
        // The connect starts a handshake and the socket is closed at once, so each round tries new
        // TCP flows on both families.
        int t = near_socket(s->family(), SOCK_STREAM);
        ::connect(t, s->sa(), s->len);
        ::close(t);
      }
      ++sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(u4);
    ::close(u6);
  });
  // Gives the sender time to meet each state of the rules, about a hundred rounds at 1 ms each if
  // the system keeps up.
  const auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); };
  settle();

  // Move onto the tunnel, widen, lose the tunnel, hold after it.
  records::Allow tunnel = base;
  tunnel.tunnel_interface = "qeltun0";
  // Replaces the permits with those of the tunnel while the sender keeps going, so a gap between
  // the old and the new rules would let packets through to the capture.
  EXPECT_EQ(ks_->move_to_tunnel(tunnel), Widening::Done);
  settle();
  EXPECT_EQ(ks_->widen_for_hosts({*IpAddr::parse("192.0.2.3")}), Widening::Done);
  EXPECT_EQ(ks_->widen_for_server(*SocketAddr::parse("192.0.2.3:4433"), {}), Widening::Done);
  settle();
  // The adapter goes while the rules still name it, as when a tunnel is lost, and the blocked
  // ports must stay blocked.
  ASSERT_TRUE(near_->ip({"link", "del", "qeltun0"}));
  settle();
  // Starts from what is held now, so the host and the server added by the two widenings are
  // carried over and just the lost tunnel is taken out.
  records::Allow after = *ks_->held_allowances();
  after.tunnel_interface.reset();
  ASSERT_TRUE(ks_->engage(after));
  settle();

  // A holding process of its own is killed and the next one restores.
  const pid_t holder = start_holder(after);
  ASSERT_GT(holder, 0);
  settle();
  kill_holder(holder);
  settle();
  // Built from the state folder, as a restarted process would be, while the sender is still
  // trying.
  FirewallKillSwitch next(backend_, StateStore::in_folder(dir_.path()));
  EXPECT_TRUE(firewall::restore_kill_switch(next, [] { return true; }));
  settle();

  stop = true;
  sender.join();
  // The eight pauses add up to 1.2 seconds, so 100 rounds is a low bar; it shows that the sender
  // was at work, without which zero leaks would mean little.
  EXPECT_GT(sent.load(), 100u);
  EXPECT_EQ(capture.packets("leaked"), 0u);
  EXPECT_GT(capture.packets("permitted"), 0u);

  // The capture does see those ports once the kill switch lets go.
  ASSERT_TRUE(ks_->release());
  EXPECT_TRUE(udp_passes("192.0.2.2:9999"));
  EXPECT_GT(capture.packets("leaked"), 0u);
}

// Sends to the far side's port 9999 from inside a namespace as fast as it
// can until stopped: UDP datagrams, ICMP echo requests and TCP SYNs (a
// connect that is abandoned at once), over IPv4 and IPv6.
class Flood {
 public:
  // Copies the name into the thread's own closure, so the thread doesn't go back to the namespace
  // object for it.
  explicit Flood(const test::NetNs& from) : thread_([this, ns = from.name()] { run(ns); }) {}
  ~Flood() { stop(); }
  void stop() {
    // May be called more than once: the tests stop the flood themselves and the destructor does so
    // again, when the thread is no longer joinable.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Whether its sockets are open, once it knows.
  bool wait_started() const {
    while (state_ == kStarting) std::this_thread::yield();
    // False means that the namespace could not be entered or a socket could not be opened, so a
    // test can fail instead of passing on silence.
    return state_ == kRunning;
  }
  std::uint64_t rounds() const { return rounds_; }

 private:
  // The Internet checksum: big-endian 16-bit words are added, the carries are folded back in and
  // the result is inverted. The length has to be even, as an odd last byte would be left out.
  static std::uint16_t checksum(const unsigned char* p, std::size_t n) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
  }
  void run(const std::string& ns) {
    // Switching namespace affects the calling thread, so this is done on the flood's own thread
    // and before any socket is made.
    if (!test::enter_netns(ns)) {
      state_ = kFailed;
      return;
    }
    const Sock v4("192.0.2.2:9999"), v6("[2001:db8::2]:9999");
    // Raw sockets take no port (on IPv6 a port names the protocol).
    const Sock raw4("192.0.2.2:0"), raw6("[2001:db8::2]:0");
    const int u4 = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int u6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int i4 = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    const int i6 = ::socket(AF_INET6, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMPV6);
    // Published after all four sockets have been tried. If one is missing, the loop below is
    // skipped and the ones that did open are closed.
    state_ = u4 >= 0 && u6 >= 0 && i4 >= 0 && i6 >= 0 ? kRunning : kFailed;
    unsigned char echo4[8] = {8, 0, 0, 0, 0x51, 0x4b, 0, 1};
    // Computed while bytes 2 and 3 are still zero, as the sum covers its own field. For echo4 the
    // words 0800, 0000, 514b and 0001 add up to 594c, and inverting gives a6b3, stored high byte
    // first.
    const std::uint16_t sum = checksum(echo4, sizeof echo4);
    echo4[2] = static_cast<unsigned char>(sum >> 8);
    echo4[3] = static_cast<unsigned char>(sum);
    const unsigned char echo6[8] = {128, 0, 0, 0, 0x51, 0x4b, 0, 1};  // the kernel sums ICMPv6
    while (state_ == kRunning && !stop_) {
      // A round is 16 times four packets, so 64 datagrams and echo requests, followed by one TCP
      // attempt on each family.
      for (int i = 0; i < 16; ++i) {
        ::sendto(u4, "x", 1, 0, v4.sa(), v4.len);
        ::sendto(u6, "x", 1, 0, v6.sa(), v6.len);
        ::sendto(i4, echo4, sizeof echo4, 0, raw4.sa(), raw4.len);
        ::sendto(i6, echo6, sizeof echo6, 0, raw6.sa(), raw6.len);
      }
      for (const Sock* s : {&v4, &v6}) {
        const int t = ::socket(s->family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(t, s->sa(), s->len);
        ::close(t);
      }
      ++rounds_;
    }
    for (const int fd : {u4, u6, i4, i6})
      if (fd >= 0) ::close(fd);
  }

  // This and the other atomics stand before thread_, so they are initialised by the time the
  // thread starts and reads them.
  std::atomic<bool> stop_{false};
  static constexpr int kStarting = 0, kRunning = 1, kFailed = 2;
  std::atomic<int> state_{kStarting};
  std::atomic<std::uint64_t> rounds_{0};
  std::thread thread_;
};

// Every way the rules are replaced while the network is held: re-engaging,
// letting a new server and a control-plane host past, moving onto the
// tunnel, narrowing off it, and the hold-kill-switch program started over
// rules of its own. Routed machines and the host itself flood the far side
// all along; nothing may reach it.
TEST_F(KillSwitchHost, NothingPassesWhileTheRulesAreReplaced) {
  // A machine routed by the host.
  auto inner = test::NetNs::create();
  ASSERT_TRUE(inner) << inner.error().display();
  const test::NetNs& in = **inner;
  ASSERT_TRUE(near_->add_veth("ksv2", "ksv3", &in));
  // Without forwarding for both families the routed machine's packets would stop at the host, and
  // their absence on the far side would prove nothing.
  ASSERT_TRUE(near_->exec("sysctl", {"-qw", "net.ipv4.ip_forward=1", "net.ipv6.conf.all.forwarding=1"}));
  // Replies aren't needed here: the capture counts arrivals, so the far side gets no route back to
  // the routed machine's networks.
  for (auto args : std::vector<std::vector<std::string>>{{"addr", "add", "203.0.113.129/25", "dev", "ksv2"},
                                                         {"-6", "addr", "add", "2001:db8:1::1/64", "dev", "ksv2", "nodad"},
                                                         {"-6", "route", "add", "default", "via", "2001:db8::2"}})
    ASSERT_TRUE(near_->ip(args)) << args[2];
  for (auto args : std::vector<std::vector<std::string>>{{"addr", "add", "203.0.113.130/25", "dev", "ksv3"},
                                                         {"-6", "addr", "add", "2001:db8:1::2/64", "dev", "ksv3", "nodad"},
                                                         {"route", "add", "default", "via", "203.0.113.129"},
                                                         {"-6", "route", "add", "default", "via", "2001:db8:1::1"}})
    ASSERT_TRUE(in.ip(args)) << args[2];

  // Each kind of packet from each sender, counted as it arrives.
  std::vector<std::pair<std::string, std::string>> rules;
  const struct {
    std::string who, v4, v6;
  } senders[] = {{"routed", "203.0.113.130", "2001:db8:1::2"}, {"host", "192.0.2.1", "2001:db8::1"}};
  // Two senders with six kinds of packet each make twelve counters. Each has its own comment, so a
  // leak is reported by sender, protocol and family.
  for (const auto& s : senders) {
    rules.push_back({fmt::format("ip saddr {} udp dport 9999", s.v4), s.who + " UDP over IPv4"});
    rules.push_back({fmt::format("ip saddr {} tcp dport 9999", s.v4), s.who + " TCP over IPv4"});
    rules.push_back({fmt::format("ip saddr {} icmp type echo-request", s.v4), s.who + " ICMP echo over IPv4"});
    rules.push_back({fmt::format("ip6 saddr {} udp dport 9999", s.v6), s.who + " UDP over IPv6"});
    rules.push_back({fmt::format("ip6 saddr {} tcp dport 9999", s.v6), s.who + " TCP over IPv6"});
    rules.push_back({fmt::format("ip6 saddr {} icmpv6 type echo-request", s.v6), s.who + " ICMP echo over IPv6"});
  }
  FarCapture capture(*far_, rules);
  ASSERT_TRUE(capture.install());
  // "kind: packets" for each kind that reached the far side.
  const auto arrived = [&] {
    const auto n = capture.counts();
    std::string out;
    for (const auto& [match, comment] : capture.rules()) {
      // A counter that isn't listed is reported as "?", so an unreadable capture can't pass for
      // one that saw nothing; counters at zero are left out.
      const auto at = n.find(comment);
      if (at == n.end() || at->second)
        out += fmt::format("{}: {}\n", comment, at == n.end() ? "?" : std::to_string(at->second));
    }
    return out;
  };

  records::Allow base;
  base.endpoints = {*SocketAddr::parse("192.0.2.2:4433")};
  base.local_networks = {*IpNetwork::parse("198.51.100.0/24")};
  ASSERT_TRUE(ks_->engage(base));
  // Started after the engage, so nothing is sent before the rules are in.
  Flood routed(in), own(*near_);
  ASSERT_TRUE(routed.wait_started());
  ASSERT_TRUE(own.wait_started());

  // The program, killed once it holds, so that its rules stay for the next
  // start to replace.
  test::ProgramOptions options;
  // Points the program at the folder that ks_ uses, so both work on the same stored state.
  options.env.push_back("STATE_DIRECTORY=" + dir_.path().string());
  const auto hold_program = [&](bool tunnel) {
    // Run through "ip netns exec", so that the program's rules go into the host namespace, over
    // those of ks_.
    std::vector<std::string> argv = {"/usr/sbin/ip", "netns", "exec", near_->name(), test::client_program(),
                                     "hold-kill-switch", "--endpoint", "192.0.2.2:4433", "--local-network",
                                     "198.51.100.0/24"};
    // With the adapter named, the program's rules include a tunnel permit; without it they are the
    // plain hold, so both forms get replaced.
    if (tunnel) argv.insert(argv.end(), {"--interface", "qeltun0"});
    auto program = test::RunningProgram::start(argv, options);
    const bool held = program->wait_for_err("the kill switch holds the network until stopped", std::chrono::seconds(20));
    // SIGKILL leaves no chance for a release. The rules stay in force, and the next engage has to
    // replace them without a gap.
    program->signal(SIGKILL);
    // Collected before the check, so that a failure can show what the program wrote to its error
    // output.
    const auto ended = program->finish();
    EXPECT_TRUE(held) << ended.err;
  };

  // Five replaces a round, and the program every fourth: over a hundred.
  constexpr int kRounds = 20;
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    // In the round after a program run this goes over the rules that the killed program left
    // behind.
    ASSERT_TRUE(ks_->engage(base));
    // A port of its own for each round, 5000 to 5019, so no two rounds let the same endpoint past.
    const SocketAddr server{IpAddr::v4(192, 0, 2, 3), static_cast<std::uint16_t>(5000 + i)};
    ASSERT_EQ(ks_->widen_for_server(server, {}), Widening::Done);
    ASSERT_EQ(ks_->widen_for_hosts({*IpAddr::parse("192.0.2.4")}), Widening::Done);
    // Built anew and not from base: moving onto the tunnel keeps the server just let past and the
    // local network, but drops the endpoint on port 4433.
    records::Allow tunnel;
    tunnel.tunnel_interface = "qeltun0";
    tunnel.endpoints = {server};
    tunnel.local_networks = base.local_networks;
    ASSERT_EQ(ks_->move_to_tunnel(tunnel), Widening::Done);
    // Takes the tunnel and the server back out, which tests the step towards fewer permits as well
    // as those towards more.
    ASSERT_EQ(ks_->narrow_to(base), Widening::Done);
    // Runs at i = 0, 4, 8, 12 and 16, with the tunnel adapter at 0, 8 and 16. With five replaces
    // in each of the 20 rounds that makes 105.
    if (i % 4 == 0) hold_program(i % 8 == 0);
  }
  // More flood rounds than replace rounds, so on average packets were sent during each of them.
  EXPECT_GT(routed.rounds(), static_cast<std::uint64_t>(kRounds));
  EXPECT_EQ(arrived(), "") << "reached the far side while held";

  // Every kind of packet does reach it once the kill switch lets go.
  ASSERT_TRUE(ks_->release());
  // The floods are still running, so the counters should fill by themselves. The limit turns a
  // kind that doesn't arrive into a failure and not an endless loop.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const auto all_seen = [&] {
    // Read afresh on each call. One counter that is missing or still at zero means that the
    // earlier silence for that kind isn't backed yet.
    const auto n = capture.counts();
    for (const auto& [match, comment] : capture.rules())
      if (!n.contains(comment) || n.at(comment) == 0) return false;
    return true;
  };
  while (!all_seen() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  routed.stop();
  own.stop();
  EXPECT_TRUE(all_seen()) << arrived();
}

}  // namespace
}  // namespace qel::client
