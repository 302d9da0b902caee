// Endpoint resolution with a scripted resolver and a name memory of the
// test's own; the lookup's time limit runs on a ManualClock.
#include "qel-platform/coro_warnings.hpp"

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ip_text.hpp"
#include "qel-client/firewall/killswitch_steps.hpp"
#include "qel-client/service/startup.hpp"
#include "qel-client/system/endpoint_resolve.hpp"
#include "system/killswitch_fakes.hpp"
#include "qel-observe/log_capture.hpp"
#include "support/run_sync.hpp"
#include "started_pool.hpp"

namespace qel::client {
namespace {

namespace asio = boost::asio;
using test::run_sync;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using qel::test::addr;
// The parse result is dereferenced unchecked, so the text must be a well-formed address with its
// port; an IPv6 address needs brackets, as in "[2001:db8::1]:443".
SocketAddr sock(std::string_view s) { return *SocketAddr::parse(s); }

// Answers from a map by name. A name that is not in the map fails, while a name mapped to an empty
// list succeeds without addresses; the tests rely on these being two different outcomes.
class ScriptedResolver final : public Resolver {
 public:
  Result<std::vector<SocketAddr>> resolve(const std::string& host, std::uint16_t port) override {
    // Counted before the wait below, so a test that sees calls reach 3 knows that three lookups
    // have entered the resolver even though none has returned.
    calls.fetch_add(1);
    // The wait comes before the mutex is taken. A held lookup therefore blocks neither other
    // callers nor a later read of the answers, which happens only after the release.
    if (hold) released.wait();
    std::lock_guard lock(mu);
    auto it = answers.find(host);
    if (it == answers.end()) return fail("failed to look up address information: Name or service not known");
    std::vector<SocketAddr> out;
    for (auto ip : it->second) out.push_back(SocketAddr{ip, port, 0});
    return out;
  }
  std::mutex mu;
  std::map<std::string, std::vector<IpAddr>> answers;
  std::atomic<int> calls{0};
  bool hold = false;
  std::promise<void> release;
  // A shared future lets any number of held lookups wait for the one promise. It is initialised
  // from release, so it has to stay declared after it.
  std::shared_future<void> released = release.get_future().share();
};

// Keeps the addresses per name in a map and counts the accesses. With broken set, both operations
// fail, which stands for a state that can be neither read nor written.
class TestMemory final : public NameMemory {
 public:
  Result<std::vector<IpAddr>> kept_addresses(const std::string& host) override {
    std::lock_guard lock(mu);
    // Reads are counted even when they fail, whereas writes below are counted only once the
    // addresses are stored.
    ++reads;
    if (broken) return fail("state unreadable");
    // An unknown name gets an empty entry and is returned as a success with no addresses, which is
    // not the same as the failure above.
    return kept[host];
  }
  Result<void> keep_name_addresses(const std::string& host, std::vector<IpAddr> addresses) override {
    std::lock_guard lock(mu);
    if (broken) return fail("state not writable");
    kept[host] = std::move(addresses);
    ++writes;
    return {};
  }
  std::mutex mu;
  std::map<std::string, std::vector<IpAddr>> kept;
  int reads = 0;
  int writes = 0;
  bool broken = false;
};

// The parts a lookup needs, built new for each test. The context gets a plain pointer to clock, so
// the fixture has to outlive every lookup started with it.
struct Fixture {
  std::shared_ptr<ScriptedResolver> resolver = std::make_shared<ScriptedResolver>();
  std::shared_ptr<TestMemory> memory = std::make_shared<TestMemory>();
  std::shared_ptr<core::WorkerPool> pool = qel::test::started_pool(2);
  core::ManualClock clock;
  std::shared_ptr<LookupThreads> lookups = std::make_shared<LookupThreads>();
  // Built from the members at the time of the call: a test that replaces lookups must do so before
  // it asks for the context.
  ResolveContext ctx() { return ResolveContext{pool, resolver, memory, &clock, lookups}; }
};

// An io_context on a thread of its own; at the end the resolver's held
// lookups are let go and every thread is joined, also after a failed check.
struct Running {
  // Keeps only a reference, so a Running must be declared after its Fixture and is then destroyed
  // before it.
  explicit Running(Fixture& f) : f(f) {}
  ~Running() {
    // A promise can be fulfilled only once and a second set_value throws. The hold flag tells
    // whether the release is still to be done.
    if (f.resolver->hold) {
      f.resolver->hold = false;
      f.resolver->release.set_value();
    }
    // Lookups that were just released still use the resolver, so their end is awaited before the
    // fixture goes away. The number of turns is bounded, so a lookup that never ends cannot keep
    // the loop spinning for good.
    for (int i = 0; i < 1000000 && f.lookups->running() > 0; ++i) std::this_thread::yield();
    f.pool->stop();
    // Without this the io_context never runs out of work, run() does not return and the join below
    // blocks forever.
    work.reset();
    runner.join();
  }
  Fixture& f;
  asio::io_context io;
  // Members are initialised in the order of declaration. The guard must exist before the thread
  // starts, or run() could find no work and return before the test has spawned anything.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread runner{[this] { io.run(); }};
};

TEST(EndpointResolution, ResolutionTextBracketsIpv6) {
  EXPECT_EQ(resolution_text({"node.example", 443}), "node.example:443");
  EXPECT_EQ(resolution_text({"192.0.2.1", 8443}), "192.0.2.1:8443");
  // The brackets keep the port apart from the colons of the address itself.
  EXPECT_EQ(resolution_text({"2001:db8::1", 443}), "[2001:db8::1]:443");
}

TEST(EndpointResolution, LiteralAddressesNeedNoLookup) {
  Fixture f;
  EXPECT_THAT(run_sync(resolve_remembered(f.ctx(), "192.0.2.1", 443, true)), ElementsAre(sock("192.0.2.1:443")));
  EXPECT_THAT(run_sync(resolve_remembered(f.ctx(), "2001:db8::1", 80, true)), ElementsAre(sock("[2001:db8::1]:80")));
  // All three counters stay at zero although keep is true: a literal is neither looked up, nor
  // searched for in the memory, nor stored there.
  EXPECT_EQ(f.resolver->calls, 0);
  EXPECT_EQ(f.memory->reads, 0);
  EXPECT_EQ(f.memory->writes, 0);
}

TEST(EndpointResolution, RememberedLookupOutcomes) {
  struct Case {
    const char* name;
    // Three outcomes are told apart here: no value makes the lookup fail, an empty list is a
    // successful answer without addresses, and a filled list is the normal case.
    std::optional<std::vector<IpAddr>> answer;  // none: the resolver fails
    std::vector<IpAddr> remembered;
    bool keep;
    std::vector<SocketAddr> result;
    std::vector<IpAddr> kept_after;
    bool logs;
  };
  std::vector<IpAddr> three{addr("203.0.113.3"), addr("2001:db8::3"), addr("198.51.100.3")};
  std::vector<Case> cases{
      {"three answers, kept", three, {addr("192.0.2.9")}, true,
       {sock("203.0.113.3:443"), sock("[2001:db8::3]:443"), sock("198.51.100.3:443")}, three, false},
      {"three answers, not kept", three, {addr("192.0.2.9")}, false,
       {sock("203.0.113.3:443"), sock("[2001:db8::3]:443"), sock("198.51.100.3:443")}, {addr("192.0.2.9")}, false},
      {"no address: memory not consulted", std::vector<IpAddr>{}, {addr("192.0.2.9")}, true, {}, {addr("192.0.2.9")},
       false},
      {"failure, remembered", std::nullopt, {addr("192.0.2.9"), addr("192.0.2.10")}, true,
       {sock("192.0.2.9:443"), sock("192.0.2.10:443")}, {addr("192.0.2.9"), addr("192.0.2.10")}, true},
      {"failure, nothing remembered", std::nullopt, {}, true, {}, {}, false},
  };
  // Each case gets its own fixture and log, so counters, kept addresses and events do not carry
  // over from the case before.
  for (const auto& c : cases) {
    Fixture f;
    // Without an answer the name stays out of the map and the resolver fails. An empty answer is
    // still entered, so that the lookup succeeds with nothing in it.
    if (c.answer) f.resolver->answers["api.example"] = *c.answer;
    if (!c.remembered.empty()) f.memory->kept["api.example"] = c.remembered;
    observe::CaptureDispatcher log;
    observe::ScopedDispatcher scope(log);
    EXPECT_EQ(run_sync(resolve_remembered(f.ctx(), "api.example", 443, c.keep)), c.result) << c.name;
    EXPECT_EQ(f.memory->kept["api.example"], c.kept_after) << c.name;
    EXPECT_EQ(log.contains("the name does not resolve; using the addresses remembered for it"), c.logs) << c.name;
    if (c.logs) {
      EXPECT_EQ(log.events().size(), 1u) << c.name;
    }
    if (c.answer) {
      // The memory is read only after a failed lookup; even the answer without addresses leaves it
      // alone.
      EXPECT_EQ(f.memory->reads, 0) << c.name;
    }
  }
}

// The result is a plain list without an error channel. When the lookup fails and the memory cannot
// be read either, the caller sees just an empty list.
TEST(EndpointResolution, UnreadableMemoryGivesAnEmptyList) {
  Fixture f;
  f.memory->broken = true;
  EXPECT_THAT(run_sync(resolve_remembered(f.ctx(), "api.example", 443, true)), IsEmpty());
  // A failing write is ignored.
  f.resolver->answers["api.example"] = {addr("192.0.2.4")};
  EXPECT_THAT(run_sync(resolve_remembered(f.ctx(), "api.example", 443, true)), ElementsAre(sock("192.0.2.4:443")));
}

TEST(EndpointResolution, SlowLookupGivesUpAfterFiveSeconds) {
  Fixture f;
  f.resolver->hold = true;
  f.memory->kept["api.example"] = {addr("192.0.2.9")};
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  std::promise<std::vector<SocketAddr>> done;
  asio::co_spawn(io, resolve_remembered(f.ctx(), "api.example", 443, true),
                 [&](std::exception_ptr, std::vector<SocketAddr> r) { done.set_value(std::move(r)); });
  // Nothing is given up before the limit.
  for (int i = 0; i < 100000 && (f.clock.sleepers() == 0 || f.resolver->calls == 0); ++i) std::this_thread::yield();
  // The sleeper is the lookup's time limit. It must be waiting before the clock moves, because a
  // limit that starts after the advance would count its five seconds from the later time.
  ASSERT_EQ(f.clock.sleepers(), 1u);
  f.clock.advance(std::chrono::milliseconds(4999));
  auto result = done.get_future();
  // A zero wait only looks at the present state. At 4999 ms the result must still be open; the one
  // millisecond added next completes the 5000.
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  f.clock.advance(std::chrono::milliseconds(1));
  EXPECT_THAT(result.get(), ElementsAre(sock("192.0.2.9:443")));
  // The abandoned lookup ends on its own; what it finds is not kept.
  f.resolver->answers["api.example"] = {addr("203.0.113.1")};
  f.resolver->release.set_value();
  f.pool->stop();
  work.reset();
  runner.join();
  // The map is read here without its mutex, after the pool has been stopped and the loop's thread
  // joined.
  EXPECT_THAT(f.memory->kept["api.example"], ElementsAre(addr("192.0.2.9")));
}

// A name server that never answers: each lookup gives up at its own 5 s
// and the kill-switch steps on the same workers go on at once, however
// many lookups are stuck.
TEST(EndpointResolution, StuckLookupsHoldUpNeitherStepsNorOtherLookups) {
  Fixture f;
  f.resolver->hold = true;
  client::testing::TempDir dir;
  auto kill_switch = std::make_shared<firewall::FirewallKillSwitch>(std::make_shared<client::testing::FakeFirewall>(),
                                                                    firewall::StateStore::in_folder(dir.path()));
  // The steps share the lookups' worker pool, as on the service's host.
  KillSwitchSteps steps(*f.pool, kill_switch);
  // Built from the same context as the other lookups, so its names share the pool, the clock and
  // the held resolver.
  auto control_resolver = service::service_resolver(f.ctx());
  // Declared after the steps and the resolver function, so the loop is stopped and joined before
  // the objects its coroutines use are destroyed.
  Running r(f);
  auto start = [&](std::string host) {
    // The completion handler shares ownership of the promise. A failed ASSERT can leave the test
    // while a lookup is still waiting, and the handler may then run after this lambda and its
    // locals are gone.
    auto done = std::make_shared<std::promise<std::string>>();
    asio::co_spawn(r.io, control_resolver(host), [done](std::exception_ptr, Result<std::vector<IpAddr>> got) {
      done->set_value(got ? std::string("resolved") : got.error().display());
    });
    return done->get_future();
  };
  auto step = [&](asio::awaitable<Result<void>> aw) {
    auto done = std::make_shared<std::promise<bool>>();
    // Gives true only when the step neither threw nor returned an error, so one check covers both
    // kinds of failure.
    asio::co_spawn(r.io, std::move(aw), [done](std::exception_ptr e, Result<void> got) { done->set_value(!e && got); });
    return done->get_future();
  };
  std::vector<std::future<std::string>> lookups;
  // Three names against a pool started with 2: if a stuck lookup occupied a pool worker, the third
  // lookup and the steps below would find none free.
  for (const char* host : {"cp.example", "cp2.example", "node.example"}) lookups.push_back(start(host));
  // Waits for both conditions: the three limits must be armed before the clock is advanced further
  // down, and the three lookups must be inside the resolver before the steps start.
  for (int i = 0; i < 1000000 && (f.clock.sleepers() < 3 || f.resolver->calls < 3); ++i) std::this_thread::yield();
  ASSERT_EQ(f.resolver->calls, 3) << "a lookup waited for another";

  // Engage and release finish while every lookup still waits.
  auto engaged = step(steps.engage(records::Allow{}));
  // The ten seconds are real time, while the ManualClock stands still. No lookup can reach its
  // limit in the meantime, so a step that finishes did so without waiting for one.
  ASSERT_EQ(engaged.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the engage waited for a lookup";
  EXPECT_TRUE(engaged.get());
  auto released = step(steps.release_if_engaged());
  ASSERT_EQ(released.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the release waited for a lookup";
  EXPECT_TRUE(released.get());

  // Each name fails at its own limit, with the resolver's text.
  EXPECT_EQ(lookups[0].wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // All three limits were armed at the same clock time, so a single advance ends every wait.
  f.clock.advance(kRememberedLookupLimit);
  const std::vector<std::string> expected{"cp.example does not resolve", "cp2.example does not resolve",
                                          "node.example does not resolve"};
  for (std::size_t i = 0; i < lookups.size(); ++i) {
    ASSERT_EQ(lookups[i].wait_for(std::chrono::seconds(10)), std::future_status::ready) << expected[i];
    EXPECT_EQ(lookups[i].get(), expected[i]);
  }
  // Giving up ends only the wait. The calls are still blocked in the resolver and count as running
  // until Running releases them.
  EXPECT_EQ(f.lookups->running(), 3u);  // the lookups themselves never ended
}

// Lookups that never end use up their threads, not the process: past the
// bound a lookup fails at once and the remembered addresses stand in.
TEST(EndpointResolution, PastTheBoundALookupFailsAtOnce) {
  Fixture f;
  f.resolver->hold = true;
  // Replaced before the first ctx() call, so the third lookup shares the bound of 2 with the two
  // stuck ones started directly below.
  f.lookups = std::make_shared<LookupThreads>(2);
  f.memory->kept["api.example"] = {addr("192.0.2.9")};
  Running r(f);
  for (int i = 0; i < 2; ++i) asio::co_spawn(r.io, f.lookups->lookup(f.resolver, "stuck.example", 443), asio::detached);
  for (int i = 0; i < 1000000 && f.resolver->calls < 2; ++i) std::this_thread::yield();
  // The bound has to be exhausted before the third lookup starts, otherwise that lookup could
  // still get a thread and hang in the resolver.
  ASSERT_EQ(f.lookups->running(), 2u);
  auto third = std::make_shared<std::promise<std::vector<SocketAddr>>>();
  asio::co_spawn(r.io, resolve_remembered(f.ctx(), "api.example", 443, false),
                 [third](std::exception_ptr, std::vector<SocketAddr> got) { third->set_value(std::move(got)); });
  auto got = third->get_future();
  // The clock is never advanced in this test, so the answer cannot come from the five second
  // limit; it has to come from the refused lookup.
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_THAT(got.get(), ElementsAre(sock("192.0.2.9:443")));
  // Still two calls: the third lookup was turned away before it reached the resolver.
  EXPECT_EQ(f.resolver->calls, 2);
}

TEST(EndpointResolution, EndpointTakesTheFirstAddressOrFallsBack) {
  Fixture f;
  f.resolver->answers["node.example"] = {addr("203.0.113.3"), addr("203.0.113.4")};
  f.memory->kept["node.example"] = {addr("192.0.2.1"), addr("192.0.2.2")};
  auto got = run_sync(resolve_endpoint(f.ctx(), {"node.example", 443}, true));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, sock("203.0.113.3:443"));
  // Only the first is remembered, replacing what was kept.
  EXPECT_THAT(f.memory->kept["node.example"], ElementsAre(addr("203.0.113.3")));

  Fixture g;
  // This name has no scripted answer, so the lookup fails and the first remembered address is
  // used. Both kept addresses stay, since a fallback writes nothing back even with keep set.
  g.memory->kept["gone.example"] = {addr("192.0.2.7"), addr("192.0.2.8")};
  auto fallback = run_sync(resolve_endpoint(g.ctx(), {"gone.example", 443}, true));
  ASSERT_TRUE(fallback);
  EXPECT_EQ(*fallback, sock("192.0.2.7:443"));
  EXPECT_THAT(g.memory->kept["gone.example"], ElementsAre(addr("192.0.2.7"), addr("192.0.2.8")));

  // The resolver has no answer for this text and the memory holds nothing for it, yet the call
  // succeeds because the host is itself an address.
  auto failed = run_sync(resolve_endpoint(g.ctx(), {"2001:db8::ff:1", 443}, false));
  EXPECT_TRUE(failed);  // a literal resolves in the fallback at the latest
  // Neither an answer nor a remembered address exists, so the resolver's own error comes through,
  // prefixed with the host and port that were asked for.
  auto unknown = run_sync(resolve_endpoint(g.ctx(), {"nowhere.example", 8443}, false));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(),
            "resolving nowhere.example:8443: failed to look up address information: Name or service not known");

  g.resolver->answers["empty.example"] = {};
  g.memory->kept["empty.example"] = {addr("192.0.2.9")};
  auto empty = run_sync(resolve_endpoint(g.ctx(), {"empty.example", 443}, false));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "empty.example:443 has no address");
}

TEST(EndpointResolution, SystemResolverReadsLiteralsAndLoopback) {
  SystemResolver resolver;
  auto v6 = resolver.resolve("2001:db8::1", 443);
  ASSERT_TRUE(v6) << v6.error().display();
  EXPECT_THAT(*v6, ElementsAre(sock("[2001:db8::1]:443")));
  auto local = resolver.resolve("localhost", 80);
  ASSERT_TRUE(local) << local.error().display();
  EXPECT_FALSE(local->empty());
  for (const auto& a : *local) EXPECT_TRUE(a.ip.is_loopback()) << a.to_string();
}

}  // namespace
}  // namespace qel::client
