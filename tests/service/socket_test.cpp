// The whole host on a real socket with a raw client: greeting, bounds,
// hostile frames, floods, stalled readers and runs that outlive windows.

#include <gtest/gtest.h>

#include <barrier>
#include <fstream>
#include <thread>

#include "live_service.hpp"
#include "qel-ipc/unix_listener.hpp"

namespace qel::test {
namespace {

using namespace qel::client;
using namespace std::chrono_literals;

// True only when the peer ended the connection. A read that yields a message or an error text
// gives false, so a refusal sent before the close does not pass for a plain close.
bool closed(const ReadOutcome& r) { return std::holds_alternative<Closed>(r); }

// Three windows take three paths: protocol 1 gets the service's version and status, protocol 2
// gets a greeting and then the close, and a request sent before any greeting gets the close alone.
TEST(Greeting, HelloGetsTheServiceStatusAndOtherProtocolsAreClosed) {
  LiveService svc("greeting");
  RawClient c(svc.path);
  c.hello();
  auto h = c.read_until<records::Message::Hello>();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->protocol, 1u);
  EXPECT_EQ(h->version, "0.1.84");
  EXPECT_EQ(h->status.version, "0.1.84");

  // The other protocol still gets a Hello, which carries the service's own protocol number, before
  // the close. Checking only for the close would miss a service that hangs up without a word.
  RawClient two(svc.path);
  two.hello(2);
  EXPECT_TRUE(two.read_until<records::Message::Hello>());
  EXPECT_TRUE(closed(two.read()));

  // The first outcome read must be the close, so any reply to an ungreeted request, even a
  // Refused, fails here.
  RawClient rude(svc.path);
  rude.send_request(records::Request{records::Request::Status{}});
  EXPECT_TRUE(closed(rude.read()));
  EXPECT_TRUE(service_log().contains("a program connected without greeting; dropped"));
}

// Time is the manual clock, so the five seconds pass only through the two advances, and each must
// come after the wait it is meant to expire has been registered.
TEST(Greeting, SilenceIsDroppedAfterFiveSeconds) {
  LiveService svc("silence");
  ASSERT_TRUE(svc.sleepers_above(0));  // the periodic task's
  // The count before connecting is the baseline: one sleeper more means the service has accepted
  // the window and started its greeting wait. Advancing earlier would move the clock before that
  // deadline was set, and the window would then outlive the test's five seconds.
  auto base = svc.clock.sleepers();
  RawClient c(svc.path);
  ASSERT_TRUE(svc.sleepers_above(base));
  svc.clock.advance(4s);
  svc.clock.advance(1s);
  EXPECT_TRUE(closed(c.read()));
}

// Each bad frame goes to a window that has already greeted. The service must answer with one
// refusal, a single line with root Other, and then end that session while it keeps serving the
// next case's window.
TEST(Frames, HostileFramesAreRefusedAndEndTheSession) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text_part;
  };

  // The nesting case has 60,000 brackets, which stays under the 65,536 byte limit, so the parser's
  // depth limit has to stop it. The oversize case is a bare header with no body (1 * 65536 + 1 =
  // 65537), so the refusal must come from the length alone; its explicit count of 4 keeps the zero
  // bytes that would otherwise end the literal.
  std::vector<Case> cases{
      {"zero length", frame_of(""), ""},
      {"invalid utf-8", frame_of("{\"type\":\"session\",\"token\":\"\xff\xfe\"}"), ""},
      {"nesting bomb", frame_of("{\"type\":\"session\",\"token\":" + std::string(60'000, '[')), "recursion limit"},
      {"oversize", std::string("\x00\x01\x00\x01", 4), "a frame of 65537 bytes is larger than 65536"},
      {"second value", frame_of("{\"type\":\"status\"} {}"), ""},
  };
  LiveService svc("hostile");
  for (const auto& k : cases) {
    // A refused frame ends the session, so every case needs a window of its own.
    RawClient c(svc.path);
    c.hello();
    ASSERT_TRUE(c.read_until<records::Message::Hello>()) << k.name;
    c.send(k.bytes);
    auto refused = c.read_until<records::Message::Refused>();
    ASSERT_TRUE(refused) << k.name;
    ASSERT_EQ(refused->error.chain.size(), 1u) << k.name;
    EXPECT_NE(refused->error.chain[0].find(k.text_part), std::string::npos) << k.name << ": " << refused->error.chain[0];
    EXPECT_EQ(refused->error.root, records::ErrorRoot{records::ErrorRoot::Other{}}) << k.name;
    // The refusal must be followed by the end of the stream; a session left open after a broken
    // frame could read the rest of it as a new frame.
    EXPECT_TRUE(c.read_to_end()) << k.name;
  }
  // A header of exactly the limit is taken and its body read.
  RawClient c(svc.path);
  c.hello();
  ASSERT_TRUE(c.read_until<records::Message::Hello>());
  std::string body = "{\"type\":\"status\"}";
  // Padding with spaces keeps the body one valid JSON value, as trailing whitespace is allowed,
  // and brings it to exactly 65,536 bytes. One byte more would be the oversize case above.
  body.resize(65'536, ' ');
  c.send(frame_of(body));
  EXPECT_TRUE(c.read_until<records::Message::Status>());
  // Partial writes of one frame, byte by byte, still make one request.
  auto frame = ipc::encode_request_frame(records::Request{records::Request::Logs{}});
  // The same connection is used again, so this also shows that the frame of exactly the limit was
  // consumed to its last byte and left the stream aligned.
  for (char ch : frame) c.send(std::string_view(&ch, 1));
  EXPECT_TRUE(c.read_until<records::Message::Logs>());
}

// The deadline runs from a frame's first byte on the manual clock. The test sends two bytes, waits
// until the reader's timer is seen, and then moves the clock nine seconds and one second with
// another byte in between.
TEST(Frames, AFrameUnfinishedTenSecondsAfterItsFirstByteIsRefused) {
  LiveService svc("slowloris");
  RawClient c(svc.path);
  c.hello();
  ASSERT_TRUE(c.read_until<records::Message::Hello>());
  // A session write waits on the clock too, but only until its bytes are
  // taken: count the sleepers once they hold still, before and after the
  // frame's first bytes, so that the frame reader's own wait is the one seen.
  auto settled = [&] {
    // Returns the count after three samples in a row, 50 ms apart, agree with the one before. With
    // samples 3, 2, 2, 2, 2 the drop to 2 resets the tally, and the next three equal samples end
    // the loop with 2.
    std::size_t n = svc.clock.sleepers();
    for (int still = 0; still < 3; n = svc.clock.sleepers()) {
      std::this_thread::sleep_for(50ms);  // another thread's waits, bounded
      still = svc.clock.sleepers() == n ? still + 1 : 0;
    }
    return n;
  };
  const auto base = settled();
  // Two bytes cannot complete the four-byte header, so the reader is left waiting inside a frame,
  // with its deadline running.
  c.send(std::string("\x00\x00", 2));
  // Without this wait the clock could move before the reader has set its deadline, and the later
  // ten seconds would fall short of it.
  ASSERT_TRUE(eventually([&] { return settled() > base; }));
  svc.clock.advance(9s);
  c.send(std::string("\x00", 1));  // trickling bytes do not move the deadline
  // 9 s + 1 s reaches ten seconds after the first byte. Had the third byte restarted the wait,
  // only one second of it would have passed and no refusal would come.
  svc.clock.advance(1s);
  auto refused = c.read_until<records::Message::Refused>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error.chain, std::vector<std::string>{"frame incomplete"});
  EXPECT_TRUE(c.read_to_end());
}

// A repeated greeting is a well-formed request at the wrong time, so unlike a hostile frame it
// gets a Service root with code Invalid and does not cost the window its session. The Status reply
// at the end proves that.
TEST(Requests, SecondHelloIsRefusedAndTheSessionGoesOn) {
  LiveService svc("twice");
  RawClient c(svc.path);
  c.hello();
  ASSERT_TRUE(c.read_until<records::Message::Hello>());
  c.hello();
  auto r = c.read_until<records::Message::Refused>();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error.chain, std::vector<std::string>{"greeted twice"});
  EXPECT_EQ(r->error.root, records::ErrorRoot{records::ErrorRoot::Service{records::ServiceCode::Invalid}});
  c.send_request(records::Request{records::Request::Status{}});
  EXPECT_TRUE(c.read_until<records::Message::Status>());
}

// The fake host is made to fail the release. The window must be told the host's reason and then
// get a Snapshot, so that it does not go on showing a state it merely asked for.
TEST(Requests, AFailedReleaseIsRefusedAndFollowedByTheStatus) {
  LiveService svc("release");
  svc.system->release_fails = true;
  RawClient c(svc.path);
  c.hello();
  ASSERT_TRUE(c.read_until<records::Message::Hello>());
  // Both requests lead to a release of the kill switch, the second as a Disconnect that names no
  // run, and both must report the failure in the same way.
  for (auto req : {records::Request{records::Request::ReleaseKillSwitch{}},
                   records::Request{records::Request::Disconnect{std::nullopt, true}}}) {
    c.send_request(req);
    auto r = c.read_until<records::Message::Refused>();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error.chain, std::vector<std::string>{"the firewall said no"});
    EXPECT_TRUE(c.read_until<records::Message::Snapshot>());
  }
  // With the fault gone the same request on the same session succeeds, so a failed release leaves
  // nothing behind that blocks another try.
  svc.system->release_fails = false;
  c.send_request(records::Request{records::Request::ReleaseKillSwitch{}});
  EXPECT_TRUE(c.read_until<records::Message::Done>());
}

// A status that cannot be read is never sent as one that says nothing runs:
// the status request is refused, the greeting too, and no snapshot goes out.
TEST(Requests, AStatusThatCannotBeReadIsRefusedNotSentEmpty) {
  LiveService svc("status-fails");
  RawClient c(svc.path);
  c.hello();
  ASSERT_TRUE(c.read_until<records::Message::Hello>());
  // A hold has to be running first: only then would a status without runs be false, and only then
  // can the last part check that the run was kept.
  c.send_request(records::Request{records::Request::Hold{std::nullopt}});
  const auto hold = c.read_until<records::Message::Started>();
  ASSERT_TRUE(hold);

  svc.system->state_throws = true;
  // The messages are taken one at a time here, because a Status arriving ahead of the refusal has
  // to fail the test and not be skipped.
  c.send_request(records::Request{records::Request::Status{}});
  auto r = c.read();
  auto* m = std::get_if<records::Message>(&r);
  ASSERT_TRUE(m);
  // Broadcasts of the hold may come first; a status may not come at all.
  while (!std::holds_alternative<records::Message::Refused>(m->body)) {
    ASSERT_FALSE(std::holds_alternative<records::Message::Status>(m->body)) << "a status was sent";
    r = c.read();
    m = std::get_if<records::Message>(&r);
    ASSERT_TRUE(m);
  }
  const auto& refused = std::get<records::Message::Refused>(m->body).error;
  ASSERT_FALSE(refused.chain.empty());
  EXPECT_EQ(refused.chain.front(), "the service's status could not be read");

  // A greeting carries the status too, so a new window cannot be greeted while the status is
  // unreadable. It gets the refusal as its first message and is then closed, whereas the window
  // greeted earlier keeps its session.
  RawClient later(svc.path);
  later.hello();
  auto greeting = later.read();
  ASSERT_TRUE(std::holds_alternative<records::Message>(greeting));
  EXPECT_TRUE(std::holds_alternative<records::Message::Refused>(std::get<records::Message>(greeting).body));
  EXPECT_TRUE(closed(later.read()));

  // The first window stays served, and is told the truth once it can be.
  svc.system->state_throws = false;
  c.send_request(records::Request{records::Request::Status{}});
  auto status = c.read_until<records::Message::Status>();
  ASSERT_TRUE(status);
  ASSERT_EQ(status->runs.size(), 1u);
  // The same run id as at the start shows that the failed reads neither ended the hold nor
  // replaced it.
  EXPECT_EQ(status->runs[0].id, hold->run);
  EXPECT_EQ(status->version, "0.1.84");
}

// A state folder with a file where the account folder goes: the refusal
// names the folder and the system's reason with its number.
TEST(Requests, AnAccountFolderThatCannotBeMadeIsRefusedWithWhereAndWhy) {
  LiveService svc("account-folder");
  // The temporary stream closes at the end of the statement, so the plain file is in place before
  // the request is sent. A path with a file where a folder is needed gives ENOTDIR, number 20 on
  // Linux.
  std::ofstream(svc.dir / "state" / "account") << "in the way";
  RawClient c(svc.path);
  c.hello();
  ASSERT_TRUE(c.read_until<records::Message::Hello>());
  c.send_request(records::Request{account_connect()});
  auto r = c.read_until<records::Message::Refused>();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error.chain,
            std::vector<std::string>{"creating " + (svc.dir / "state" / "account").native() +
                                     ": Not a directory (os error 20)"});
  EXPECT_EQ(r->error.root, records::ErrorRoot{records::ErrorRoot::Service{records::ServiceCode::Invalid}});
  // The folder is needed before the run, so the refusal must come with no run started on the host.
  EXPECT_EQ(svc.system->runs_started(), 0u);
}

// The hold warning records the window's cause whole: chain, root and the
// set-up step, or that there was none.
TEST(Requests, TheHoldWarningRecordsTheWholeCause) {
  struct Case {
    std::optional<records::WireError> cause;
    std::string logged;
  };
  // The cases cover a root that carries a message together with a set-up step, a root without one
  // and no step, and a hold for which the window gave no cause at all.
  const std::vector<Case> cases{
      {records::WireError{{"the tunnel failed", "no route"},
                          records::ErrorRoot{records::ErrorRoot::Unreachable{"down"}},
                          records::SetupStep::PinRoute},
       "Failed { error: Some(WireError { chain: [\"the tunnel failed\", \"no route\"], root: Unreachable { "
       "message: \"down\" }, setup: Some(PinRoute) }) }"},
      {records::WireError{{"x"}, records::ErrorRoot{records::ErrorRoot::Other{}}, std::nullopt},
       "Failed { error: Some(WireError { chain: [\"x\"], root: Other, setup: None }) }"},
      {std::nullopt, "Failed { error: None }"},
  };
  for (const auto& k : cases) {
    LiveService svc("hold-cause");
    // The log is shared by the services of all cases, so without clearing it an earlier case's
    // warning could be taken for this one's.
    service_log().clear();
    RawClient c(svc.path);
    c.hello();
    ASSERT_TRUE(c.read_until<records::Message::Hello>());
    c.send_request(records::Request{records::Request::Hold{k.cause}});
    ASSERT_TRUE(c.read_until<records::Message::Started>());
    // Stays empty if the warning was never logged, and an empty optional differs from every
    // expected text, so a missing line fails too.
    std::optional<std::string> logged;
    for (const auto& e : service_log().events())
      if (e.message == "the kill switch holds the network") logged = e.field("cause");
    EXPECT_EQ(logged, k.logged);
  }
}

// The first window starts a hold and goes out of scope, which closes its socket. A second window
// must then find that run in its greeting, still of kind Hold and not ending.
TEST(Runs, ARunOutlivesTheWindowThatStartedIt) {
  LiveService svc("outlive");
  {
    RawClient c(svc.path);
    c.hello();
    ASSERT_TRUE(c.read_until<records::Message::Hello>());
    c.send_request(records::Request{records::Request::Hold{}});
    auto s = c.read_until<records::Message::Started>();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->run, 1u);
  }
  // Waits until the service itself has noticed the departure. A greeting before that would only
  // show the run alive while its window still counted as connected.
  ASSERT_TRUE(eventually([&] { return service_log().contains("a window went"); }));
  RawClient later(svc.path);
  later.hello();
  auto h = later.read_until<records::Message::Hello>();
  ASSERT_TRUE(h);
  ASSERT_EQ(h->status.runs.size(), 1u);
  EXPECT_EQ(h->status.runs[0].kind, records::RunKind::Hold);
  EXPECT_FALSE(h->status.runs[0].ending);
}

// A hundred windows try to connect one after another, and those that are served stay open, so 16
// places fill and the other 84 are closed. Once one served window goes, its place must become
// usable again.
TEST(Bounds, AFloodIsServedUpToTheLimitAndAPlaceFreesForANewcomer) {
  service::ListenerOptions opts;
  opts.max_windows_per_user = 16;  // one test user: the total is what is tested here
  LiveService svc("flood", opts);
  // Keeping the served clients here holds their sockets open; if they closed at the end of each
  // pass, places would free up and the limit would not be reached.
  std::vector<RawClient> served;
  int refused = 0;
  for (int i = 0; i < 100; ++i) {
    RawClient c(svc.path);
    ASSERT_TRUE(c.connected());
    c.hello();
    auto r = c.read();
    if (std::holds_alternative<records::Message>(r)) {
      served.push_back(std::move(c));
    } else {
      EXPECT_TRUE(closed(r));
      ++refused;
    }
  }
  EXPECT_EQ(served.size(), 16u);
  EXPECT_EQ(refused, 84);
  EXPECT_TRUE(service_log().contains("too many windows connected; refused one"));
  // Cleared so that the wait below can be met only by a line logged from here on.
  service_log().clear();
  served.front().close();
  ASSERT_TRUE(eventually([&] { return service_log().contains("a window went"); }));
  // The place frees just after that line, on another service thread.
  EXPECT_TRUE(eventually([&] {
    RawClient newcomer(svc.path);
    newcomer.hello();
    return std::holds_alternative<records::Message>(newcomer.read());
  }));
}

// With three places per user, the fourth window of the same user is closed while the first three,
// still open in the vector, are greeted.
TEST(Bounds, OneUserCannotTakeEveryPlace) {
  service::ListenerOptions opts;
  opts.max_windows_per_user = 3;
  LiveService svc("per-user", opts);
  std::vector<RawClient> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back(svc.path);
    clients.back().hello();
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(clients[i].read_until<records::Message::Hello>());
  EXPECT_TRUE(closed(clients[3].read()));
}

// The client greets and then reads nothing while the log hub is flooded. The service must drop
// that window instead of queuing without bound, and must go on greeting others.
TEST(Bounds, AWindowThatStopsReadingIsDroppedOnceItsQueueFills) {
  LiveService svc("stall");
  RawClient c(svc.path);
  c.hello();
  ASSERT_TRUE(c.read_until<records::Message::Hello>());
  service_log().clear();
  const std::string line(4000, 'x');
  // Far more than the socket buffers and the 512 queued messages hold.
  for (int i = 0; i < 3000 && !service_log().contains("a window went"); ++i) {
    svc.hub.write(line + "\n");
    // Session writes are bounded by the manual clock, so a write blocked on the full socket can
    // time out only if the test moves time. This happens after every 256 lines.
    if (i % 256 == 255) svc.clock.advance(10s);
  }
  // The last blocked write may have begun its wait after the loop's final advance, so the clock is
  // moved again on every poll.
  ASSERT_TRUE(eventually([&] {
    svc.clock.advance(10s);
    return service_log().contains("a window went");
  }));
  RawClient other(svc.path);
  other.hello();
  EXPECT_TRUE(other.read_until<records::Message::Hello>());
}

// The second service gets its own state folder but the first one's socket path, so the path is
// what they collide on. It must fail with the listening error and leave the live socket file
// alone.
TEST(Listener, ASecondServiceOnTheSameSocketFailsAndALiveSocketStays) {
  LiveService first("first");
  boost::asio::io_context io;
  core::CancelToken stop;
  auto r = run_sync(io, service::serve_pipe({first.path, first.dir / "state2", false}, first.system, stop,
                                            first.clock, first.seam.seam(), first.hub));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "listening at " + first.path + " (is a service running already?)");
  // Connecting by path, and not over an older connection, is what shows that the failed start did
  // not remove or replace the file.
  RawClient c(first.path);
  c.hello();
  EXPECT_TRUE(c.read_until<records::Message::Hello>());
}

// Closing a listener leaves its file on disk, as after a crash. The next listener must take the
// path over instead of reporting that it is in use.
TEST(Listener, AStaleSocketFileIsReplaced) {
  auto dir = fresh_dir("stale");
  auto path = (dir / "s.sock").native();
  {
    boost::asio::io_context io;
    auto a = ipc::listen_first_instance(io.get_executor(), path);
    ASSERT_TRUE(a);
  }  // closed, file left behind
  ASSERT_TRUE(std::filesystem::exists(path));
  boost::asio::io_context io;
  EXPECT_TRUE(ipc::listen_first_instance(io.get_executor(), path));
  std::filesystem::remove_all(dir);
}

// The fake host ignores the request to stop, so the hold never ends by itself and the service has
// to give up on it after its limit, still report success and remove its socket file.
TEST(Listener, StopEndsRunsAndWaitsAtMostFifteenSeconds) {
  LiveService svc("stop");
  svc.system->ignore_stop = true;
  RawClient c(svc.path);
  c.hello();
  ASSERT_TRUE(c.read_until<records::Message::Hello>());
  c.send_request(records::Request{records::Request::Hold{}});
  ASSERT_TRUE(c.read_until<records::Message::Started>());
  auto start = svc.clock.now();
  svc.stop();
  ASSERT_TRUE(svc.result && *svc.result);
  auto waited = svc.clock.now() - start;
  // The lower bound shows that the run was given its full time; a service that abandoned it at
  // once would fail here.
  EXPECT_GE(waited, 15s);
  // The test moves the clock to every sleeper's deadline (the periodic
  // task's too, until it has seen the stop), so only a loose upper bound.
  EXPECT_LT(waited, 30s);
  EXPECT_FALSE(std::filesystem::exists(svc.path));
}

// The fake offers a hold to restore in both rounds, so the managed flag alone decides whether the
// greeting lists a restored run.
TEST(Listener, OnlyAManagedStartRestoresTheKillSwitch) {
  for (bool managed : {false, true}) {
    LiveService svc(managed ? "managed" : "by-hand", {}, managed, [](FakeServiceSystem& s) { s.restore_holds = true; });
    RawClient c(svc.path);
    c.hello();
    auto h = c.read_until<records::Message::Hello>();
    ASSERT_TRUE(h);
    if (!managed) {
      EXPECT_TRUE(h->status.runs.empty());
      continue;
    }
    ASSERT_EQ(h->status.runs.size(), 1u);
    EXPECT_EQ(h->status.runs[0].hold, records::HoldCause{records::HoldCause::Restored{}});
  }
}

// Windows of another user are admitted on two lookups, administrator and local session, with an
// empty session answer standing for a host without logind. An administrator is served whatever the
// session lookup says; everyone else needs a local session.
TEST(Access, OnlyRootAdministratorsAndLocalSessionsAreServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  constexpr uid_t kUser = 65534;
  struct Case {
    const char* name;
    bool administrator;
    std::optional<bool> session;  // none: no logind
    Greeting want;
    const char* why;
  };
  std::vector<Case> cases{
      {"local session", false, true, Greeting::served, nullptr},
      {"administrator", true, false, Greeting::served, nullptr},
      {"administrator without logind", true, std::nullopt, Greeting::served, nullptr},
      {"remote or no session", false, false, Greeting::refused, "not an administrator and no local session"},
      {"no logind", false, std::nullopt, Greeting::refused,
       "not an administrator, and without logind no local session can be told"},
  };
  for (const auto& c : cases) {
    service::ListenerOptions options;
    // The lookup runs on a service thread while the test reads the list, hence the mutex. Both are
    // declared before the service so that they outlive it, as the lookup refers to them.
    std::vector<uid_t> asked;
    std::mutex mu;
    options.access = service::AccessLookup{
        [&, c](uid_t u) {
          std::lock_guard lock(mu);
          asked.push_back(u);
          return u == kUser && c.administrator;
        },
        [c](uid_t u) -> std::optional<bool> { return c.session ? std::optional<bool>(u == kUser && *c.session) : std::nullopt; }};
    LiveService guarded("access-guarded", options);
    EXPECT_EQ(greet_as(kUser, kUser, guarded.path), c.want) << c.name;
    if (c.why) {
      EXPECT_TRUE(eventually([&] {
        return service_log().contains(std::string("refused a window of uid 65534: ") + c.why);
      })) << c.name;
    }
    // Root needs no lookup.
    RawClient root(guarded.path);
    root.hello();
    EXPECT_TRUE(root.read_until<records::Message::Hello>()) << c.name;
    std::lock_guard lock(mu);
    // Exactly one entry, for the other user: the lookup ran once for that window and not at all
    // for root's.
    EXPECT_EQ(asked, std::vector<uid_t>{kUser}) << c.name;
  }
}

// Four threads race for one path with a dead socket file on it, over 40 rounds because a lost race
// shows only now and then. One starter must win, and the file left on the path must be the
// winner's.
TEST(Listener, OfServicesStartingTogetherExactlyOneGetsTheSocket) {
  auto dir = fresh_dir("together");
  auto path = (dir / "s.sock").native();
  constexpr int kServices = 4;
  for (int round = 0; round < 40; ++round) {
    {
      // A stale socket file: every starter probes it, finds it dead and
      // would remove it.
      boost::asio::io_context io;
      auto stale = ipc::listen_first_instance(io.get_executor(), path);
      ASSERT_TRUE(stale);
    }
    // The barrier holds every thread until all four are running, so that their probes of the stale
    // file overlap as much as possible.
    std::barrier start(kServices);
    std::vector<boost::asio::io_context> ios(kServices);
    // Each thread writes only its own slot, so no lock is needed, and the slots are read after the
    // joins. Being declared after the contexts, the acceptors are destroyed before the contexts
    // they belong to.
    std::vector<std::optional<ipc::FirstInstance>> got(kServices);
    std::vector<std::thread> threads;
    for (int i = 0; i < kServices; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        if (auto r = ipc::listen_first_instance(ios[i].get_executor(), path)) got[i].emplace(std::move(*r));
      });
    for (auto& t : threads) t.join();
    int winners = 0;
    for (auto& g : got) winners += g.has_value();
    ASSERT_EQ(winners, 1) << "round " << round;
    // And the path leads to the winner.
    RawClient c(path);
    ASSERT_TRUE(c.connected()) << "round " << round;
    for (auto& g : got)
      if (g) {
        boost::system::error_code ec;
        // The client's connect has already succeeded, so its connection must be waiting on the
        // winner's acceptor. In non-blocking mode a connection that went elsewhere gives an error
        // at once, where a blocking accept would hang the test.
        g->acceptor.non_blocking(true, ec);
        auto s = g->acceptor.accept(ec);
        EXPECT_FALSE(ec) << "round " << round << ": " << ec.message();
      }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qel::test
