/*
 * Drives the client end of the link with scripted services: a script plays one connection from its
 * first request, and its return closes that connection. LinkBench holds the script's service, a
 * clock moved by hand and the link under test, so a test runs a client coroutine to its end and
 * then compares the result with what the service received. Deadlines are measured on that clock,
 * which lets the timeout tests expect exact durations. The last test adds a control-plane server,
 * to show that route counts pushed over the link make a separate client reconnect.
 */
#include "qel-platform/coro_warnings.hpp"
// The window's side of the service socket against a fake service: the
// greeting, replies matched by order, what the service sends by itself,
// and every way the connection ends.

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "control_plane/test_control_plane.hpp"
#include "link_support.hpp"
#include "qel-control/control_plane.hpp"
#include "qel-gui/link/errors.hpp"
#include "qel-gui/link/requests.hpp"

namespace qel::gui {
namespace {

namespace asio = boost::asio;
using records::Message;
using records::Request;
using testing::LinkBench;
using Script = qel::test::FakeService::Script;

// What a connect attempt came to, flattened for comparison. The code is empty on success, and also
// when the error carries no service error, so the text is compared as well.
struct Outcome {
  std::optional<ServiceCode> code;
  std::string text;
};

// Success becomes "connected " plus the version the service greeted with. A failure keeps the
// service code found in the error, if there is one, and the whole displayed chain.
Outcome outcome_of(const Result<std::shared_ptr<IpcClient>>& r) {
  if (r) return {std::nullopt, "connected " + (*r)->version()};
  const auto* se = find_service_error(r.error());
  return {se ? std::optional(se->code) : std::nullopt, r.error().display()};
}

// Builds the error a service sends in a refusal. The chain runs from the outermost context inwards
// and is displayed joined by ": ", so {"outer", "inner"} reads "outer: inner"; the root decides
// the code, not the text.
records::WireError refusal(records::ErrorRoot::Body root, std::vector<std::string> chain) {
  return records::WireError{std::move(chain), records::ErrorRoot{std::move(root)}, std::nullopt};
}

// Runs one connect per case against a fresh service. Versions may differ freely, as 0.1.80 and
// "dev" show; it is the protocol number that has to match.
TEST(IpcClient, Greeting) {
  struct Case {
    std::string what;
    Script script;
    std::optional<ServiceCode> code;
    // Used as a runtime format string, so a literal brace in an expected text would have to be
    // doubled. Texts without a placeholder pass through unchanged.
    std::string text;  // {} is the endpoint
  };
  const std::vector<Case> cases = {
      {"this version",
       [](auto& c) {
         c.greet("0.1.84");
         // Keeps the script from returning, since its return would close the connection while the
         // client is still taking the greeting in.
         c.wait_closed();
       },
       std::nullopt, "connected 0.1.84"},
      {"an older version",
       [](auto& c) {
         c.greet("0.1.80");
         c.wait_closed();
       },
       std::nullopt, "connected 0.1.80"},
      {"a development build",
       [](auto& c) {
         c.greet("dev");
         c.wait_closed();
       },
       std::nullopt, "connected dev"},
      {"another protocol", [](auto& c) { c.greet("0.2.0", 2); }, ServiceCode::Mismatch,
       "the service 0.2.0 speaks protocol 2, this program 1"},
      {"refused busy",
       [](auto& c) {
         c.read_request();
         c.send(Message{Message::Refused{refusal(records::ErrorRoot::Service{ServiceCode::Busy}, {"outer", "inner"})}});
       },
       ServiceCode::Busy, "outer: inner"},
      {"refused otherwise",
       [](auto& c) {
         c.read_request();
         // A root that is no service error still gets a code: a refused greeting counts as Denied,
         // while the text stays the chain's own.
         c.send(Message{Message::Refused{refusal(records::ErrorRoot::Other{}, {"not you"})}});
       },
       ServiceCode::Denied, "not you"},
      {"closed at once", [](auto& c) { c.read_request(); }, ServiceCode::Unavailable,
       "the service at {} does not answer: the service closed the connection"},
      {"answered with done",
       [](auto& c) {
         c.read_request();
         // A well-formed message that is neither a greeting nor a refusal ends the attempt with
         // the same text as a plain close.
         c.send(Message{Message::Done{}});
       },
       ServiceCode::Unavailable, "the service at {} does not answer: the service closed the connection"},
      {"closed mid-frame",
       [](auto& c) {
         c.read_request();
         // The prefix announces 10 bytes (00 00 00 0a) but only the 4 bytes of {"ty follow before
         // the close, so the client meets the end inside a frame. The explicit length 8 is needed
         // because the literal begins with NUL bytes.
         c.send_raw(std::string("\0\0\0\x0a{\"ty", 8));
       },
       ServiceCode::Unavailable, "the service at {} does not answer: early eof"},
      {"frame over the limit",
       [](auto& c) {
         c.read_request();
         // Only a length prefix: 0x00080001 is 524289, one more than the limit of 524288. No body
         // follows and the service keeps the connection open, so the client has to refuse on the
         // prefix alone instead of waiting for the bytes.
         c.send_raw(std::string("\0\x08\0\x01", 4));
         c.wait_closed();
       },
       ServiceCode::Unavailable, "the service at {} does not answer: a frame of 524289 bytes is larger than 524288"},
      {"not JSON",
       [](auto& c) {
         c.read_request();
         c.send_raw(qel::test::frame_of("hello"));
       },
       ServiceCode::Unavailable, "the service at {} does not answer: expected ident at line 1 column 1"},
      {"unknown tag",
       [](auto& c) {
         c.read_request();
         // Valid JSON with an unknown tag. The error's column 17 is the closing quote of
         // "welcome": the brace is column 1, "type" takes 2 to 7, the colon 8 and the value 9 to
         // 17.
         c.send_raw(qel::test::frame_of(R"({"type":"welcome"})"));
       },
       ServiceCode::Unavailable,
       "the service at {} does not answer: unknown variant `welcome`, expected one of `hello`, `done`, `started`, "
       "`refused`, `logs`, `status`, `snapshot`, `phase`, `ended`, `traffic`, `session`, `log` at line 1 column 17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LinkBench bench(c.script);
    auto got = outcome_of(bench.run(bench.link.connect_service()));
    EXPECT_EQ(got.code, c.code);
    EXPECT_EQ(got.text, fmt::format(fmt::runtime(c.text), bench.service.path()));
    auto requests = bench.service.requests();
    ASSERT_FALSE(requests.empty());
    // Whatever the service answers, the client speaks first, with its protocol number 1 and its
    // own version.
    EXPECT_TRUE(requests.front() == (Request{Request::Hello{1, "0.1.84"}}));
  }
}

// The status carried by the greeting is readable from the link once the connect returns, with no
// separate status request. Before that the snapshot is empty rather than a default status.
TEST(IpcClient, HelloStatusIsPublished) {
  records::Status status{"0.1.84", {}, true, true};
  LinkBench bench([&](auto& c) {
    c.greet("0.1.84", 1, status);
    c.wait_closed();
  });
  EXPECT_FALSE(bench.link.borrow_run_snapshot().has_value());
  ASSERT_TRUE(bench.run(bench.link.connect_service()).has_value());
  EXPECT_TRUE(bench.link.borrow_run_snapshot() == status);
}

// Built without LinkBench because nothing may listen at the path. The clock is never moved, so the
// failure has to come from the connect itself and not from a deadline.
TEST(IpcClient, NoServiceIsUnavailable) {
  boost::asio::io_context io;
  core::ManualClock clock;
  ClientShared link("/nonexistent/qel/service.sock", nullptr, clock);
  auto got = outcome_of(qel::test::run_sync(io, link.connect_service()));
  EXPECT_EQ(got.code, ServiceCode::Unavailable);
  EXPECT_EQ(got.text, "the service at /nonexistent/qel/service.sock does not answer: No such file or directory");
}

TEST(IpcClient, SilentServiceTimesOutAfterFourSeconds) {
  LinkBench bench([](auto& c) {
    c.read_request();
    c.wait_closed();
  });
  const auto start = bench.clock.now();
  // The condition holds the clock back until the greeting request has arrived. The time that then
  // passes is spent waiting for the answer, not reaching the service.
  auto got = outcome_of(testing::drive(bench.io, bench.clock, bench.link.connect_service(),
                                       [&] { return bench.service.requests().size() == 1; }));
  EXPECT_EQ(got.code, ServiceCode::Unavailable);
  EXPECT_EQ(got.text, fmt::format("the service at {} does not answer: timed out", bench.service.path()));
  EXPECT_EQ(bench.clock.now() - start, kConnectLimit);
}

// Answers each request with the reply of its kind.
std::optional<Message> answer(const Request& r) {
  if (std::holds_alternative<Request::Status>(r.body))
    return Message{Message::Status{records::Status{"s", {}, false, false}}};
  if (std::holds_alternative<Request::Logs>(r.body)) return Message{Message::Logs{{"one", "two"}}};
  // Every other kind, Disconnect among them, is acknowledged with a plain Done.
  return Message{Message::Done{}};
}

TEST(IpcClient, RepliesGoToTheirRequestsInOrder) {
  LinkBench bench([](auto& c) {
    c.greet();
    c.serve(answer);
  });
  auto client = bench.run(bench.link.connect_service());
  ASSERT_TRUE(client.has_value());
  using namespace boost::asio::experimental::awaitable_operators;
  // The client is taken by value so that the coroutine's frame owns a reference for as long as it
  // runs.
  auto both = [](std::shared_ptr<IpcClient> cl) -> asio::awaitable<std::pair<Result<records::Status>, std::string>> {
    auto status = request_status(cl);
    auto logs = cl->request(Request{Request::Logs{}});
    // An awaitable does not start when it is created, so both requests begin here and wait
    // together on one connection. Replies carry no request number: were they swapped, the status
    // request would get Logs and fail as an unexpected kind.
    auto [s, l] = co_await (std::move(status) && std::move(logs));
    std::string lines = l ? std::string(std::get_if<Message::Logs>(&l->body) ? "logs" : "other") : l.error().display();
    co_return std::pair{std::move(s), lines};
  };
  auto [status, logs] = bench.run(both(*client));
  ASSERT_TRUE(status.has_value()) << status.error().display();
  EXPECT_EQ(status->version, "s");
  EXPECT_EQ(logs, "logs");
  EXPECT_EQ(bench.link.borrow_run_snapshot()->version, "s");  // the reply is the latest status

  auto text = bench.run(service_log_text(bench.link));
  EXPECT_EQ(text, "one\ntwo");
  auto done = bench.run(request_disconnect(*client, std::nullopt, true));
  EXPECT_TRUE(done.has_value());
  EXPECT_TRUE(bench.service.requests().back() == (Request{Request::Disconnect{std::nullopt, true}}));
  // The log text and the disconnect went over the connection the first connect made.
  EXPECT_EQ(bench.service.connections(), 1u);
}

TEST(IpcClient, PushesUpdateTheWatchesWhileARequestWaits) {
  std::vector<std::string> lines;
  LinkBench bench([](auto& c) {
    c.greet();
    // All six pushes leave before the reply to the request that triggered them. Frames are read in
    // order, so once the reply is back the pushes have been handled and the test can check them
    // without polling.
    c.serve([&c](const Request& r) {
      records::RunInfo run;
      run.id = 9;
      c.send(Message{Message::Snapshot{records::Status{"snap", {run}, true, false}}});
      c.send(Message{Message::Phase{9, records::WirePhase{records::PhaseState::Connecting, {}, {}, {}}}});
      c.send(Message{Message::Traffic{records::Traffic{10, 20, 0, 3}}});
      c.send(Message{Message::Session{"new-token"}});
      c.send(Message{Message::Log{"service line"}});
      c.send(Message{Message::Ended{8, std::nullopt}});
      return answer(r);
    });
  });
  // A second link to the same service, made by hand to pass in a callback that collects the
  // service's log lines.
  ClientShared link(bench.service.path(), [&](const std::string& l) { lines.push_back(l); }, bench.clock);
  auto client = bench.run(link.connect_service());
  ASSERT_TRUE(client.has_value());
  // Subscribed before the snapshot that first names run 9 arrives, so a watch may be taken for a
  // run not yet reported and still receives its later phase.
  auto phase_rx = (*client)->runs().subscribe(9).phase;
  auto reply = bench.run((*client)->request(Request{Request::Logs{}}));
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(std::holds_alternative<Message::Logs>(reply->body));
  EXPECT_EQ(phase_rx.get().state, records::PhaseState::Connecting);
  // The two types order their fields differently: the route count is fourth in the pushed record
  // and third in the counters, so 10, 20, 0, 3 becomes 10, 20, 3, 0.
  EXPECT_EQ(link.watches()->traffic.get(), (TrafficCounters{10, 20, 3, 0}));
  EXPECT_EQ(link.watches()->session.get(), std::optional<std::string>("new-token"));
  EXPECT_EQ(lines, std::vector<std::string>{"service line"});
  EXPECT_EQ(link.borrow_run_snapshot()->version, "snap");
  // The subscription comes after run 8 has ended and still finds its end, so ends are kept for
  // late subscribers. An end without an error counts as clean.
  EXPECT_TRUE(std::holds_alternative<RunEndedClean>((*client)->runs().subscribe(8).end.get()));
  // Run 9 is live and not ended: the window has a run to follow.
  EXPECT_TRUE(link.connection_state_snapshot().has_value());
}

// A refusal in answer to an ordinary request reaches the caller as an error with both its code and
// its chain, just as one during the greeting does.
TEST(IpcClient, ARefusalComesBackAsItsError) {
  LinkBench bench([](auto& c) {
    c.greet();
    c.serve([](const Request&) {
      return Message{
          Message::Refused{refusal(records::ErrorRoot::Service{ServiceCode::Busy}, {"connecting", "busy now"})}};
    });
  });
  auto client = bench.run(bench.link.connect_service());
  ASSERT_TRUE(client.has_value());
  auto status = bench.run(request_status(*client));
  ASSERT_FALSE(status.has_value());
  const auto* se = find_service_error(status.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->code, ServiceCode::Busy);
  EXPECT_EQ(status.error().display(), "connecting: busy now");
}

TEST(IpcClient, AnUnexpectedReplyKindIsNamed) {
  LinkBench bench([](auto& c) {
    c.greet();
    c.serve([](const Request&) { return Message{Message::Done{}}; });
  });
  auto client = bench.run(bench.link.connect_service());
  ASSERT_TRUE(client.has_value());
  auto status = bench.run(request_status(*client));
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().display(), "the service answered unexpectedly: Done");
  // The log text has no error result: a failure is folded into the returned string, for display in
  // place of the log.
  auto text = bench.run(service_log_text(bench.link));
  EXPECT_EQ(text, "the service's log could not be read: the service answered unexpectedly: Done");
}

// Both the code and the exact wording must match, so a refusal or an unexpected reply kind does
// not pass for a lost connection.
bool is_lost(const Result<Message>& r) {
  if (r) return false;
  const auto* se = find_service_error(r.error());
  return se && se->code == ServiceCode::Lost && r.error().display() == "the connection to the service ended";
}

TEST(IpcClient, EndsOfTheConnection) {
  struct Case {
    std::string what;
    Script script;
    Request request;
    std::string logged;  // the warning or debug line, if any
    // Set where the connection ends before the test asks anything. The test then waits for the end
    // first; otherwise the stray Done could arrive while the request waits and be taken for its
    // reply.
    bool ends_by_itself = false;
  };
  const std::vector<Case> cases = {
      {"closed while waiting", [](auto& c) { c.greet(); c.read_request(); }, Request{Request::Status{}}, ""},
      {"stray reply",
       [](auto& c) {
         c.greet();
         c.send(Message{Message::Done{}});
         c.wait_closed();
       },
       Request{Request::Status{}}, "the service replied to nothing asked", true},
      {"unreadable frame",
       [](auto& c) {
         c.greet();
         c.read_request();
         // The frame itself is complete, but its JSON breaks off after "[1", so it is the parsing
         // that fails and not the reading.
         c.send_raw(qel::test::frame_of("[1"));
         c.wait_closed();
       },
       Request{Request::Status{}}, "the service sent what cannot be read"},
      {"frame over the limit",
       [](auto& c) {
         c.greet();
         c.read_request();
         c.send_raw(std::string("\0\x08\0\x01", 4));
         c.wait_closed();
       },
       Request{Request::Status{}}, "the service sent what cannot be read"},
      {"request over the limit",
       [](auto& c) {
         c.greet();
         c.serve(answer);
       },
       Request{Request::Session{std::string(70'000, 't')}}, "writing to the service failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The log is shared by the cases, and two of them expect the same line; an entry left from the
    // one before would satisfy the check.
    testing::link_log().clear();
    LinkBench bench(c.script);
    auto client = bench.run(bench.link.connect_service());
    ASSERT_TRUE(client.has_value());
    if (c.ends_by_itself) {
      EXPECT_TRUE(qel::test::run_until(bench.io, [&] { return (*client)->token().is_cancelled(); }));
    }
    auto reply = bench.run((*client)->request(c.request));
    EXPECT_TRUE(is_lost(reply)) << (reply ? "a reply" : reply.error().display());
    // The waiting caller may be answered before the token is cancelled, so the loop runs on until
    // it is.
    EXPECT_TRUE(qel::test::run_until(bench.io, [&] { return (*client)->token().is_cancelled(); }));
    if (!c.logged.empty()) {
      EXPECT_TRUE(testing::link_log().contains(c.logged));
    }
    for (const auto& r : bench.service.requests()) {
      EXPECT_FALSE(std::holds_alternative<Request::Session>(r.body));  // never sent over the limit
    }
  }
}

TEST(IpcClient, TwoWaitingRequestsBothSeeTheClose) {
  std::atomic<int> read{0};
  LinkBench bench([&](auto& c) {
    c.greet();
    c.read_request();
    // The script returns, and so closes, only after both requests have been received; neither can
    // fail for having come too late.
    c.read_request();
    read = 2;
  });
  auto client = bench.run(bench.link.connect_service());
  ASSERT_TRUE(client.has_value());
  using namespace boost::asio::experimental::awaitable_operators;
  auto both = [](std::shared_ptr<IpcClient> cl) -> asio::awaitable<std::pair<Result<Message>, Result<Message>>> {
    auto a = cl->request(Request{Request::Status{}});
    auto b = cl->request(Request{Request::Logs{}});
    auto [x, y] = co_await (std::move(a) && std::move(b));
    co_return std::pair{std::move(x), std::move(y)};
  };
  auto [a, b] = bench.run(both(*client));
  EXPECT_TRUE(is_lost(a));
  EXPECT_TRUE(is_lost(b));
}

TEST(IpcClient, NoReplyInTwentySecondsEndsTheConnectionForAll) {
  LinkBench bench([](auto& c) {
    c.greet();
    // Reads on without answering until the client closes the connection, which makes read_request
    // return false.
    while (c.read_request()) {
    }
  });
  auto client = bench.run(bench.link.connect_service());
  ASSERT_TRUE(client.has_value());
  const auto start = bench.clock.now();
  // Two requests received means the greeting and the status request, so the clock starts moving
  // only once the status request is with the service.
  auto reply = testing::drive(bench.io, bench.clock, (*client)->request(Request{Request::Status{}}),
                              [&] { return bench.service.requests().size() == 2; });
  EXPECT_TRUE(is_lost(reply));
  EXPECT_EQ(bench.clock.now() - start, kReplyDeadline);
  EXPECT_TRUE((*client)->token().is_cancelled());
  // The next user greets a new connection.
  auto again = bench.run(bench.link.connect_service());
  ASSERT_TRUE(again.has_value());
  // The old client is still held by this test, so its address cannot be reused and differing
  // pointers prove a new object.
  EXPECT_NE(again->get(), client->get());
  EXPECT_EQ(bench.service.connections(), 2u);
}

TEST(IpcClient, ConcurrentConnectsShareOneConnection) {
  LinkBench bench([](auto& c) {
    c.greet();
    c.wait_closed();
  });
  using namespace boost::asio::experimental::awaitable_operators;
  // The link is passed as a copy, yet it serves the same connection: copies of ClientShared share
  // their state.
  auto both = [](ClientShared link) -> asio::awaitable<bool> {
    auto a = link.connect_service();
    auto b = link.connect_service();
    // The second connect starts while the first is still under way, so it has to join that attempt
    // instead of opening a connection of its own.
    auto [x, y] = co_await (std::move(a) && std::move(b));
    co_return x && y && x->get() == y->get();
  };
  EXPECT_TRUE(bench.run(both(bench.link)));
  EXPECT_EQ(bench.service.connections(), 1u);
}

TEST(IpcClient, AwaitServiceRetriesOnlyWhileUnavailable) {
  {
    // Returns without reading, so each attempt finds the connection closed and counts as
    // Unavailable, the one code that is retried.
    LinkBench closing([](auto&) {});
    const auto start = closing.clock.now();
    // Time moves only in the pause between attempts: an attempt's own
    // deadlines are sleepers too while the service's close is on its way.
    auto in_pause = [&] {
      return closing.clock.sleepers() == 1 && *closing.clock.next_deadline() - closing.clock.now() == kAwaitPause;
    };
    auto got = outcome_of(testing::drive(closing.io, closing.clock, closing.link.await_service(std::chrono::seconds(5)),
                                         in_pause));
    EXPECT_EQ(got.code, ServiceCode::Unavailable);
    EXPECT_EQ(closing.clock.now() - start, std::chrono::seconds(5));
    EXPECT_EQ(closing.service.connections(), 11u);  // at 0, 0.5, ... 5 s
  }
  LinkBench refusing([](auto& c) {
    c.read_request();
    c.send(Message{Message::Refused{refusal(records::ErrorRoot::Service{ServiceCode::Denied}, {"no"})}});
  });
  // Runs without moving the clock: Denied has to end the wait at once, since a pause before
  // another attempt would never elapse.
  auto got = outcome_of(refusing.run(refusing.link.await_service(std::chrono::seconds(5))));
  EXPECT_EQ(got.code, ServiceCode::Denied);
  EXPECT_EQ(refusing.service.connections(), 1u);
}

// The window's control-plane client keeps its connections until the service
// reports other routes; then the next request goes out on a new one.
TEST(IpcClient, ARouteChangeTheServiceReportsRenewsTheControlPlaneConnection) {
  auto started = testcp::TestControlPlane::start();
  ASSERT_TRUE(started);
  auto& server = **started;
  // The process id keeps test processes that run at the same time out of each other's folder.
  const auto folder = std::filesystem::temp_directory_path() / ("qel-route-renewal-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder / "program");
  auto identity = core::Identity::generate();
  ASSERT_TRUE(identity);
  auto cp = control::ControlPlane::open(server.address(), std::move(*identity), folder,
                                        control::ControlOptions{.program_dir = folder / "program"});
  ASSERT_TRUE(cp) << cp.error().display();
  auto me = [&] {
    auto got = qel::test::run_sync((*cp)->get_me());
    EXPECT_TRUE(got) << got.error().display();
  };
  me();
  me();
  // The baseline: two requests share one kept connection, so a later rise in the count comes from
  // the route reports.
  EXPECT_EQ(server.connections(), 1u);

  // Each request is answered after one traffic push: routes 3, 3 again, then 5.
  std::atomic<std::uint64_t> routes{3};
  LinkBench bench([&](auto& c) {
    c.greet();
    c.serve([&](const Request& r) {
      // Sent ahead of the reply, so when ask() returns the client has already handled the new
      // route count.
      c.send(Message{Message::Traffic{records::Traffic{1, 2, 0, routes.load()}}});
      return answer(r);
    });
  });
  // The link is never handed to the control-plane client, so a route change reaches that client
  // through state the two share within the process.
  auto link = bench.run(bench.link.connect_service());
  ASSERT_TRUE(link.has_value());
  auto ask = [&] { ASSERT_TRUE(bench.run((*link)->request(Request{Request::Status{}})).has_value()); };

  ask();  // 0 routes before, 3 now: the tunnel came up
  me();
  EXPECT_EQ(server.connections(), 2u);
  ask();  // still 3: the connection stays
  me();
  EXPECT_EQ(server.connections(), 2u);
  routes = 5;
  ask();
  me();
  // From 3 to 5 is a change like that from 0 to 3. What counts is that the number differs from the
  // last one reported, not its size.
  EXPECT_EQ(server.connections(), 3u);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace qel::gui
