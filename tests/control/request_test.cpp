/*
 * Runs the client's requests against a scripted control plane on loopback. Each test scripts the
 * server's replies, opens a client on its own folder, runs one call to its end and checks the
 * result, the requests the server recorded and the events in the captured log. Together they cover
 * the walk through several addresses, the time and size limits, the split between network errors
 * and refusals, and the rotation of the session token. Replies have to be scripted before the call
 * that should meet them.
 */
#include "qel-platform/coro_warnings.hpp"

#include "qel-control/request.hpp"

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "control_fixture.hpp"
#include "control_plane/test_control_plane.hpp"
#include "qel-control/sealed_file.hpp"
#include "qel-observe/log_capture.hpp"
#include "run_sync.hpp"

namespace qel::control {
namespace {

using testcp::Reply;
using testcp::TestControlPlane;

std::unique_ptr<TestControlPlane> server(bool tls = false) {
  auto s = TestControlPlane::start(TestControlPlane::Options{.tls = tls});
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

// Nothing listens on the port, so a connection fails at once and the tests need not wait for a
// time limit.
std::string refused_address() { return fmt::format("http://127.0.0.1:{}", TestControlPlane::unused_port()); }

// Gives null when the chain holds no control error. The pointer leads into the error, so the error
// must outlive it.
const records::ControlError* control_of(const Error& e) { return e.find<records::ControlError>(); }

// Each outcome becomes a string, so a failed comparison shows what came instead of a network
// error. The text is returned as a copy and may outlive the error.
std::string network_text(const Error& e) {
  const auto* c = control_of(e);
  if (c == nullptr) return "(not a control error: " + e.display() + ")";
  const auto* n = std::get_if<records::ControlError::Network>(&c->value);
  return n ? n->text : "(refused)";
}

std::size_t count(const observe::CaptureDispatcher& log, std::string_view message) {
  std::size_t n = 0;
  // The comparison adds 0 or 1. It takes the whole message, not a part of it.
  for (const auto& e : log.events()) n += e.message == message;
  return n;
}

class ControlRequest : public testing::Test {
 protected:
  // The log is declared before the scope that refers to it. Members are destroyed in reverse, so
  // capturing ends before the log goes away.
  observe::CaptureDispatcher log_;
  observe::ScopedDispatcher scope_{log_};
  test::Folder folder_;
};

// Three addresses give two warnings, because the last failure is returned as the result. With a
// single address there is no next one and so no warning.
TEST_F(ControlRequest, AllAddressesRefusedEndsWithTheLastAndWarnsForTheOthers) {
  auto cp = test::open_control(refused_address() + "," + refused_address() + "," + refused_address(), folder_.path());
  auto got = qel::test::run_sync(cp->get_me());
  ASSERT_FALSE(got);
  EXPECT_EQ(network_text(got.error()), "error sending request");
  EXPECT_EQ(got.error().display(), "the service cannot be reached: error sending request");
  EXPECT_EQ(count(log_, "control plane address unreachable; trying the next"), 2u);
  // No address answered, so the index stays where it was.
  EXPECT_EQ(cp->address_in_use(), 0u);

  auto one = test::open_control(refused_address(), folder_.path());
  // The log is shared by both clients. Without this the two warnings from above would be counted
  // again.
  log_.clear();
  EXPECT_FALSE(qel::test::run_sync(one->get_me()));
  EXPECT_EQ(count(log_, "control plane address unreachable; trying the next"), 0u);
}

TEST_F(ControlRequest, FallbackMovesTheAddressInUseToTheOneThatAnswered) {
  auto live = server();
  // Spaces separate addresses as well as commas. The live server is number 1, between two that
  // refuse.
  auto cp = test::open_control(refused_address() + " " + live->address() + " " + refused_address(), folder_.path());
  cp->set_address_in_use(2);  // tries 2, then 0, then 1
  auto me = qel::test::run_sync(cp->get_me());
  ASSERT_TRUE(me) << me.error().display();
  EXPECT_EQ(me->user.id, "u-1");
  EXPECT_EQ(count(log_, "control plane address unreachable; trying the next"), 2u);
  // Besides the warning for each failed address, one message tells that an address other than the
  // first is now in use.
  ASSERT_EQ(count(log_, "the first control plane address is unreachable; using another"), 1u);
  EXPECT_EQ(cp->address_in_use(), 1u);

  // The second call must start at address 1 and log nothing. A warning here would mean that the
  // walk began again at a dead address.
  log_.clear();
  ASSERT_TRUE(qel::test::run_sync(cp->get_me()));
  EXPECT_TRUE(log_.events().empty());
  EXPECT_EQ(live->requests().size(), 2u);
}

// Only an address that cannot be reached leads on to the next. This one takes the request and
// stays silent, and by then it may have acted on it, so the call ends instead of being sent twice.
TEST_F(ControlRequest, ABlackHoleEndsAtTheTimeLimitWithoutTryingTheNext) {
  auto hole = server();
  hole->script_all(Reply{.mode = Reply::Mode::BlackHole});
  auto live = server();
  core::ManualClock clock;
  auto cp = test::open_control(hole->address() + "," + live->address(), folder_.path(), ControlOptions{.clock = &clock});

  // The test keeps its own io_context because it has to stop in the middle of the call and move
  // the clock. Running the call straight to its end would leave no such moment.
  boost::asio::io_context io;
  std::optional<Result<records::Me>> got;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { got = co_await cp->get_me(); },
                        boost::asio::detached);
  // The clock moves only after the server has the request, so the time limit is what ends the
  // call, not a failure to connect.
  ASSERT_TRUE(qel::test::run_until(io, [&] { return hole->requests().size() == 1; }));
  clock.advance(kControlTimeLimit - std::chrono::milliseconds(1));
  // Lets whatever is ready run, so a limit that fires one millisecond early would show in the next
  // line.
  qel::test::run_ready(io);
  EXPECT_FALSE(got.has_value());
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(qel::test::run_until(io, [&] { return got.has_value(); }));
  ASSERT_FALSE(*got);
  EXPECT_EQ(network_text(got->error()), "error sending request");
  EXPECT_TRUE(live->requests().empty());
}

// An error status whose body is not the service's own error record counts as a network error named
// by its status, and so does a redirect. A 200 that is not exactly one JSON record is an
// unexpected answer.
TEST_F(ControlRequest, AnswersThatAreNotTheRecordFailAsNetworkErrors) {
  auto s = server();
  auto numbered = test::open_control(s->address(), folder_.path());
  // Both clients talk to the same server and differ only in how they word a status: the number
  // alone, or the number with its reason.
  auto reasoned = test::open_control(s->address(), folder_.path(),
                                     ControlOptions{.status_text = StatusText::NumberAndReason});
  struct Case {
    std::string name;
    Reply reply;
    std::string text_prefix;
    StatusText form = StatusText::Number;
  };
  const Reply html{.status = 503, .headers = {{"content-type", "text/html"}}, .body = "<html>down</html>"};
  const std::vector<Case> cases = {
      {"503 with HTML", html, "HTTP 503"},
      {"error without a body", Reply{.status = 404}, "HTTP 404"},
      {"a status without a standard phrase", Reply{.status = 599}, "HTTP 599"},
      {"503 with HTML, with the reason", html, "HTTP 503 Service Unavailable", StatusText::NumberAndReason},
      {"error without a body, with the reason", Reply{.status = 404}, "HTTP 404 Not Found", StatusText::NumberAndReason},
      {"a status without a standard phrase, with the reason", Reply{.status = 599}, "HTTP 599 <unknown status code>",
       StatusText::NumberAndReason},
      {"empty 200", Reply{.status = 200}, "unexpected answer: "},
      {"malformed JSON", Reply::json(200, R"({"user": {)"), "unexpected answer: "},
      {"text after the value", Reply::json(200, testcp::me_body({}) + " x"), "unexpected answer: "},
      {"a redirect is not followed", Reply{.status = 302, .headers = {{"location", "http://127.0.0.1:1/v1/me"}}},
       "HTTP 302"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& cp = c.form == StatusText::Number ? numbered : reasoned;
    s->script("GET", "/v1/me", c.reply);
    log_.clear();
    auto got = qel::test::run_sync(cp->get_me());
    ASSERT_FALSE(got);
    const std::string text = network_text(got.error());
    EXPECT_TRUE(text.starts_with(c.text_prefix)) << text;
    // The HTTP texts are compared whole. After "unexpected answer: " comes the detail of the parse
    // failure, which the test leaves open.
    if (c.text_prefix.starts_with("HTTP")) {
      EXPECT_EQ(text, c.text_prefix);
      const auto events = log_.events();
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].message, "the control plane refused");
      EXPECT_EQ(events[0].field("code"), "network");
      EXPECT_EQ(events[0].field("error"), "the service cannot be reached: " + text);
    }
  }
  // Any JSON value will do for the admission's return, an empty body too.
  s->script("POST", "/v1/disconnect", Reply{.status = 200});
  EXPECT_TRUE(qel::test::run_sync(numbered->disconnect()));
}

// The delay is read from the Retry-After header or from the body's retry_after, and the body wins:
// 30 against a header of 120. An unusable header gives no delay, but the refusal itself is still
// reported in full.
TEST_F(ControlRequest, RefusalsCarryTheErrorBodyAndTheRetryDelay) {
  auto s = server();
  auto cp = test::open_control(s->address(), folder_.path());
  struct Case {
    std::string name;
    std::optional<std::string> header;
    std::string body;
    std::optional<std::uint64_t> want;
  };
  const std::string plain = R"({"error":"slow_down","message":"too many"})";
  // 18446744073709551616 is 2 to the 64th, one more than the result type holds, and must give no
  // value rather than wrap round to 0. An HTTP date is not turned into a delay.
  const std::vector<Case> cases = {
      {"header only", "120", plain, 120},
      {"body wins", "120", R"({"error":"slow_down","message":"too many","retry_after":30})", 30},
      {"leading plus", " +120 ", plain, 120},
      {"negative", "-5", plain, std::nullopt},
      {"HTTP date", "Wed, 21 Oct 2026 07:28:00 GMT", plain, std::nullopt},
      {"overflow", "18446744073709551616", plain, std::nullopt},
      {"none", std::nullopt, plain, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Reply::json(429, c.body);
    if (c.header) r.headers.emplace_back("Retry-After", *c.header);
    s->script("POST", "/v1/connect", r);
    auto got = qel::test::run_sync(cp->connect("n-1"));
    ASSERT_FALSE(got);
    const auto* refused = std::get_if<records::ControlError::Refused>(&control_of(got.error())->value);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->status, 429);
    EXPECT_EQ(refused->code, "slow_down");
    EXPECT_EQ(refused->message, "too many");
    EXPECT_EQ(refused->retry_after, c.want);
    EXPECT_EQ(got.error().display(), "too many");
  }
  EXPECT_EQ(s->requests().back().body, R"({"node_id":"n-1"})");
  EXPECT_EQ(s->requests().back().header("content-type"), "application/json");
}

TEST_F(ControlRequest, ATokenRotatedOnARefusalIsStoredAndSentNext) {
  auto s = server();
  auto cp = test::open_control(s->address(), folder_.path());
  // The two replies are used in order: the first call gets the 401 with the new token, the second
  // the record.
  s->script("GET", "/v1/me",
            {Reply::json(401, R"({"error":"unauthorized","message":"sign in again"})")
                 .with_header("x-session-token", "  rotated-1 "),
             Reply::json(200, testcp::me_body({}))});
  auto first = qel::test::run_sync(cp->get_me());
  ASSERT_FALSE(first);
  const auto* refused = std::get_if<records::ControlError::Refused>(&control_of(first.error())->value);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->code, "unauthorized");
  EXPECT_EQ(refused->retry_after, std::nullopt);
  // The blanks around the header value are cut off, and the token is taken although the answer
  // itself was a refusal.
  EXPECT_EQ(cp->session(), "rotated-1");
  // A second client on the same folder has only the stored file to read the token from.
  EXPECT_EQ(test::open_control(s->address(), folder_.path())->session(), "rotated-1");  // on disk too

  ASSERT_TRUE(qel::test::run_sync(cp->get_me()));
  const auto reqs = s->requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The first request was sent before there was a session, so it carries neither header. Both
  // appear together once a token is held.
  EXPECT_EQ(reqs[0].header("authorization"), std::nullopt);
  EXPECT_EQ(reqs[0].header("x-session-rotation"), std::nullopt);
  EXPECT_EQ(reqs[1].header("authorization"), "Bearer rotated-1");
  EXPECT_EQ(reqs[1].header("x-session-rotation"), "1");
  EXPECT_EQ(reqs[1].header("x-qel-version"), "0.1.84");
  EXPECT_EQ(reqs[1].header("user-agent"), "qel-client/0.1.84");
}

TEST_F(ControlRequest, UnusableRotationsAndCutBodiesStoreNothing) {
  auto s = server();
  auto cp = test::open_control(s->address(), folder_.path());
  // The token held beforehand makes a wrong store visible: each case must leave exactly this
  // value.
  cp->store_session("held");
  const std::string me = testcp::me_body({});
  // In the last case the header with a usable token has already arrived when the body breaks off
  // halfway. The token may be taken only once the whole answer has been read.
  const std::vector<std::pair<std::string, Reply>> cases = {
      {"blank", Reply::json(200, me).with_header("x-session-token", "   ")},
      {"a byte above 0x7e", Reply::json(200, me).with_header("x-session-token", "tok\xc3\xa9")},
      {"body cut mid-way",
       Reply{.status = 200, .headers = {{"x-session-token", "cut"}}, .body = me, .mode = Reply::Mode::CutBody,
             .cut_at = me.size() / 2}},
  };
  for (const auto& [name, reply] : cases) {
    SCOPED_TRACE(name);
    s->script("GET", "/v1/me", reply);
    auto got = qel::test::run_sync(cp->get_me());
    if (name == "body cut mid-way") {
      ASSERT_FALSE(got);
      EXPECT_EQ(network_text(got.error()), "error decoding response body");
    }
    EXPECT_EQ(cp->session(), "held");
  }
}

TEST_F(ControlRequest, AnswersPastTheSizeLimitFailClearly) {
  auto s = server();
  auto cp = test::open_control(s->address(), folder_.path(), ControlOptions{.max_answer_bytes = 1024});
  // Leading spaces are valid JSON, so without the limit this answer would read as the record. Only
  // its size, over 4096 bytes against 1024, makes it fail.
  s->script("GET", "/v1/me", Reply::json(200, std::string(4096, ' ') + testcp::me_body({})));
  auto got = qel::test::run_sync(cp->get_me());
  ASSERT_FALSE(got);
  EXPECT_EQ(network_text(got.error()), "error decoding response body: the answer is larger than 1024 bytes");
}

TEST_F(ControlRequest, HttpsUnderTheTestCaAndAnUntrustedServerMovesOn) {
  auto untrusted = server(true);
  auto trusted = server(true);
  // Only the second server's CA is trusted: the first one's handshake fails.
  auto cp = test::open_control(untrusted->address() + "," + trusted->address(), folder_.path(),
                               ControlOptions{.ca_file = trusted->ca_file()});
  auto me = qel::test::run_sync(cp->get_me());
  ASSERT_TRUE(me) << me.error().display();
  EXPECT_EQ(count(log_, "control plane address unreachable; trying the next"), 1u);
  // The handshake fails before a request is sent, so the untrusted server sees neither the path
  // nor the token. The failure counts as an unreachable address, and the next one is tried.
  EXPECT_TRUE(untrusted->requests().empty());
  EXPECT_EQ(cp->address_in_use(), 1u);
}

TEST_F(ControlRequest, RefusalsAreLoggedWithoutTheQuery) {
  auto s = server();
  auto cp = test::open_control(s->address(), folder_.path());
  // The error body has a code but no message, which is why the display text below is empty while
  // the log still has the code.
  s->script("GET", "/v1/nodes", Reply::json(403, R"({"error":"forbidden"})"));
  auto got = qel::test::run_sync(control_request<records::Nodes>(*cp, HttpMethod::Get, "/nodes?region=eu&token=x"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "");  // no message: the display text is empty
  // The caller gives the path without "/v1". The server gets the prefix and the full query, but
  // the log keeps only the path, since a query can hold a token.
  EXPECT_EQ(s->requests().back().target, "/v1/nodes?region=eu&token=x");
  const auto events = log_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("path"), "/nodes");
  EXPECT_EQ(events[0].field("status"), "403");
  EXPECT_EQ(events[0].field("code"), "forbidden");
}

TEST_F(ControlRequest, TheDefaultAnswersReadAsTheRecords) {
  auto s = server(true);
  testcp::Account account;
  // 43 characters is the length of 32 bytes in Base64 without padding, the form a pin has in a
  // link.
  account.node_pin = std::string(43, 'A');
  account.node_port = 8443;
  s->set_account(account);
  auto cp = test::open_control(s->address(), folder_.path(), ControlOptions{.ca_file = s->ca_file()});
  auto me = qel::test::run_sync(cp->get_me());
  ASSERT_TRUE(me) << me.error().display();
  EXPECT_EQ(me->device_id, "d-1");
  auto admission = qel::test::run_sync(cp->connect("n-1"));
  ASSERT_TRUE(admission) << admission.error().display();
  EXPECT_EQ(admission->node.port, 8443);
  auto nodes = qel::test::run_sync(control_request<records::Nodes>(*cp, HttpMethod::Get, "/nodes"));
  ASSERT_TRUE(nodes) << nodes.error().display();
  ASSERT_EQ(nodes->nodes.size(), 1u);
  EXPECT_EQ(nodes->nodes[0].pin, account.node_pin);
  EXPECT_TRUE(qel::test::run_sync(cp->disconnect()));
  EXPECT_EQ(s->requests().back().method, "POST");
  // This POST has no body and so no content type, unlike connect, which sends JSON.
  EXPECT_EQ(s->requests().back().header("content-type"), std::nullopt);
}

TEST_F(ControlRequest, ATokenThatIsNotAHeaderValueIsNeverSent) {
  auto s = server();
  auto cp = test::open_control(s->address(), folder_.path());
  // The line break would end the header and start another one. The request is refused while it is
  // being built, so the server records nothing.
  cp->store_session("bad\r\nx-injected: 1");
  auto got = qel::test::run_sync(cp->get_me());
  ASSERT_FALSE(got);
  EXPECT_EQ(network_text(got.error()), "builder error");
  EXPECT_TRUE(s->requests().empty());
}

}  // namespace
}  // namespace qel::control
