// Version negotiation and peer authentication against the test node's
// session role, over TLS with HTTP/2 on loopback.

#include "qel-platform/coro_warnings.hpp"

#include <gtest/gtest.h>

#include "manager_harness.hpp"
#include "qel-client/manager/handshake.hpp"
#include "qel-client/manager/timing.hpp"
#include "qel-core/async/sleep.hpp"
#include "qel-observe/metric_registry.hpp"
#include "qel-transport/tls/tls_connect.hpp"

namespace qel::client {
namespace {

using namespace test;
using core::CloseCode;
using testnode::SessionScript;

// What one attempt leaves behind once its tunnel is gone. `result` holds only success or the
// error; the other fields are filled on success and keep their defaults otherwise.
struct HandshakeOutcome {
  HandshakeResult<void> result;
  core::HELLO node_hello;
  bool fast = false;
  SessionId session{};
};

// Either `connections` above 1 or `bonded` makes the client offer bonding in its HELLO.
struct Options {
  std::uint32_t connections = 1;
  bool padding = true;
  bool bonded = false;
  // Runs under handshake_until with this limit, on the manual clock.
  std::optional<Duration> limit;
};

// Each test calls `start` first, then `attempt` once per connection, and compares the client's
// outcome with what the node recorded. The endpoint and the key are built from the running node's
// port, so neither can be asked for before `start`.
class Handshake : public ::testing::Test {
 protected:
  SocketAddr endpoint() const { return SocketAddr{IpAddr::v4(127, 0, 0, 1), node->port(), 0}; }
  transport::ServerTrust trust() const { return transport::trust::Pinned{node->certificates().leaf_spki_sha256()}; }
  // Has to match the key that `attempt_task` hands to the handshake, or the tests would read and
  // set a different entry of the fast authentication memory.
  EndpointKey key() const { return EndpointKey::make(endpoint(), "localhost", trust()); }

  // Connects, shakes hands and waits for the tunnel to close. The options come by value, so the
  // coroutine keeps its own copy across suspensions.
  asio::awaitable<HandshakeOutcome> attempt_task(Options o) {
    auto connector = transport::Connector::make(trust(), {}, transport::TransportMode::Tcp);
    auto connecting = transport::connect_tls(endpoint(), connector->tls, "localhost");
    auto tunnel = co_await std::move(connecting);
    if (!tunnel) co_return HandshakeOutcome{std::unexpected(HandshakeError::failed(tunnel.error().display())), {}, false, {}};
    HandshakeInput input;
    input.identity = &device();
    input.connections = o.connections;
    input.bonded = o.bonded;
    input.control_padding = o.padding;
    input.key = key();
    input.random = &random;
    // The deadline is on the manual clock, which moves only when a test advances it: a 5s limit by
    // itself never expires, however slow the machine is.
    auto shaking = o.limit ? handshake_until(**tunnel, input, clock, clock.now() + *o.limit) : handshake(**tunnel, input);
    HandshakeResult<HandshakeOk> r = co_await std::move(shaking);
    HandshakeOutcome out;
    if (r) {
      out.node_hello = r->hello;
      out.fast = r->fast;
      out.session = r->session_id;
    } else {
      out.result = std::unexpected(r.error());
    }
    // Only a success is closed here. After a failure the close code the node records is the one
    // `handshake_until` chose, which the last two tests check.
    if (r) (*tunnel)->close(CloseCode::Normal, "");
    auto closed = (*tunnel)->closed();
    // Real time on purpose: on the manual clock this wait would have no bound. Its result is
    // ignored, so a slow close does not change the outcome.
    auto limited = core::with_timeout(core::system_clock(), 2s, std::move(closed));
    co_await std::move(limited);
    co_return out;
  }

  HandshakeOutcome attempt(Options o = {}) { return loop.run(attempt_task(o)); }

  // Connections count from 0 in the current node. `until` is needed because the client's attempt
  // can return before the node has recorded the part a test wants to read.
  testnode::ConnectionRecord record(std::size_t index, const std::function<bool(const testnode::ConnectionRecord&)>& until) {
    EXPECT_TRUE(node->recorder().wait_for_connection(index, until)) << "connection " << index;
    return *node->recorder().connection(index);
  }

  // The memory is process-wide and ports come back: start from a clean key.
  void start(std::vector<testnode::ConnectionScript> scripts = {}) {
    // The node comes first because `key()` reads its port.
    node = start_node(std::move(scripts));
    remember_fast_auth(key(), false);
  }

  core::ManualClock clock;
  core::SeededRandom random{5};
  std::unique_ptr<testnode::TestNode> node;
  // Declared last, so it is destroyed first, before the node, the random source and the clock that
  // its coroutines use.
  LoopThread loop;
};

// The first success stores the node's support under the key, and the second attempt reads it. The
// offered features differ by just that bit: 0x50F | 0x80 = 0x58F. Transcript version 1 goes with
// the challenge, 2 with the fast form.
TEST_F(Handshake, ChallengeFirstThenFastOnceTheNodeSaysItTakesIt) {
  start();
  auto first = attempt();
  ASSERT_TRUE(first.result) << first.result.error().text;
  EXPECT_FALSE(first.fast);
  auto rec = record(0, [](const auto& c) { return c.session_id.has_value(); });
  ASSERT_TRUE(rec.client_hello);
  EXPECT_EQ(rec.client_hello->versions, std::vector<std::uint32_t>{1});
  EXPECT_EQ(rec.client_hello->features, 0x50Fu);
  EXPECT_EQ(rec.client_hello->max_datagram, 1361u);
  ASSERT_EQ(rec.auth.size(), 1u);
  EXPECT_EQ(rec.auth[0].transcript_version, 1);
  EXPECT_TRUE(rec.auth[0].signature_valid);
  EXPECT_EQ(rec.auth[0].public_key, device().public_key());
  EXPECT_EQ(first.session, *rec.session_id);
  EXPECT_TRUE(fast_auth_known(key()));

  auto second = attempt();
  ASSERT_TRUE(second.result) << second.result.error().text;
  EXPECT_TRUE(second.fast);
  rec = record(1, [](const auto& c) { return c.session_id.has_value(); });
  EXPECT_EQ(rec.client_hello->features, 0x58Fu);
  ASSERT_EQ(rec.auth.size(), 1u);
  EXPECT_EQ(rec.auth[0].transcript_version, 2);
  EXPECT_TRUE(rec.auth[0].accepted);
  // Fast: HELLO, PADDING and AUTH_REQUEST went out before the node's HELLO
  // could be read, so the client's messages are exactly those three.
  ASSERT_EQ(rec.control.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<core::HELLO>(rec.control[0]));
  EXPECT_TRUE(std::holds_alternative<core::PADDING>(rec.control[1]));
  EXPECT_TRUE(std::holds_alternative<core::AUTH_REQUEST>(rec.control[2]));
}

// The refused attempt itself must clear the memory; otherwise each retry would take the fast path
// and be refused again.
TEST_F(Handshake, RefusedFastAuthenticationFallsBackToTheChallengeNextTime) {
  SessionScript s;
  s.fast_auth = testnode::FastAuth::Refuse;
  start({script_with(s)});
  ASSERT_TRUE(attempt().result);  // challenge; the node announces fast auth
  ASSERT_TRUE(fast_auth_known(key()));

  auto refused = attempt();
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.result.error(), HandshakeError::failed("fast authentication refused; trying again with a challenge"));
  // No refusal text, since a retry can succeed.
  EXPECT_EQ(refusal_text(refused.result.error()), std::nullopt);
  EXPECT_FALSE(fast_auth_known(key()));

  auto third = attempt();
  ASSERT_TRUE(third.result) << third.result.error().text;
  EXPECT_FALSE(third.fast);
  EXPECT_EQ(record(2, [](const auto& c) { return c.session_id.has_value(); }).auth.at(0).transcript_version, 1);
}

TEST_F(Handshake, NodeThatNoLongerTakesFastAuthentication) {
  SessionScript s;
  s.features = core::kFeaturesBase;  // no 0x80
  start({script_with(s)});
  // Set after `start`, which clears it: the client believes in support that this node's HELLO does
  // not announce.
  remember_fast_auth(key(), true);
  auto r = attempt();
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().text, "server no longer takes fast authentication; trying again with a challenge");
  EXPECT_FALSE(fast_auth_known(key()));
  auto next = attempt();
  ASSERT_TRUE(next.result) << next.result.error().text;
  EXPECT_FALSE(next.fast);
}

// A refusal text marks the failures that count as authentication failures; the cases without one
// leave the counter alone.
TEST_F(Handshake, FailuresAndTheirRefusalTexts) {
  struct Case {
    const char* name;
    SessionScript script;
    HandshakeError::Kind kind;
    std::optional<CloseCode> code;
    std::optional<std::string> refusal;
  };
  SessionScript versions;
  // Version 1 is among them, yet the answer must select a single version, so two are refused.
  versions.versions = {1, 2};
  SessionScript mismatch;
  mismatch.close_instead_of_hello = core::CLOSE{CloseCode::VersionMismatch, "no common version"};
  SessionScript superseded;
  superseded.close_instead_of_hello = core::CLOSE{CloseCode::Superseded, "newer session"};
  SessionScript unknown_key;
  // The list holds one key that is not the device's, so the node turns the client away.
  unknown_key.known_keys = std::vector<core::PublicKey>{core::PublicKey{1}};
  SessionScript no_datagrams;
  no_datagrams.close_after_auth_request = core::CLOSE{CloseCode::Shutdown, "going away"};
  const Case cases[] = {
      {"versions [1, 2]", versions, HandshakeError::Kind::Refused, std::nullopt,
       "server selected an unsupported protocol version"},
      {"version mismatch", mismatch, HandshakeError::Kind::Closed, CloseCode::VersionMismatch,
       "no protocol version in common with the server"},
      {"superseded", superseded, HandshakeError::Kind::Closed, CloseCode::Superseded, std::nullopt},
      {"unknown key", unknown_key, HandshakeError::Kind::Closed, CloseCode::AuthFailed,
       "server rejected this peer's key"},
      {"closed after the request", no_datagrams, HandshakeError::Kind::Closed, CloseCode::Shutdown, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start({script_with(c.script)});
    remember_fast_auth(key(), false);
    // The counter is process-wide, so only its change can be checked.
    const auto failures_before = observe::metrics().auth_failures_total.get();
    auto r = attempt({.connections = 1, .padding = true, .bonded = false, .limit = 5s});
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().kind, c.kind);
    if (c.code) {
      EXPECT_EQ(r.result.error().code, *c.code);
    }
    EXPECT_EQ(refusal_text(r.result.error()), c.refusal);
    // The text must survive the conversion to the general error type too.
    EXPECT_EQ(refusal_text(r.result.error().to_error()), c.refusal);
    EXPECT_EQ(observe::metrics().auth_failures_total.get(), failures_before + (c.refusal ? 1 : 0));
    node->stop();
  }
}

TEST_F(Handshake, PaddingFromTheNodeIsSkippedAndBondingIsOffered) {
  SessionScript s;
  s.padding_before_hello = 7;
  start({script_with(s)});
  auto r = attempt({.connections = 2, .padding = false, .bonded = false, .limit = std::nullopt});
  ASSERT_TRUE(r.result) << r.result.error().text;
  auto rec = record(0, [](const auto& c) { return c.session_id.has_value(); });
  // 0x50F | 0x200 for bonding, without 0x80 because this is the first contact.
  EXPECT_EQ(rec.client_hello->features, 0x70Fu);
  EXPECT_TRUE(rec.control_of<core::PADDING>().empty());  // control padding off

  auto bonded = attempt({.connections = 1, .padding = true, .bonded = true, .limit = std::nullopt});
  ASSERT_TRUE(bonded.result);
  // Now the node's support is remembered as well: 0x70F | 0x80 = 0x78F.
  EXPECT_EQ(record(1, [](const auto& c) { return c.session_id.has_value(); }).client_hello->features, 0x78Fu);
}

TEST_F(Handshake, TimeLimitClosesWithTimeout) {
  SessionScript s;
  s.silent = true;
  start({script_with(s)});
  // `attempt` blocks this thread, so another one moves the clock. It waits for a sleeper first:
  // advancing earlier would shift the start as well, leaving the deadline 5s ahead for good.
  std::thread advance([this] {
    ASSERT_TRUE(eventually([this] { return clock.sleepers() > 0; }));
    clock.advance(5s);
  });
  auto r = attempt({.connections = 1, .padding = true, .bonded = false, .limit = 5s});
  // Joined before the assertions, since a failed one returns, and destroying a joinable thread
  // ends the program.
  advance.join();
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error(), HandshakeError::failed("authentication timed out"));
  auto rec = record(0, [](const auto& c) { return c.close_frame.has_value(); });
  EXPECT_EQ(rec.close_frame->code, CloseCode::Timeout);
}

TEST_F(Handshake, FailedHandshakeClosesWithProtocolError) {
  SessionScript s;
  s.versions = {2};
  start({script_with(s)});
  // The limit selects `handshake_until`; the clock stands still, so the close comes from the
  // version error and not from a timeout.
  auto r = attempt({.connections = 1, .padding = true, .bonded = false, .limit = 5s});
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error(), HandshakeError::refused("server selected an unsupported protocol version"))
      << r.result.error().text;
  auto rec = record(0, [](const auto& c) { return c.close_frame.has_value(); });
  ASSERT_TRUE(rec.close_frame) << rec.end_reason;
  EXPECT_EQ(rec.close_frame->code, CloseCode::ProtocolError);
}

}  // namespace
}  // namespace qel::client
