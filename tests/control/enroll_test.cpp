// Enrolling the device with the test node over TLS (and QUIC) on loopback:
// the grant, the two proofs and the fast-authentication memory, the
// node's refusals and closes, a node that never answers, and the close
// that ends every exchange.

#include "qel-platform/coro_warnings.hpp"

#include <gtest/gtest.h>

#include "enroll_fixture.hpp"
#include "qel-records/wire_error.hpp"
#include "test_node/quic_face.hpp"

namespace qel::client {
namespace {

using namespace test;
using core::CloseCode;
using testnode::SessionScript;

// The calls under test are coroutines. The fixture runs each one to its end on its loop, so a test
// body reads as plain sequential code. What the client got comes back as the Result, and what the
// node saw is read afterwards from its recorder through ended(i), where i counts connections from
// 0.
class Enroll : public ::testing::Test {
 protected:
  // The address dialled comes from the node and the link is passed separately, so a test can
  // change the link's host, sni or token and still reach the same node.
  Result<EnrollmentCache> enroll_with(const EnrollNode& n, records::Link link, std::string name = "laptop",
                                      records::Transport transport = records::Transport::Tcp, EnrollDeps deps = {}) {
    return loop.run(enroll(n.server(), std::move(link), device(), enrollment_transport_options(), std::move(name),
                           transport, deps));
  }
  Result<EnrollmentCache> enroll_with(const EnrollNode& n) { return enroll_with(n, n.link()); }

  LoopThread loop;
};

// The order matters here: the first enrollment must answer a challenge, because nothing is known
// about the node yet, and its success is what lets the second one use the fast proof.
TEST_F(Enroll, GrantThenFastAuthenticationOnceTheNodeTakesIt) {
  EnrollNode n({granting_script(), granting_script()});
  auto first = enroll_with(n);
  ASSERT_TRUE(first) << first.error().display();
  // The cached features are 0x58F although this HELLO offers 0x50F. The difference is 0x80, the
  // fast authentication bit, and it is kept so that the next attempt knows the node takes it.
  EXPECT_EQ(*first, (EnrollmentCache{{net("10.7.0.2/32")}, {net("0.0.0.0/0")}, 0x58F}));
  EXPECT_TRUE(fast_auth_known(n.key()));

  auto rec = n.ended(0);
  ASSERT_TRUE(rec.client_hello);
  EXPECT_EQ(rec.client_hello->versions, std::vector<std::uint32_t>{1});
  EXPECT_EQ(rec.client_hello->features, 0x50Fu);
  EXPECT_EQ(rec.client_hello->max_datagram, 1361u);
  // HELLO, exactly one PADDING of at most 64 bytes, then the request.
  ASSERT_EQ(rec.control.size(), 3u);
  ASSERT_TRUE(std::holds_alternative<core::PADDING>(rec.control[1]));
  EXPECT_LE(std::get<core::PADDING>(rec.control[1]).len, 64u);
  auto request = std::get<core::ENROLL_REQUEST>(rec.control[2]);
  EXPECT_EQ(std::string(request.token.begin(), request.token.end()), kEnrollToken);
  EXPECT_EQ(request.name, "laptop");
  ASSERT_EQ(rec.auth.size(), 1u);
  // Version 1 is the proof over the node's challenge. Version 2, expected on the second
  // connection, is the fast proof.
  EXPECT_EQ(rec.auth[0].transcript_version, 1);
  EXPECT_TRUE(rec.auth[0].accepted);
  EXPECT_EQ(rec.auth[0].public_key, device().public_key());
  ASSERT_TRUE(rec.close_frame);
  EXPECT_EQ(rec.close_frame->code, CloseCode::Normal);

  // Nothing is handed over from the first call. The remembered key alone changes the HELLO from
  // 0x50F to 0x58F and the transcript from 1 to 2.
  auto second = enroll_with(n);
  ASSERT_TRUE(second) << second.error().display();
  rec = n.ended(1);
  EXPECT_EQ(rec.client_hello->features, 0x58Fu);
  ASSERT_EQ(rec.auth.size(), 1u);
  EXPECT_EQ(rec.auth[0].transcript_version, 2);
  EXPECT_TRUE(rec.auth[0].accepted);
  EXPECT_EQ(rec.close_frame->code, CloseCode::Normal);
}

// A node of an account may come without an sni: enrollment then presents
// the host, as the session does, and the node is remembered under it.
TEST_F(Enroll, WithoutAnSniThePresentedNameIsTheHost) {
  EnrollNode n;
  records::Link link = n.link();
  link.host = "localhost";
  // Host and sni start out as separate fields. With the sni empty, the host has to take its place
  // both in the TLS handshake and in the key of the fast-authentication memory.
  link.sni.clear();
  auto got = enroll_with(n, link);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(n.ended(0).sni, "localhost");
  EXPECT_TRUE(fast_auth_known(EndpointKey::make(n.server(), "localhost", transport::trust::Pinned{link.pin})));
  // A lookup under the empty name must miss. If the node were stored under the raw sni, a later
  // lookup by the presented name would not find it.
  EXPECT_FALSE(fast_auth_known(EndpointKey::make(n.server(), "", transport::trust::Pinned{link.pin})));
}

TEST_F(Enroll, LongTokenAndNameReachTheNodeCut) {
  SessionScript s = granting_script();
  // Without a token list the node grants the request even though the token arrives shortened, so
  // the test can look at what was sent.
  s.enroll_tokens.reset();
  EnrollNode n({s});
  records::Link link = n.link();
  link.token = std::string(200, 't');
  // 63 ASCII bytes and a two-byte character: cut back to the 63.
  auto r = enroll_with(n, link, std::string(63, 'n') + "\xc3\xa9" + "tail");
  ASSERT_TRUE(r) << r.error().display();
  auto request = n.ended(0).control_of<core::ENROLL_REQUEST>().at(0);
  EXPECT_EQ(request.token.size(), 128u);
  // A cut after 64 bytes would keep the first half of the two-byte character and send broken
  // UTF-8, so the name ends one byte earlier. The token is cut from 200 bytes to 128.
  EXPECT_EQ(request.name, std::string(63, 'n'));
}

// An empty route list is a valid grant, while an empty address list is refused in the table of the
// next test. The addresses must come back in the order the node sent them.
TEST_F(Enroll, EightAddressesAndNoRoutes) {
  SessionScript s = granting_script();
  s.enroll_ok.addresses.clear();
  for (int i = 1; i <= 8; ++i) s.enroll_ok.addresses.push_back(net(fmt::format("10.7.0.{}/32", i).c_str()));
  s.enroll_ok.routes.clear();
  EnrollNode n({s});
  auto r = enroll_with(n);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->addresses, s.enroll_ok.addresses);
  EXPECT_TRUE(r->routes.empty());
}

TEST_F(Enroll, RefusalsAndBrokenExchanges) {
  struct Case {
    const char* name;
    SessionScript script;
    std::string error;
    // True when the error chain must hold a records::Rejected, which marks a refusal by the server
    // apart from an exchange that merely broke.
    bool rejected;
  };
  // Each case starts from a fresh granting script and changes one thing, so the expected error can
  // have no other cause.
  auto with = [](auto change) {
    SessionScript s = granting_script();
    change(s);
    return s;
  };
  // The close code decides between refusal and failure: at the same point of the exchange,
  // ResourceLimit counts as a rejection and Shutdown does not. An AUTH_OK is unexpected at both
  // steps, but only the handshake one carries the "enrollment failed" prefix.
  const Case cases[] = {
      {"wrong token", with([](SessionScript& s) { s.enroll_tokens = std::vector<std::string>{"other"}; }),
       "the server rejected the link: wrong or expired token", true},
      {"no address left",
       with([](SessionScript& s) { s.close_after_auth_request = core::CLOSE{CloseCode::ResourceLimit, "full"}; }),
       "the server has no free address left", true},
      {"node closes after the request",
       with([](SessionScript& s) { s.close_after_auth_request = core::CLOSE{CloseCode::Shutdown, "going away"}; }),
       "enrollment failed: closed by peer: Shutdown going away", false},
      {"node closes instead of its HELLO",
       with([](SessionScript& s) { s.close_instead_of_hello = core::CLOSE{CloseCode::Internal, "restarting"}; }),
       "enrollment failed: closed by peer: Internal restarting", false},
      {"two versions", with([](SessionScript& s) { s.versions = {1, 2}; }),
       "enrollment failed: server selected an unsupported protocol version", false},
      {"AUTH_OK for a challenge", with([](SessionScript& s) { s.instead_of_challenge = core::AUTH_OK{}; }),
       "enrollment failed: unexpected AUTH_OK during handshake", false},
      {"AUTH_OK for the request", with([](SessionScript& s) { s.enroll_answer = core::AUTH_OK{}; }),
       "unexpected AUTH_OK during enrollment", false},
      {"no address", with([](SessionScript& s) { s.enroll_ok.addresses.clear(); }), "the server assigned no address",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new node for each case keeps the connection count below at exactly one.
    EnrollNode n({c.script});
    auto r = enroll_with(n);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
    EXPECT_EQ(r.error().find<records::Rejected>() != nullptr, c.rejected);
    EXPECT_EQ(n.node->recorder().connection_count(), 1u);  // no second attempt
  }
}

TEST_F(Enroll, RefusedFastAuthenticationRetriesOnceWithAChallenge) {
  SessionScript refuse = granting_script();
  refuse.fast_auth = testnode::FastAuth::Refuse;
  EnrollNode n({refuse});
  // Seeding the memory makes the first attempt use the fast proof, which this script refuses. The
  // retry drops 0x80 from its HELLO and answers a challenge instead.
  remember_fast_auth(n.key(), true);
  auto r = enroll_with(n);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(n.ended(0).client_hello->features, 0x58Fu);
  auto second = n.ended(1);
  EXPECT_EQ(second.client_hello->features, 0x50Fu);
  EXPECT_EQ(second.auth.at(0).transcript_version, 1);
  EXPECT_EQ(n.node->recorder().connection_count(), 2u);

  // Refused again on the challenge: the token was wrong.
  refuse.enroll_tokens = std::vector<std::string>{"other"};
  EnrollNode wrong({refuse});
  remember_fast_auth(wrong.key(), true);
  auto refused = enroll_with(wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "the server rejected the link: wrong or expired token");
  // Two connections, not three: a refusal of the challenge proof is final.
  EXPECT_EQ(wrong.node->recorder().connection_count(), 2u);
}

TEST_F(Enroll, RememberedNodeThatNoLongerTakesFastAuthentication) {
  SessionScript plain = granting_script();
  plain.features = core::kFeaturesBase;  // no 0x80
  EnrollNode n({plain});
  // The memory claims more than the node now offers. The client needs a second connection with the
  // version 1 proof, and afterwards the stale entry must be gone.
  remember_fast_auth(n.key(), true);
  auto r = enroll_with(n);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->features, core::kFeaturesBase);
  EXPECT_FALSE(fast_auth_known(n.key()));
  EXPECT_EQ(n.ended(1).auth.at(0).transcript_version, 1);
}

TEST_F(Enroll, SilentNodeTimesOutAfterTheRaisedLimitAndIsClosed) {
  SessionScript silent = granting_script();
  silent.silent = true;
  EnrollNode n({silent});
  core::ManualClock clock;
  // enroll_with blocks the test's own thread until the exchange ends, so the manual clock has to
  // be moved from another one.
  std::thread advance([&] {
    // The node has the HELLO, the client waits for the answer.
    ASSERT_TRUE(n.node->recorder().wait_for_connection(0, [](const auto& c) { return c.client_hello.has_value(); }));
    // The time may move only once the client sleeps on the clock. A sleep begun after the advance
    // would count from the later time and not end.
    ASSERT_TRUE(eventually([&] { return clock.sleepers() > 0; }));
    // At 9,999 ms a 5 s limit would have run out long ago, so a sleeper that is still there proves
    // the longer limit. The last millisecond then ends it.
    clock.advance(kEnrollExchangeTimeout - std::chrono::milliseconds(1));
    EXPECT_EQ(clock.sleepers(), 1u);  // 10 s, not the default 5 s
    clock.advance(std::chrono::milliseconds(1));
  });
  auto r = enroll_with(n, n.link(), "laptop", records::Transport::Tcp, EnrollDeps{&clock, nullptr});
  // The thread uses the node and the clock by reference, so it must end before they are destroyed.
  advance.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "the server did not answer the enrollment request in time");
  // Giving up still sends the close frame, with the code of an ordinary end.
  EXPECT_EQ(n.ended(0).close_frame->code, CloseCode::Normal);
}

TEST_F(Enroll, UnreachableNodeIsAConnectFailure) {
  EnrollNode n;
  // The link is taken while the node still runs, then the node is stopped so that nothing answers
  // at its address.
  const auto link = n.link();
  n.node->stop();
  auto r = enroll_with(n, link);
  ASSERT_FALSE(r);
  // Only text() is compared, since display() would add the cause below it to the message.
  EXPECT_EQ(r.error().text(), "connecting to the server");
}

TEST_F(Enroll, QuicNodeWithoutDatagrams) {
  const auto& certs = node_certificates();
  testnode::QuicFaceOptions options;
  // This is the one deviation from a granting node, so the error must come from the missing
  // datagram support and not from the link or the token.
  options.datagrams = false;
  options.session = granting_script();
  auto face = testnode::QuicFace::start(std::move(options), certs);
  ASSERT_TRUE(face) << face.error().display();
  records::Link link;
  link.host = "127.0.0.1";
  link.port = (*face)->port();
  link.pin = certs.leaf_spki_sha256();
  link.sni = "localhost";
  link.token = kEnrollToken;
  const SocketAddr server{IpAddr::v4(127, 0, 0, 1), link.port, 0};
  // enroll is called directly because enroll_with takes an EnrollNode, and this node is a QUIC
  // face.
  auto r = loop.run(enroll(server, link, device(), enrollment_transport_options(), "laptop", records::Transport::Udp));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "enrollment failed: server does not support datagrams");
}

}  // namespace
}  // namespace qel::client
