/*
 * Drives start_connection and the functions beside it through a FakeHost, then reads back what
 * changed: the window's fields, the files in the host's folder, the save counter and the requests
 * the fake service recorded. A start first settles its target, either a link or an account node,
 * and a target that cannot be settled leaves files and save counter untouched. The connection
 * itself runs as a task, so the link case pumps the host until that task has finished before it
 * reads the requests. State from an earlier attempt is planted on purpose, because a start has to
 * clear or replace it.
 */
#include "qel-platform/coro_warnings.hpp"
// Starting a connection from the window's state: the link or the node,
// the options from the settings, the files it writes and the request the
// service then receives.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "connection_bench.hpp"
#include "qel-control/identity_file.hpp"
#include "qel-gui/connection/start.hpp"
#include "file_text.hpp"

namespace qel::gui {
namespace {

namespace fs = std::filesystem;
using records::Message;
using records::Request;
using testing::FakeHost;
using testing::kGoodLink;
using testing::node;

using qel::test::file_text;

// Answers connect with a run that ends at once.
void start_and_end(qel::test::FakeConnection& c) {
  c.greet();
  // The handler holds this by reference, so it may only be called while this frame lives. Started
  // and Ended of one connect carry the same id and the increment comes last: the first connect
  // gets 7 and 7, the second 8 and 8.
  std::uint64_t next = 7;
  c.serve([&](const Request& r) -> std::optional<Message> {
    // Whatever else the task asks is simply acknowledged, so only a connect can begin a run.
    if (!std::holds_alternative<records::Connect>(r.body)) return Message{Message::Done{}};
    c.send(Message{Message::Started{next}});
    return Message{Message::Ended{next++, std::nullopt}};
  });
}

// Keeps the order of arrival and copies each request out, so a caller can index attempts: [0] is
// the first start, [1] the second.
std::vector<records::Connect> connects(const FakeHost& host) {
  std::vector<records::Connect> out;
  for (const auto& r : host.service.requests())
    if (auto* c = std::get_if<records::Connect>(&r.body)) out.push_back(*c);
  return out;
}

// The new id goes first, the others keep their order without it, and the list is cut at three.
// With a, x, b, x and the new id x, both old entries go and x, a, b remains; with a, b, c and d,
// the c falls off the end.
TEST(ConnectionStart, RecentListKeepsTheNewestThreeOnce) {
  using V = std::vector<std::string>;
  const std::vector<std::tuple<V, std::string, V>> cases = {
      {{"a", "b", "c"}, "c", {"c", "a", "b"}},
      {{"a", "b", "c"}, "d", {"d", "a", "b"}},
      {{"a", "x", "b", "x"}, "x", {"x", "a", "b"}},
      {{}, "a", {"a"}},
  };
  for (const auto& [before, id, after] : cases) EXPECT_EQ(recent_with(before, id), after) << id;
}

TEST(ConnectionStart, OptionsFollowTheSettings) {
  LinkSettings s;
  // Four lines: a network, a line that does not parse, an empty one and a network with spaces
  // around it. Two survive, which is the count expected below whenever splitting is on.
  s.split_networks = "10.1.0.0/16\nnot a network\n\n 10.2.0.0/16 ";
  s.local_networks = "192.168.0.0/16\nbad";
  s.bypass_local = false;
  s.transport = records::Transport::Tcp;
  s.adblock = true;
  // 7 stands for a stored number with no mode of its own; it lands on Exclude, not on Full.
  const std::vector<std::pair<std::uint8_t, records::SplitMode>> modes = {{0, records::SplitMode::Full},
                                                                          {1, records::SplitMode::Include},
                                                                          {2, records::SplitMode::Exclude},
                                                                          {7, records::SplitMode::Exclude}};
  for (const auto& [mode, want] : modes) {
    s.split_mode = mode;
    auto o = connection_options(s);
    EXPECT_EQ(o.split, want) << int(mode);
    // Full drops the networks even though the text still holds two, so a list kept from another
    // mode does not travel with the request.
    EXPECT_EQ(o.networks.size(), want == records::SplitMode::Full ? 0u : 2u) << int(mode);
    // Sent whatever bypass_local says; the line that is not a network is left out.
    ASSERT_EQ(o.local_networks.size(), 1u);
    EXPECT_FALSE(o.bypass_local);
    EXPECT_EQ(o.transport, records::Transport::Tcp);
    EXPECT_TRUE(o.adblock);
    // Nothing above touched these two, so they show what untouched settings give.
    EXPECT_FALSE(o.keep_dns);
    EXPECT_FALSE(o.allow_ipv6);
  }
}

TEST(ConnectionStart, LinkIsTrimmedSentAndKeptOwnerOnly) {
  FakeHost host(start_and_end);
  // The padding must be gone both from the file and from the request; both are compared with the
  // bare link below.
  host.link_value = "  " + kGoodLink + "\n";
  host.link_settings.kill_switch = true;
  host.fields.connection_notice = Worded::same("old notice");
  host.fields.offer_purchase = true;
  host.fields.hold_notice = Worded::same("held");
  // A copy left readable by everyone by an earlier version.
  fs::create_directories(host.folder);
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // mode is changed.
  std::ofstream(host.folder / kLinkFile) << "qel://old";
  // Writing over an existing file keeps its mode, so the 0600 check below fails if the start
  // merely truncates this one.
  fs::permissions(host.folder / kLinkFile, fs::perms(0644));
  start_connection(host.fields, host);
  ASSERT_TRUE(host.fields.connection);
  EXPECT_FALSE(host.fields.connection_notice);
  EXPECT_FALSE(host.fields.offer_purchase);
  EXPECT_FALSE(host.fields.hold_notice);
  EXPECT_TRUE(host.fields.connection->node_id.empty());
  // This flag travels with the stop handle; the disconnect request of a followed run carries it as
  // its second field.
  EXPECT_TRUE(host.fields.connection->stop.release->load());
  EXPECT_EQ(host.saves, 1);

  const auto file = host.folder / kLinkFile;
  EXPECT_EQ(file_text(file), kGoodLink);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(host.run_until([&] { return host.fields.connection->task.is_finished(); }));
  auto sent = connects(host);
  ASSERT_EQ(sent.size(), 1u);
  const auto* target = std::get_if<records::Target::Link>(&sent[0].target.body);
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->link, kGoodLink);
  // Loading from the same folder gives the identity the start stored there. Had the start not kept
  // it, this call would create another one and the two would differ.
  EXPECT_EQ(target->identity, control::load_or_create_identity(host.folder)->to_base64());
  EXPECT_TRUE(sent[0].kill_switch);
  EXPECT_FALSE(sent[0].exempt);

  // A second attempt under a parked hold is exempt from it.
  host.fields.parked_hold = ParkedHold{std::move(*host.fields.connection), Worded::same("held"), false};
  // Moving out of an optional leaves it engaged, so without the reset the assertion after the
  // second start could pass on the emptied connection.
  host.fields.connection.reset();
  start_connection(host.fields, host);
  ASSERT_TRUE(host.fields.connection);
  ASSERT_TRUE(host.run_until([&] { return host.fields.connection->task.is_finished(); }));
  sent = connects(host);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[1].exempt);
}

TEST(ConnectionStart, AnInvalidLinkWritesAndSpawnsNothing) {
  FakeHost host(start_and_end);
  fs::create_directories(host.folder);
  std::ofstream(host.folder / kLinkFile) << "previous";
  host.link_value = "qel://127.0.0.1:4433?pin=short&token=t";
  host.fields.offer_purchase = true;
  // The log outlives a single case; clearing it ties the match at the end to this start.
  testing::link_log().clear();
  start_connection(host.fields, host);
  EXPECT_FALSE(host.fields.connection);
  ASSERT_TRUE(host.fields.connection_notice);
  EXPECT_EQ(host.fields.connection_notice->in({}), "The connection link is not valid. Copy it again from the server.");
  // The purchase offer is withdrawn even though the start fails, so it does not stand beside the
  // new notice.
  EXPECT_FALSE(host.fields.offer_purchase);
  EXPECT_EQ(file_text(host.folder / kLinkFile), "previous");
  EXPECT_EQ(host.saves, 0);
  EXPECT_TRUE(testing::link_log().contains("the connection link is not valid"));
}

TEST(ConnectionStart, AccountNodeChoiceAndSignIn) {
  struct Case {
    std::string name;
    std::vector<records::Node> nodes;
    std::optional<std::string> chosen;
    std::optional<std::string> session;
    std::string want_node;  // empty: no connection
    std::optional<std::string> want_notice;
  };
  // A choice that is not allowed or not listed falls back to the first allowed node: with b
  // barred, a is taken. Having no allowed node yields neither connection nor notice, while a
  // missing session yields a notice.
  const std::vector<Case> cases = {
      {"chosen and allowed", {node("a"), node("b")}, "b", "tok", "b", std::nullopt},
      {"chosen but not allowed", {node("a"), node("b", false)}, "b", "tok", "a", std::nullopt},
      {"chosen but not listed", {node("a")}, "zz", "tok", "a", std::nullopt},
      {"automatic", {node("a", false), node("c")}, std::nullopt, "tok", "c", std::nullopt},
      {"no node at all", {node("a", false)}, std::nullopt, "tok", "", std::nullopt},
      {"not signed in", {node("a")}, "a", std::nullopt, "", "Not signed in yet. Wait a moment, or sign in again."},
  };
  for (const auto& c : cases) {
    FakeHost host(start_and_end);
    host.use_accounts(c.session);
    host.node_list = c.nodes;
    host.chosen = c.chosen;
    // Already full, so a successful start must push z out: b gives b, x, y.
    host.recent = {"x", "y", "z"};
    host.fields.connection_notice = Worded::same("old");
    start_connection(host.fields, host);
    EXPECT_EQ(host.fields.connection_notice ? std::optional(host.fields.connection_notice->in({})) : std::nullopt,
              c.want_notice)
        << c.name;
    if (c.want_node.empty()) {
      EXPECT_FALSE(host.fields.connection) << c.name;
      EXPECT_EQ(host.recent, (std::vector<std::string>{"x", "y", "z"})) << c.name;
      EXPECT_EQ(host.saves, 0) << c.name;
      continue;
    }
    ASSERT_TRUE(host.fields.connection) << c.name;
    EXPECT_EQ(host.fields.connection->node_id, c.want_node) << c.name;
    EXPECT_EQ(host.recent, (std::vector<std::string>{c.want_node, "x", "y"})) << c.name;
    // Ids are joined by line breaks, with none after the last.
    EXPECT_EQ(file_text(host.folder / kRecentFile), c.want_node + "\nx\ny") << c.name;
  }
}

TEST(ConnectionStart, AccountTargetCarriesTheSessionAndTheNode) {
  FakeHost host(start_and_end);
  host.use_accounts(std::nullopt);
  EXPECT_FALSE(account_target(*host.control, node("a")));
  host.control->store_session("tok");
  // The address in use leads the list and the other follows as a fallback: index 1 puts port 10
  // ahead of port 9.
  host.control->set_address_in_use(1);
  auto target = account_target(*host.control, node("a"));
  ASSERT_TRUE(target);
  const auto& account = std::get<records::Target::Account>(target->body);
  EXPECT_EQ(account.control, (std::vector<std::string>{"https://127.0.0.1:10", "https://127.0.0.1:9"}));
  EXPECT_EQ(account.identity, host.control->identity().to_base64());
  EXPECT_EQ(account.session, "tok");
  EXPECT_EQ(account.node, node("a"));
}

}  // namespace
}  // namespace qel::gui
