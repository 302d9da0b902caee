// The test node over loopback, driven by a small blocking client written
// apart from the transport library.

#include <gtest/gtest.h>

#include "mini_client.hpp"
#include "qel-core/identity.hpp"
#include "test_node/test_node.hpp"

using namespace qel::testnode;
using qel::Bytes;
using qel::IpAddr;
using qel::IpNetwork;
using namespace qel::core;

namespace {

// Reports a failed start with the node's own error and returns null, so callers assert on the
// pointer before using it. The error is evaluated only when the expectation fails.
std::unique_ptr<TestNode> start(Config config) {
  auto node = TestNode::start(std::move(config));
  EXPECT_TRUE(node) << node.error().display();
  return node ? std::move(*node) : nullptr;
}

std::string authority(const TestNode& node) { return "localhost:" + std::to_string(node.port()); }

// Unpadded data frame: IPv4/UDP 10.0.0.1:1000 -> 10.0.0.2:2000, payload "hi".
const Bytes kPacketFrame = {0x00, 0x45, 0x00, 0x00, 0x1e, 0x00, 0x01, 0x00, 0x00, 0x40, 0x11, 0x66, 0xcc,
                            0x0a, 0x00, 0x00, 0x01, 0x0a, 0x00, 0x00, 0x02, 0x03, 0xe8, 0x07, 0xd0, 0x00,
                            0x0a, 0x00, 0x00, 'h',  'i'};

}  // namespace

// Walks through the slower login over HTTP/1.1: the HELLO lacks kFeatureFastAuth, so the node
// sends a challenge that the client signs together with the channel binding. After AUTH_OK come
// the scripted pushes, then one datagram goes out and back, and at the end the node's record is
// compared with what the client sent and saw.
TEST(TestNodeLoopback, Http1ChallengeSessionPushesAndEcho) {
  Config config;
  // The client lists h2 first, so getting http/1.1 shows that the node's own ALPN list decides.
  config.tls.alpn = {"http/1.1"};
  ConnectionScript script;
  // Pushed after AUTH_OK in this order; the client below expects ROUTE before DNS.
  script.session.after_auth = {ROUTE{1, {*IpNetwork::parse("10.8.0.0/16")}}, DNS{{*IpAddr::parse("10.8.0.1")}}};
  config.scripts = {script};
  auto node = start(config);
  ASSERT_TRUE(node);

  mini::Client client(node->port(), {"h2", "http/1.1"});
  ASSERT_TRUE(client.handshake_ok());
  EXPECT_EQ(client.alpn(), "http/1.1");
  EXPECT_EQ(client.http1_connect(authority(*node)), "HTTP/1.1 200 OK");

  auto id = Identity::generate();
  ASSERT_TRUE(id);
  client.send_control(HELLO{{1}, 1361, kFeaturesBase});
  auto hello = client.next_control();
  ASSERT_TRUE(hello && std::holds_alternative<HELLO>(*hello));
  auto challenge = client.next_control();
  ASSERT_TRUE(challenge && std::holds_alternative<AUTH_CHALLENGE>(*challenge));
  client.send_control(
      AUTH_REQUEST{id->public_key(), auth_transcript_v1(*id, client.binding(), std::get<AUTH_CHALLENGE>(*challenge).challenge)});
  auto ok = client.next_control();
  ASSERT_TRUE(ok && std::holds_alternative<AUTH_OK>(*ok));
  auto route = client.next_control();
  ASSERT_TRUE(route && std::holds_alternative<ROUTE>(*route));
  auto dns = client.next_control();
  ASSERT_TRUE(dns && std::holds_alternative<DNS>(*dns));

  client.send_frame(1, kPacketFrame);
  auto echo = client.next_frame();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->first, 1);
  Bytes swapped = kPacketFrame;
  // Byte 0 of the payload precedes the IP header, whose source address sits at offset 12 and
  // destination at 16. In the payload these are bytes 13 to 16 and 17 to 20. Swapping them leaves
  // the header checksum valid, because the sum does not depend on the order of its words.
  std::swap_ranges(swapped.begin() + 13, swapped.begin() + 17, swapped.begin() + 17);
  EXPECT_EQ(echo->second, swapped);

  // The recorder is filled on the node's thread, so the test waits for the datagram to be counted
  // before it copies the record.
  ASSERT_TRUE(node->recorder().wait_for_connection(0, [](const ConnectionRecord& c) { return c.datagram_count == 1; }));
  auto rec = *node->recorder().connection(0);
  EXPECT_EQ(rec.tls_version, "TLS1.3");
  EXPECT_EQ(rec.sni, "localhost");
  EXPECT_EQ(rec.channel_binding, client.binding());
  ASSERT_TRUE(rec.connect);
  // The head is compared byte for byte, so any change to the request written by http1_connect()
  // has to be made here too.
  EXPECT_EQ(rec.connect->raw_head, "CONNECT " + authority(*node) + " HTTP/1.1\r\nHost: " + authority(*node) + "\r\n\r\n");
  EXPECT_TRUE(rec.connect->violations.empty());
  ASSERT_EQ(rec.auth.size(), 1u);
  EXPECT_EQ(rec.auth[0].transcript_version, 1);
  EXPECT_TRUE(rec.auth[0].accepted);
  ASSERT_TRUE(rec.session_id);
  EXPECT_EQ(std::get<AUTH_OK>(*ok).session_id, *rec.session_id);
  ASSERT_TRUE(rec.client_hello);
  EXPECT_EQ(rec.client_hello->features, kFeaturesBase);
  EXPECT_EQ(rec.datagrams.at(0), kPacketFrame);
}

// Covers the fast login over HTTP/2, where the authentication request follows the HELLO without
// waiting for a challenge, and then checks how the node recorded the client's SETTINGS, window
// update and closing frame.
TEST(TestNodeLoopback, Http2FastSessionRecordsSettingsAndWindow) {
  auto node = start({});
  ASSERT_TRUE(node);
  mini::Client client(node->port(), {"h2", "http/1.1"});
  ASSERT_TRUE(client.handshake_ok());
  EXPECT_EQ(client.alpn(), "h2");
  EXPECT_EQ(client.http2_connect(authority(*node)), 200);

  auto id = Identity::generate();
  ASSERT_TRUE(id);
  client.send_control(HELLO{{1}, 1361, kFeaturesBase | kFeatureFastAuth});
  // Version 2 signs the channel binding alone, so it can be sent before anything has arrived from
  // the node.
  client.send_control(AUTH_REQUEST{id->public_key(), auth_transcript_v2(*id, client.binding())});
  auto hello = client.next_control();
  ASSERT_TRUE(hello && std::holds_alternative<HELLO>(*hello));
  auto ok = client.next_control();
  ASSERT_TRUE(ok && std::holds_alternative<AUTH_OK>(*ok));
  client.send_control(PING{42});
  auto pong = client.next_control();
  ASSERT_TRUE(pong && std::holds_alternative<PONG>(*pong));
  EXPECT_EQ(std::get<PONG>(*pong).value, 42u);
  // Sent as a frame of kind 2, not as a control message. The record shows it decoded: code 6 comes
  // back as CloseCode::Shutdown.
  client.send_frame(2, tunnel_close_payload(6, "bye"));

  ASSERT_TRUE(node->recorder().wait_for_connection(0, [](const ConnectionRecord& c) { return c.close_frame.has_value(); }));
  auto rec = *node->recorder().connection(0);
  ASSERT_TRUE(rec.connect);
  EXPECT_TRUE(rec.connect->violations.empty());
  EXPECT_EQ(rec.connect->method, "CONNECT");
  EXPECT_EQ(rec.connect->authority, authority(*node));
  EXPECT_EQ(rec.connect->host, authority(*node));
  EXPECT_FALSE(rec.connect->protocol);
  ASSERT_FALSE(rec.h2_settings.empty());
  // A setting that was not sent would give nullopt, which does not equal 0, so this also proves
  // that the entry was there.
  EXPECT_EQ(rec.h2_settings[0].value(NGHTTP2_SETTINGS_ENABLE_PUSH), 0u);
  EXPECT_EQ(rec.h2_settings[0].value(NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE), 2097152u);
  // Must be absent altogether; an entry with the value 0 would fail here as well.
  EXPECT_FALSE(rec.h2_settings[0].value(NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL));
  ASSERT_FALSE(rec.h2_window_updates.empty());
  // Stream 0 with 5242880 - 65535, the step from the default connection window to the one the
  // client asks for.
  EXPECT_EQ(rec.h2_window_updates[0], (Http2WindowUpdate{0, 5177345}));
  EXPECT_EQ(rec.auth.at(0).transcript_version, 2);
  EXPECT_TRUE(rec.auth.at(0).accepted);
  EXPECT_EQ(rec.close_frame, (CLOSE{CloseCode::Shutdown, "bye"}));
}

// Runs each case against a node of its own: set changes the script, status_line is what the
// CONNECT must return, and check, where given, looks further at the client or the record.
TEST(TestNodeLoopback, ScriptedMisbehaviour) {
  struct Case {
    const char* name;
    std::function<void(Config&)> set;
    std::string status_line;
    std::function<void(mini::Client&, const ConnectionRecord&)> check;
  };
  const Case cases[] = {
      {"status 407", [](Config& c) { c.scripts[0].connect.status = 407; }, "HTTP/1.1 407 Proxy Authentication Required",
       nullptr},
      {"status line as given", [](Config& c) { c.scripts[0].connect.status_line = "HTTP/1.0 200 OK"; },
       "HTTP/1.0 200 OK", nullptr},
      {"TLS 1.2", [](Config& c) { c.tls.version = TlsVersion::Tls12; }, "HTTP/1.1 200 OK",
       [](mini::Client&, const ConnectionRecord& r) { EXPECT_EQ(r.tls_version, "TLS1.2"); }},
      {"unknown frames and split control",
       [](Config& c) {
         c.scripts[0].stream.unknown_frames = true;
         // Control bytes arrive in small pieces, so next_control() has to join several frames
         // before the HELLO decodes.
         c.scripts[0].stream.control_split = 2;
       },
       "HTTP/1.1 200 OK",
       [](mini::Client& client, const ConnectionRecord&) {
         client.send_control(HELLO{{1}, 1361, kFeaturesBase});
         auto hello = client.next_control();
         ASSERT_TRUE(hello && std::holds_alternative<HELLO>(*hello));
         // While looking for the HELLO, next_control() put the frames of unknown kind here.
         ASSERT_FALSE(client.other_frames.empty());
         EXPECT_EQ(client.other_frames[0].first, 7);
       }},
      {"closed mid-frame", [](Config& c) { c.scripts[0].stream.close_mid_frame_after = 0; }, "HTTP/1.1 200 OK",
       [](mini::Client& client, const ConnectionRecord&) {
         client.send_control(HELLO{{1}, 1361, kFeaturesBase});
         // The node closes inside its first frame, so the client is left with a fragment and gets
         // nullopt instead of a frame.
         EXPECT_FALSE(client.next_frame());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.tls.alpn = {"http/1.1"};
    // The set functions write to scripts[0], so one default script must exist before they run.
    config.scripts = {ConnectionScript{}};
    c.set(config);
    auto node = start(config);
    ASSERT_TRUE(node);
    mini::Client client(node->port(), {"http/1.1"});
    ASSERT_TRUE(client.handshake_ok());
    EXPECT_EQ(client.http1_connect(authority(*node)), c.status_line);
    // The client may read the answer before the node's thread has recorded it, and check works on
    // a copy taken after this wait.
    ASSERT_TRUE(node->recorder().wait_for_connection(0, [](const ConnectionRecord& r) { return r.answered_status.has_value(); }));
    if (c.check) c.check(client, *node->recorder().connection(0));
  }
}

// Without a common ALPN name the connection falls back to HTTP/1.1. The test then steers it from
// outside through connection(0): no HELLO is exchanged, so the frames read here stem from these
// commands.
TEST(TestNodeLoopback, NoAlpnAndLiveCommands) {
  Config config;
  config.tls.alpn = {};
  auto node = start(config);
  ASSERT_TRUE(node);
  mini::Client client(node->port(), {"h2", "http/1.1"});
  ASSERT_TRUE(client.handshake_ok());
  EXPECT_EQ(client.alpn(), "");
  EXPECT_EQ(client.http1_connect(authority(*node)), "HTTP/1.1 200 OK");
  node->connection(0).send_control(MTU{1300});
  auto mtu = client.next_control();
  ASSERT_TRUE(mtu && std::holds_alternative<MTU>(*mtu));
  node->connection(0).send_close_frame(7, "superseded");
  // Read as a raw frame, because next_control() would set a kind-2 frame aside and go on waiting.
  auto close = client.next_frame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->first, 2);
  EXPECT_EQ(parse_tunnel_close(close->second), (TunnelClose{7, "superseded"}));
  node->connection(0).abort();
  EXPECT_FALSE(client.next_frame());
  // The client can notice the closed socket before the node has written the end into its record.
  ASSERT_TRUE(node->recorder().wait_for_connection(0, [](const ConnectionRecord& r) { return r.ended; }));
  EXPECT_EQ(node->recorder().connection(0)->end_reason, "aborted by node");
  node->stop();
  // Stopping a node that is already stopped must do no harm.
  node->stop();
}

// Sends five datagrams in one call and expects five kind-1 frames with the same sizes and order,
// however the bytes were spread over TLS records.
TEST(TestNodeLoopback, DatagramsSentTogetherArriveAsSeparateFramesInOrder) {
  Config config;
  config.tls.alpn = {};
  auto node = start(config);
  ASSERT_TRUE(node);
  mini::Client client(node->port(), {"http/1.1"});
  ASSERT_TRUE(client.handshake_ok());
  EXPECT_EQ(client.http1_connect(authority(*node)), "HTTP/1.1 200 OK");
  // Sizes around a TLS record's 16 KiB, so that frames straddle records.
  const std::vector<Bytes> datagrams{Bytes(1, 'a'), Bytes(16380, 'b'), Bytes(1420, 'c'), Bytes(20000, 'd'), {}};
  node->connection(0).send_datagrams(datagrams);
  for (const auto& want : datagrams) {
    auto got = client.next_frame();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, 1);
    EXPECT_EQ(got->second, want);
  }
}

// Each case adds one field that a classic CONNECT must not carry. The node has to answer 400 and
// name the reason in its record.
TEST(TestNodeLoopback, Http2RequestsThatAreNotAClassicConnectGet400) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> extra;
    std::string violation;
  } cases[] = {
      {"extended CONNECT", {{":protocol", "qel"}}, ":protocol present"},
      {"scheme", {{":scheme", "https"}}, ":scheme present"},
      {"host differs", {{"host", "example.com:1"}}, "host \"example.com:1\" differs from authority"},
      {"other header", {{"user-agent", "x"}}, "unexpected field \"user-agent\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh node for each case, so that connection 0 is the one under test.
    auto node = start({});
    ASSERT_TRUE(node);
    mini::Client client(node->port(), {"h2"});
    ASSERT_TRUE(client.handshake_ok());
    EXPECT_EQ(client.http2_connect(authority(*node), c.extra), 400);
    auto rec = *node->recorder().connection(0);
    ASSERT_TRUE(rec.connect);
    ASSERT_FALSE(rec.connect->violations.empty());
    // Looks for the expected text within the first violation, so the node may word the rest of it
    // freely.
    EXPECT_NE(rec.connect->violations[0].find(c.violation), std::string::npos) << rec.connect->violations[0];
  }
}
