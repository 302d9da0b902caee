// The re-admission hook against the test node on loopback: a session whose
// node forgot the device enrolls again and carries on (or ends with
// Reassigned), the grant is cached for its owner and handed to the run,
// and bursts of re-admissions are cut off at the third.

#include "qel-platform/coro_warnings.hpp"

#include <gtest/gtest.h>

#include "enroll_fixture.hpp"
#include "qel-client/enroll/enrollment_store.hpp"
#include "qel-client/enroll/readmit.hpp"
#include "records/config_support.hpp"
#include "test_node/device_registry.hpp"

namespace qel::client {
namespace {

using namespace test;
using namespace std::chrono_literals;
using testnode::SessionScript;

// A node that forgot every device: sessions are refused until the device
// enrolls again, and it grants what the session already uses.
SessionScript forgetful_script(std::shared_ptr<testnode::DeviceRegistry> devices, const char* address) {
  // Starting from the granting script keeps the link's token valid, so enrolling again succeeds
  // unless a test changes the token list.
  SessionScript s = granting_script();
  s.devices = std::move(devices);
  s.enroll_ok.addresses = {net(address)};
  s.enroll_ok.routes = {net("10.7.0.0/16")};
  return s;
}

// Calls the hook directly, with no session around it. Time moves only when a test advances the
// clock, and the context points at that clock, so a hook must not outlive the fixture.
class Readmit : public ::testing::Test {
 protected:
  // The mark and the next enrollment are shared pointers: a test copies them out before moving the
  // context into the hook, and then sees what the hook did. With cached false the path stays empty
  // and no grant is written to disk.
  ReadmitContext context_for(const EnrollNode& n, bool cached = true) {
    ConnectionOptions options;
    options.transport = records::Transport::Tcp;
    std::optional<std::filesystem::path> path;
    if (cached) path = dir.path() / kEnrollmentFileName;
    return ReadmitContext{.server = n.server(),
                          .link = n.link(),
                          .identity = device(),
                          .transport_options = enrollment_transport_options(),
                          .options = std::move(options),
                          .device_name = "laptop",
                          .enrollment_path = std::move(path),
                          .admission_mark = std::make_shared<AdmissionMark>(),
                          .next_enrollment = std::make_shared<NextEnrollment>(),
                          .deps = EnrollDeps{&clock, nullptr}};
  }

  Result<Readmission> call(const ReadmitFn& fn) { return loop.run(fn()); }

  core::ManualClock clock;
  core::SeededRandom random{9};
  testing::TempDir dir;
  LoopThread loop;
};

// Runs the hook inside a whole session, which calls it when the node refuses the device.
class ReadmitSession : public Readmit {
 protected:
  // The host, drivers and hook are put in place before running is filled, because that starts the
  // session on the loop thread.
  void run(const EnrollNode& n, ReadmitContext context) {
    session = session_for(*n.node, clock, random, device());
    session->host = host;
    session->drivers = loop_script.drivers();
    session->readmit = make_readmit_fn(std::move(context));
    running.emplace(loop, session, stop);
  }
  Result<void> finish() { return running->finish(); }

  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  ScriptedLoop loop_script;
  std::shared_ptr<SessionRecord> session;
  core::CancelToken stop;
  std::optional<SessionRun> running;  // last: stopped before the rest goes
};

TEST_F(ReadmitSession, NodeThatForgotTheDeviceAdmitsItAgainAndTheTunnelStays) {
  auto devices = std::make_shared<testnode::DeviceRegistry>();
  EnrollNode n({forgetful_script(devices, "10.7.0.2/32")});
  auto context = context_for(n);
  auto mark = context.admission_mark;
  auto next = context.next_enrollment;
  const auto owner = EnrollmentOwner::of(n.link(), device());
  run(n, std::move(context));

  // The scripted loop is reached only once a path is admitted, so waiting for its first visit
  // makes the connection count below final.
  ASSERT_TRUE(eventually([&] { return loop_script.visits().size() == 1; }));
  // Refused, enrolled, then admitted on a new path.
  ASSERT_EQ(n.node->recorder().connection_count(), 3u);
  EXPECT_FALSE(n.ended(0).auth.at(0).accepted);
  EXPECT_TRUE(n.ended(1).auth.at(0).enroll);
  // Read without waiting for its end, since the session is still using this connection.
  auto admitted = *n.node->recorder().connection(2);
  EXPECT_TRUE(admitted.auth.at(0).accepted);
  EXPECT_FALSE(admitted.auth.at(0).enroll);
  EXPECT_TRUE(devices->knows(device().public_key()));

  const EnrollmentCache grant{{net("10.7.0.2/32")}, {net("10.7.0.0/16")}, core::kFeaturesBase | core::kFeatureFastAuth};
  EXPECT_EQ(load_enrollment(dir.path() / kEnrollmentFileName, owner), grant);
  EXPECT_EQ(next->take(), grant);
  auto state = mark->state();
  // One completed admission is counted, and the mark is no longer armed.
  EXPECT_EQ(state.count, 1u);
  EXPECT_FALSE(state.armed);
  EXPECT_EQ(state.admitted_at, clock.now());

  stop.cancel();
  EXPECT_TRUE(finish());
}

TEST_F(ReadmitSession, AnotherAddressEndsTheSessionWithReassignedAndTheGrantWaits) {
  auto devices = std::make_shared<testnode::DeviceRegistry>();
  EnrollNode n({forgetful_script(devices, "10.7.0.3/32")});
  auto context = context_for(n, false);
  auto next = context.next_enrollment;
  run(n, std::move(context));
  auto r = finish();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<Reassigned>());
  auto waiting = next->take();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->addresses, std::vector<IpNetwork>{net("10.7.0.3/32")});
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kEnrollmentFileName));  // no cache path, no file
}

TEST_F(ReadmitSession, FailedReadmissionEndsTheSessionAsRejected) {
  auto devices = std::make_shared<testnode::DeviceRegistry>();
  auto s = forgetful_script(devices, "10.7.0.2/32");
  // The link still carries link-token, which this list lacks, so the node refuses the enrollment
  // as well as the session.
  s.enroll_tokens = std::vector<std::string>{"another"};
  EnrollNode n({s});
  run(n, context_for(n));
  auto r = finish();
  ASSERT_FALSE(r);
  // The Rejected error is looked up inside the returned one; the text joins the session's own
  // message and the hook's cause with a colon.
  ASSERT_NE(r.error().find<records::Rejected>(), nullptr);
  EXPECT_EQ(r.error().display(),
            "server rejected this peer's key: the server rejected the link: wrong or expired token");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kEnrollmentFileName));
}

TEST_F(Readmit, ThirdReadmissionOfABurstIsRefusedWithoutContactingTheNode) {
  EnrollNode n({granting_script()});
  auto fn = make_readmit_fn(context_for(n));
  ASSERT_TRUE(call(fn));
  // The calls fall at 0, 59 and 118 seconds. The third is refused although it comes almost two
  // minutes after the first, so what counts is the gap to the previous admission, here under a
  // minute each time.
  clock.advance(59s);
  ASSERT_TRUE(call(fn));
  clock.advance(59s);
  auto third = call(fn);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().display(), "the node keeps turning this device away");
  EXPECT_EQ(n.node->recorder().connection_count(), 2u);
  // Refused for good, however long after.
  clock.advance(10min);
  // A gap of ten minutes would start a new count for a device still being admitted, but once the
  // hook has refused it keeps refusing, and the node sees no third connection.
  EXPECT_FALSE(call(fn));
  EXPECT_EQ(n.node->recorder().connection_count(), 2u);
}

TEST_F(Readmit, ReadmissionsAMinuteApartStartANewCount) {
  EnrollNode n({granting_script()});
  auto context = context_for(n);
  auto mark = context.admission_mark;
  mark->admitted(clock.now());  // the run's own enrollment
  auto fn = make_readmit_fn(std::move(context));
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // 61 seconds is just over the minute, so each admission starts again at 1. Four rounds pass,
    // where the burst above was stopped at its third call.
    clock.advance(61s);
    ASSERT_TRUE(call(fn));
    EXPECT_EQ(mark->state().count, 1u);
  }
}

TEST_F(Readmit, FailedEnrollmentIsNotCountedTwice) {
  SessionScript wrong = granting_script();
  wrong.enroll_tokens = std::vector<std::string>{"another"};
  // The scripts serve connections in turn: the first refuses the token, the second grants.
  EnrollNode n({wrong, granting_script()});
  auto context = context_for(n);
  auto mark = context.admission_mark;
  auto fn = make_readmit_fn(std::move(context));
  auto failed = call(fn);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "the server rejected the link: wrong or expired token");
  // The failed attempt leaves the mark armed. The next call completes that same attempt, so the
  // count ends at 1 and not 2.
  EXPECT_TRUE(mark->state().armed);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / kEnrollmentFileName));
  ASSERT_TRUE(call(fn));
  EXPECT_EQ(mark->state().count, 1u);
  EXPECT_FALSE(mark->state().armed);
}

TEST_F(Readmit, RoutesFollowTheIncludeListAndAnUnwritableCacheIsNoFailure) {
  SessionScript s = granting_script();
  s.enroll_ok.routes = {net("10.7.0.0/16")};
  EnrollNode n({s});
  auto context = context_for(n);
  context.options.split = records::SplitMode::Include;
  context.options.networks = {net("10.7.1.9/24"), net("192.168.0.0/16")};
  // The folder absent is never created, so the cache cannot be written, yet the call must succeed.
  context.enrollment_path = dir.path() / "absent" / kEnrollmentFileName;
  auto next = context.next_enrollment;
  auto r = call(make_readmit_fn(std::move(context)));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->addresses, std::vector<IpNetwork>{net("10.7.0.2/32")});
  EXPECT_EQ(r->routes, std::vector<IpNetwork>{net("10.7.1.0/24")});
  // The waiting grant keeps the node's own route; only the hook's result is narrowed to the
  // include list.
  EXPECT_EQ(next->take()->routes, std::vector<IpNetwork>{net("10.7.0.0/16")});
}

}  // namespace
}  // namespace qel::client
