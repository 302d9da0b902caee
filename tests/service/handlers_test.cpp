// The request handlers against the recording host: refusals with their
// exact records, run ids, hold reuse, steering, session tokens and the
// release flag.

#include <gtest/gtest.h>

#include <array>

#include "service_fixture.hpp"
#include "started_pool.hpp"

namespace qel::test {
namespace {

using namespace qel::client;
using namespace qel::client::service;

// Comparing whole records against this one pins the length of the chain as well as its text and
// the code: one entry, a service root and nothing in the last field.
records::WireError service_record(records::ServiceCode code, std::string text) {
  return records::WireError{{std::move(text)}, records::ErrorRoot{records::ErrorRoot::Service{code}}, std::nullopt};
}

TEST(ConnectRefusals, EachRefusalHasItsTextAndCode) {
  struct Case {
    const char* name;
    std::function<records::Connect()> make;
    std::string text_start;
  };
  // 1025 is one past the largest count accepted:
  // FullSplitDropsNetworksAndAccountRunsKeepTheirClient connects with 1024.
  auto many = [](std::size_t n) {
    std::vector<IpNetwork> v(n, *IpNetwork::parse("192.0.2.0/24"));
    return v;
  };
  std::vector<Case> cases{
      {"too many networks",
       [&] {
         auto c = link_connect();
         c.options.networks = many(1025);
         return c;
       },
       "too many networks"},
      {"too many local networks",
       [&] {
         auto c = link_connect();
         c.options.local_networks = many(1025);
         return c;
       },
       "too many networks"},
      {"bad link", [] { return link_connect("http://x"); },
       "the connection link is not valid: the link does not begin"},
      {"bad key",
       [] {
         auto c = link_connect();
         // Only the identity is replaced, so the link itself still parses and the refusal has to
         // come from the key check.
         std::get<records::Target::Link>(c.target.body).identity = "AAAA";
         return c;
       },
       "the device key is not valid: "},
      {"padded pin", [] { return account_connect("https://cp.example", std::string(kGoodPin) + "="); },
       "node Node One has no valid key pin"},
      {"standard alphabet pin",
       [] { return account_connect("https://cp.example", "+" + std::string(kGoodPin).substr(1)); },
       "node Node One has no valid key pin"},
      {"control plane", [] { return account_connect("down"); }, "no control-plane address is valid"},
  };
  for (const auto& c : cases) {
    // A fixture for each case keeps the count of started runs, checked last, about this case
    // alone.
    SharedFixture f("refusals");
    auto r = handle_connect(f.shared, c.make());
    ASSERT_FALSE(r) << c.name;
    ASSERT_EQ(r.error().chain.size(), 1u) << c.name;
    // Compared by its start, because some texts go on with a detail from the parser, such as the
    // one for a bad key.
    EXPECT_TRUE(r.error().chain[0].starts_with(c.text_start)) << c.name << ": " << r.error().chain[0];
    EXPECT_EQ(r.error().root, records::ErrorRoot{records::ErrorRoot::Service{records::ServiceCode::Invalid}}) << c.name;
    EXPECT_FALSE(r.error().setup) << c.name;
    // A refusal has to come before the host is asked for anything, or a refused request could
    // still touch the network.
    EXPECT_EQ(f.system->runs_started(), 0u) << c.name;
  }
}

TEST(ConnectRequest, OneTunnelAtATimeAndIdsCountEveryRun) {
  SharedFixture f("busy");
  auto first = handle_connect(f.shared, link_connect());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 1u);
  // A hold run may stand beside a tunnel: only a second tunnel is busy. It takes its id from the
  // same counter.
  EXPECT_EQ(handle_hold(f.shared, records::HoldCause{records::HoldCause::Failed{}}), 2u);
  auto second = handle_connect(f.shared, link_connect());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), service_record(records::ServiceCode::Busy, "another connection is running"));
  // An ending run still counts.
  handle_disconnect(*f.shared, records::Request::Disconnect{1, false});
  // The disconnect only asks run 1 to stop. It stays in the table until its body has ended, and
  // until then it still blocks a new tunnel.
  EXPECT_FALSE(handle_connect(f.shared, link_connect()));
  // Refusals take no number.
  ASSERT_TRUE(f.until([&] { return f.shared->runs.size() == 1; }));
  // Two refusals lie between id 2 and this call, so a counter raised before the checks would give
  // 5 here. The one run left in the table is the hold run.
  EXPECT_EQ(*handle_connect(f.shared, link_connect()), 3u);
}

TEST(ConnectRequest, FullSplitDropsNetworksAndAccountRunsKeepTheirClient) {
  SharedFixture f("account");
  auto c = account_connect();
  // The list has the largest size accepted, so the empty list the host receives below comes from
  // dropping it and not from a refusal.
  c.options.networks = std::vector<IpNetwork>(1024, *IpNetwork::parse("192.0.2.0/24"));
  c.kill_switch = true;
  c.exempt = true;
  ASSERT_TRUE(handle_connect(f.shared, std::move(c), 1000));
  // The host's record of the call is waited for, as the run does its work on the executor and not
  // wholly inside handle_connect.
  ASSERT_TRUE(f.until([&] { return f.system->connects().size() == 1; }));
  auto call = f.system->connects()[0];
  EXPECT_TRUE(call.account);
  EXPECT_TRUE(call.options.networks.empty());
  EXPECT_TRUE(call.kill_switch && call.held);
  EXPECT_TRUE(std::filesystem::is_directory(f.dir / "account"));
  std::lock_guard lock(f.shared->mu);
  ASSERT_EQ(f.shared->runs.size(), 1u);
  EXPECT_EQ(f.shared->runs[0].node_id, "n1");
  EXPECT_EQ(f.shared->runs[0].owner, 1000u);
  ASSERT_TRUE(f.shared->runs[0].control);
  // The run keeps the client that its request opened. handle_session needs it to pass a new token
  // on while the tunnel is up.
  EXPECT_EQ(f.shared->runs[0].control->session_token(), "tok-1");
}

TEST(HoldRequest, ALiveHoldRunIsReusedAnEndingOneIsNot) {
  SharedFixture f("hold");
  EXPECT_EQ(handle_hold(f.shared, records::HoldCause{records::HoldCause::Failed{}}), 1u);
  // The second request has another cause, yet it gets id 1 back, and the run keeps the cause it
  // was started with.
  EXPECT_EQ(handle_hold(f.shared, records::HoldCause{records::HoldCause::Restored{}}), 1u);
  {
    std::lock_guard lock(f.shared->mu);
    EXPECT_EQ(f.shared->runs[0].hold, records::HoldCause{records::HoldCause::Failed{}});
  }
  // The stopped run may still be in the table here. Reusing it would leave the caller with a hold
  // that is about to end, so a new run with id 2 is needed.
  stop_hold_runs(*f.shared);
  EXPECT_EQ(handle_hold(f.shared, records::HoldCause{records::HoldCause::Failed{}}), 2u);
}

TEST(SteerRequest, ReachesTheRunOrNamesTheMissingOne) {
  SharedFixture f("steer");
  auto id = handle_hold(f.shared, records::HoldCause{records::HoldCause::Failed{}});
  EXPECT_TRUE(handle_steer(*f.shared, id, records::SteerAction::Reconnect));
  {
    std::lock_guard lock(f.shared->mu);
    // Each channel holds a count that starts at 0 and goes up by one for each steer, so 1 means
    // delivered exactly once.
    EXPECT_EQ(f.shared->runs[0].steering.value(records::SteerAction::Reconnect), 1u);
  }
  auto r = handle_steer(*f.shared, 7, records::SteerAction::RouteSync);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), service_record(records::ServiceCode::Invalid, "nothing runs as 7"));
}

TEST(SteerRequest, EachActionReachesTheChannelsTheRunWasStartedWith) {
  SharedFixture f("steer-run");
  auto id = handle_connect(f.shared, link_connect());
  ASSERT_TRUE(id);
  ASSERT_EQ(f.system->runs_started(), 1u);
  // What the run's session watches, as the host received it.
  const SteerChannels run_side = f.system->steering_of(0);
  const std::array actions{records::SteerAction::OtherTransport, records::SteerAction::Reconnect,
                           records::SteerAction::RouteSync, records::SteerAction::ReleaseDns};
  for (std::size_t i = 0; i < actions.size(); ++i) {
    // Subscribed before the steer, so that the change it reports can only be the one made on the
    // next line.
    auto watching = run_side.subscribe(actions[i]);
    ASSERT_TRUE(handle_steer(*f.shared, *id, actions[i]));
    EXPECT_TRUE(watching.has_changed()) << i;
    // After step i the channels up to i stand at 1 and the later ones at 0. With i = 1,
    // OtherTransport and Reconnect read 1, RouteSync and ReleaseDns read 0. A steer sent to the
    // wrong channel, or sent twice, breaks this pattern.
    for (std::size_t j = 0; j < actions.size(); ++j)
      EXPECT_EQ(run_side.value(actions[j]), j <= i ? 1u : 0u) << "after " << i << ", action " << j;
  }
}

TEST(SessionRequest, ReachesAccountRunsOnly) {
  SharedFixture f("session");
  handle_session(*f.shared, "dropped", 0);  // no run: kept nowhere
  ASSERT_TRUE(handle_connect(f.shared, account_connect()));
  // Blanks round a token are cut off, and a token of blanks alone is dropped, so the run keeps
  // tok-2.
  handle_session(*f.shared, "  tok-2 ", 0);
  handle_session(*f.shared, "   ", 0);
  ASSERT_EQ(f.seam.accounts.size(), 1u);
  EXPECT_EQ(f.seam.accounts[0]->session_token(), "tok-2");
  // One adoption is the token of the connect request, the other is tok-2. The blank token adds
  // none.
  EXPECT_EQ(f.seam.accounts[0]->adopted(), 2);
}

TEST(SessionRequest, OnlyTheRunsOwnerOrRootReplacesItsToken) {
  struct Case {
    std::optional<uid_t> owner;
    std::optional<uid_t> from;
    bool replaced;
  };
  // The sender has to be the run's owner or uid 0. A sender with no known uid is turned away, and
  // so is uid 1000 when the run has no owner: a missing owner does not open the run to everyone.
  // Root reaches even such a run, as the test before this one shows.
  for (const auto& c : std::vector<Case>{{1000, 1000, true},
                                         {1000, 1001, false},
                                         {1000, 0, true},
                                         {1000, std::nullopt, false},
                                         {std::nullopt, 1000, false}}) {
    SharedFixture f("session-owner");
    ASSERT_TRUE(handle_connect(f.shared, account_connect(), c.owner));
    handle_session(*f.shared, "tok-2", c.from);
    ASSERT_EQ(f.seam.accounts.size(), 1u);
    EXPECT_EQ(f.seam.accounts[0]->session_token(), c.replaced ? "tok-2" : "tok-1")
        << "owner " << (c.owner ? std::to_string(*c.owner) : "none") << ", from "
        << (c.from ? std::to_string(*c.from) : "none");
  }
}

TEST(DisconnectRequest, ReleaseIsDueNowOnlyWithoutRuns) {
  SharedFixture f("disconnect");
  // True tells the caller to release the network itself, since no run is left whose end could do
  // it. The flag therefore stays unset.
  EXPECT_TRUE(handle_disconnect(*f.shared, records::Request::Disconnect{std::nullopt, true}));
  EXPECT_FALSE(f.shared->release_when_idle);
  ASSERT_TRUE(handle_connect(f.shared, link_connect()));
  // The release wish is kept even though id 99 matches nothing: the flag is set while the live run
  // goes on untouched.
  EXPECT_FALSE(handle_disconnect(*f.shared, records::Request::Disconnect{99, true}));  // unknown id: nothing stopped
  {
    std::lock_guard lock(f.shared->mu);
    EXPECT_FALSE(f.shared->runs[0].stop.is_cancelled());
    EXPECT_TRUE(f.shared->release_when_idle);
  }
  // With no id the request is not tied to one run, so the live run is stopped. No release is asked
  // for, hence false again.
  EXPECT_FALSE(handle_disconnect(*f.shared, records::Request::Disconnect{std::nullopt, false}));
  std::lock_guard lock(f.shared->mu);
  EXPECT_TRUE(f.shared->runs[0].stop.is_cancelled());
}

TEST(DisconnectRequest, TheLastRunReleasesUnlessANewConnectCameFirst) {
  {
    SharedFixture f("release-last");
    ASSERT_TRUE(handle_connect(f.shared, link_connect()));
    // Here the run is still listed when the request arrives, so the release is put off. The end of
    // the last run carries it out once and clears the flag.
    handle_disconnect(*f.shared, records::Request::Disconnect{std::nullopt, true});
    ASSERT_TRUE(f.until([&] { return f.system->releases() == 1; }));
    EXPECT_FALSE(f.shared->release_when_idle);
  }
  SharedFixture f("pending");
  handle_hold(f.shared, records::HoldCause{records::HoldCause::Failed{}});
  EXPECT_FALSE(handle_disconnect(*f.shared, records::Request::Disconnect{std::nullopt, true}));
  // The new connect withdraws the pending release. Otherwise the end of the hold run could let the
  // network go underneath the new tunnel.
  ASSERT_TRUE(handle_connect(f.shared, link_connect()));
  EXPECT_FALSE(f.shared->release_when_idle);
  // Waits for the hold run to leave the table, because only then does a count of zero releases
  // prove anything.
  ASSERT_TRUE(f.until([&] {
    std::lock_guard lock(f.shared->mu);
    return f.shared->runs.size() == 1;
  }));
  EXPECT_EQ(f.system->releases(), 0);
}

TEST(ServiceStatus, ListsRunsInOrderWithTheKillSwitchFlags) {
  SharedFixture f("status");
  f.system->engaged = true;
  auto empty = build_status(*f.shared);
  EXPECT_EQ(empty.version, "0.1.84");
  EXPECT_TRUE(empty.runs.empty());
  EXPECT_TRUE(empty.kill_switch_supported && empty.kill_switch_engaged);
  ASSERT_TRUE(handle_connect(f.shared, account_connect()));
  handle_hold(f.shared, records::HoldCause{records::HoldCause::Failed{}});
  handle_disconnect(*f.shared, records::Request::Disconnect{2, false});
  // Read straight after the disconnect, while run 2 is still in the table. That is why it is
  // listed, and as ending.
  auto st = build_status(*f.shared);
  ASSERT_EQ(st.runs.size(), 2u);
  EXPECT_EQ(st.runs[0].kind, records::RunKind::Tunnel);
  EXPECT_EQ(st.runs[0].node_id, "n1");
  EXPECT_FALSE(st.runs[0].ending);
  EXPECT_EQ(st.runs[1].kind, records::RunKind::Hold);
  EXPECT_EQ(st.runs[1].hold, records::HoldCause{records::HoldCause::Failed{}});
  EXPECT_TRUE(st.runs[1].ending);
}

}  // namespace
}  // namespace qel::test

namespace qel::test {
namespace {

using namespace qel::client;
using namespace qel::client::service;

TEST(ConnectThroughTheRealParsers, LinkAndAccountFaultsCarryTheirContext) {
  SharedFixture f("real-seam");
  // Built by hand so that default_target_seam() takes the place of the fixture's fake one. The
  // host stays the recording one, so no real run can start.
  auto shared = std::make_shared<ServiceShared>(f.system, f.dir, f.io.get_executor(), f.clock, default_target_seam(),
                                                f.hub, qel::test::started_pool(2));
  auto bad_link = handle_connect(shared, link_connect("  http://node.example:443  "));
  ASSERT_FALSE(bad_link);
  // The chain has a single entry: the parser's reason is joined to the context after a colon and
  // is not added as a second element.
  EXPECT_EQ(bad_link.error().chain,
            std::vector<std::string>{"the connection link is not valid: a link starts with qel://"});
  auto bad_control = handle_connect(shared, account_connect("not an address"));
  ASSERT_FALSE(bad_control);
  EXPECT_EQ(bad_control.error().root, records::ErrorRoot{records::ErrorRoot::Service{records::ServiceCode::Invalid}});
  EXPECT_EQ(f.system->runs_started(), 0u);
}

}  // namespace
}  // namespace qel::test
