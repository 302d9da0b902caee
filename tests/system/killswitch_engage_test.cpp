// The firewall kill switch over a recording firewall: what engage, release
// and the widenings install and store, how failures leave things, and the
// restore at service start.
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "killswitch_fakes.hpp"
#include "qel-client/firewall/kill_switch.hpp"
#include "qel-client/firewall/restore.hpp"
#include "qel-observe/log_capture.hpp"
#include "file_text.hpp"

namespace qel::client::firewall {
namespace {

using client::testing::FakeFirewall;
using client::testing::TempDir;

using qel::test::file_text;

void write_file(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Gives each test its own state folder and a fake firewall it shares with the kill switch, so a
// test can inject failures and read the calls made. Member order matters: `ks_` is built from
// `fw_` and the folder, and `scope_` refers to `capture_`, so both must be declared after what
// they use.
class KillSwitchEngage : public ::testing::Test {
 protected:
  KillSwitchEngage() : fw_(std::make_shared<FakeFirewall>()), ks_(fw_, StateStore::in_folder(dir_.path())) {}

  std::filesystem::path state_file() const { return dir_.path() / "kill-switch-state.json"; }
  // Counts exact matches among the events captured so far, so a test can tell a message logged
  // once from one repeated.
  std::size_t count(std::string_view message) const {
    std::size_t n = 0;
    for (const auto& e : capture_.events())
      if (e.message == message) ++n;
    return n;
  }

  TempDir dir_;
  std::shared_ptr<FakeFirewall> fw_;
  FirewallKillSwitch ks_;
  observe::CaptureDispatcher capture_;
  observe::ScopedDispatcher scope_{capture_};
};

records::Allow sample() {
  records::Allow a;
  a.endpoints = {*SocketAddr::parse("192.0.2.10:4433")};
  a.hosts = {*IpAddr::parse("198.51.100.7"), *IpAddr::parse("198.51.100.7"), *IpAddr::parse("192.0.2.20")};
  a.local_networks = {*IpNetwork::parse("10.0.0.0/9"), *IpNetwork::parse("10.128.0.0/9")};
  return a;
}

TEST_F(KillSwitchEngage, StoresNormalizedAllowancesAndLogsOnlyChanges) {
  ASSERT_TRUE(ks_.engage(sample()));
  EXPECT_TRUE(firewall_engaged_here());
  // Compares the whole text, so key order, the explicit nulls and the absence of spaces are all
  // part of what is checked.
  EXPECT_EQ(file_text(state_file()),
            R"({"allow":{"tunnel_interface":null,"endpoints":["192.0.2.10:4433"],"hosts":["192.0.2.20","198.51.100.7"],)"
            R"("local_networks":["10.0.0.0/8"]},"pf_token":null,"backend":null,"names":{}})");
  struct stat st {};
  ASSERT_EQ(::stat(state_file().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(count("the kill switch holds the network in the system firewall"), 1u);
  const auto events = capture_.events();
  const auto& info = events.back();
  EXPECT_EQ(info.field("tunnel"), "-");
  EXPECT_EQ(info.field("hosts"), "[192.0.2.20, 198.51.100.7]");
  EXPECT_EQ(info.field("local_networks"), "[10.0.0.0/8]");

  // Same allowances: the rules are replaced, nothing more is said.
  ASSERT_TRUE(ks_.engage(sample()));
  EXPECT_EQ(count("the kill switch holds the network in the system firewall"), 1u);
  // The second engage installs again although nothing changed; only the log message is held back.
  EXPECT_EQ(fw_->take_calls(), (std::vector<std::string>{"install 32", "install 32"}));
}

// Failing to store is logged but does not fail the operation: both engage and release still
// succeed. Each has its own message, and each must appear once with the path and the system's
// error.
TEST_F(KillSwitchEngage, AStateThatCannotBeWrittenNamesItsFileOnce) {
  // A folder where the state file belongs: every write of it fails.
  std::filesystem::create_directories(state_file() / "in-the-way");
  const std::string expected = "writing " + state_file().string() + ": Is a directory (os error 21)";
  ASSERT_TRUE(ks_.engage(sample()));
  ASSERT_TRUE(ks_.release());
  for (const char* message : {"the kill switch's state could not be kept", "the kill switch's state could not be updated"}) {
    SCOPED_TRACE(message);
    ASSERT_EQ(count(message), 1u);
    for (const auto& e : capture_.events()) {
      if (e.message == message) {
        EXPECT_EQ(e.field("error"), expected);
      }
    }
  }
}

// Engage replaces only the allowances and carries the token, the backend and the kept names over.
// Release clears the first three and still keeps the names.
TEST_F(KillSwitchEngage, KeepsWhatTheStoredStateCarries) {
  write_file(state_file(), R"({"allow":{"endpoints":[],"hosts":[],"local_networks":[]},"pf_token":"t","backend":"b",)"
                           R"("names":{"cp.example":["192.0.2.5"]}})");
  ASSERT_TRUE(ks_.engage(sample()));
  auto state = ks_.store().read();
  EXPECT_EQ(state.pf_token, "t");
  EXPECT_EQ(state.backend, "b");
  EXPECT_EQ(state.names.size(), 1u);
  ASSERT_TRUE(ks_.release());
  state = ks_.store().read();
  EXPECT_EQ(state.allow, records::Allow{});
  EXPECT_EQ(state.pf_token, std::nullopt);
  EXPECT_EQ(state.backend, std::nullopt);
  EXPECT_EQ(state.names.size(), 1u);
}

TEST_F(KillSwitchEngage, RefusesNamesThatAreNoDeviceName) {
  struct Case {
    std::string name;
    std::string want;
  };
  // The names fail for being empty, too long and for holding a NUL. The explicit length of 7 keeps
  // the bytes after the NUL, which a plain C string would lose; the message shows that byte
  // escaped.
  const Case cases[] = {
      {"", R"("" is not a network device name)"},
      {std::string(257, 'a'), "\"" + std::string(257, 'a') + "\" is not a network device name"},
      {std::string("qel\0tun", 7), R"("qel\0tun" is not a network device name)"},
  };
  for (const auto& c : cases) {
    records::Allow a;
    a.tunnel_interface = c.name;
    auto r = ks_.engage(a);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.want);
  }
  // The refusal comes before any side effect: no firewall call and no state file.
  EXPECT_TRUE(fw_->take_calls().empty());
  EXPECT_FALSE(std::filesystem::exists(state_file()));
}

TEST_F(KillSwitchEngage, HoldsWithoutAMissingTunnelAdapter) {
  records::Allow a;
  a.tunnel_interface = "qeltun9";
  ASSERT_TRUE(ks_.engage(a));
  ASSERT_TRUE(fw_->installed_plan);
  for (const auto& f : *fw_->installed_plan) EXPECT_NE(f.name, kTunnelFilter);
  // The name is stored even though no filter could be made for it, so what is stored and what is
  // installed differ here.
  EXPECT_EQ(ks_.store().stored_allowances().tunnel_interface, "qeltun9");
  const auto events = capture_.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().message, "the tunnel adapter is not there; holding without it");
  EXPECT_EQ(events.front().target, "qel_client::firewall::wfp::system");
  EXPECT_EQ(events.front().field("error"), "finding the tunnel adapter failed: 0x00000013");

  // Once the adapter exists, the same allowances produce the tunnel filter, at the second place in
  // the plan.
  fw_->interfaces.insert("qeltun9");
  ASSERT_TRUE(ks_.engage(a));
  EXPECT_EQ(fw_->installed_plan->at(1).name, kTunnelFilter);
}

TEST_F(KillSwitchEngage, AFailingFifthFilterChangesNothing) {
  ASSERT_TRUE(ks_.engage(records::Allow{}));
  const auto plan_before = fw_->installed_plan;
  const auto state_before = file_text(state_file());
  // The first engage set this flag. Clearing it lets the last check show that a failed engage does
  // not set it again.
  set_firewall_engaged_here(false);

  fw_->fail_at_filter = 4;
  auto r = ks_.engage(sample());
  ASSERT_FALSE(r);
  // Layer 0 with these allowances: loopback, DHCP, node, two control
  // plane hosts: the fifth is the second host.
  EXPECT_EQ(r.error().display(), "QEL kill switch: control plane failed: 0x80320001");
  EXPECT_EQ(fw_->installed_plan, plan_before);
  EXPECT_EQ(file_text(state_file()), state_before);
  EXPECT_FALSE(firewall_engaged_here());
}

TEST_F(KillSwitchEngage, ReleaseErrorsAndSuccess) {
  // Nothing installed: success, empty allowances stored.
  ASSERT_TRUE(ks_.release());
  EXPECT_EQ(ks_.store().read(), records::State{});
  EXPECT_TRUE(std::filesystem::exists(state_file()));
  EXPECT_EQ(count("the kill switch let go of the network"), 1u);

  ASSERT_TRUE(ks_.engage(sample()));
  const auto state_before = file_text(state_file());
  // When removal fails, the rules are still there, so the flag and the stored allowances must stay
  // as they were.
  fw_->fail_remove = true;
  auto r = ks_.release();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "removing the kill switch's filters: committing the filters failed: 0x00000005");
  EXPECT_TRUE(firewall_engaged_here());
  EXPECT_EQ(file_text(state_file()), state_before);

  fw_->fail_remove = false;
  fw_->engine_down = true;
  r = ks_.release();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "opening the filtering engine (administrator rights needed) failed: 0x00000005");
  // With the engine down the kill switch cannot see the installed rules, so it reports nothing
  // engaged and nothing held, although the rules were not removed. The release after the engine
  // returns is what really ends the hold.
  EXPECT_FALSE(ks_.engaged());
  EXPECT_EQ(ks_.held_allowances(), std::nullopt);

  fw_->engine_down = false;
  ASSERT_TRUE(ks_.release());
  EXPECT_FALSE(firewall_engaged_here());
  EXPECT_FALSE(ks_.engaged());
}

TEST_F(KillSwitchEngage, StoredStateReadsDefaultOnAnythingUnusable) {
  // The flag says whether the one host in the text should be read. Text after a complete object
  // spoils the whole state, while an unknown key is ignored. The last case is the array form,
  // where fields are known by position.
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"{}", false},
      {R"({"allow":{"endpoints":[],"hosts":[]}})", false},
      {R"({"allow":{"endpoints":[],"hosts":["192.0.2.1"],"local_networks":[]}} x)", false},
      {R"({"allow":{"endpoints":[],"hosts":["192.0.2.1"],"local_networks":[]},"extra":1})", true},
      {R"([{"endpoints":[],"hosts":["192.0.2.1"],"local_networks":[]}])", true},
  };
  for (const auto& [text, readable] : cases) {
    SCOPED_TRACE(text);
    write_file(state_file(), text);
    const auto allow = ks_.store().stored_allowances();
    EXPECT_EQ(allow.hosts.size(), readable ? 1u : 0u);
  }
  std::filesystem::remove(state_file());
  EXPECT_EQ(ks_.store().read(), records::State{});
}

TEST_F(KillSwitchEngage, KeptNameAddresses) {
  const auto& store = ks_.store();
  const auto a1 = *IpAddr::parse("192.0.2.1"), a2 = *IpAddr::parse("2001:db8::1");
  // Names that are IP addresses themselves, v4 or v6, and names with an empty address list are not
  // kept, so not even the file is created.
  store.keep_name_addresses("192.0.2.9", {a1});
  store.keep_name_addresses("2001:db8::9", {a1});
  store.keep_name_addresses("cp.example", {});
  EXPECT_FALSE(std::filesystem::exists(state_file()));

  // The list is stored sorted and without duplicates, while the lookup of the name is
  // case-sensitive.
  store.keep_name_addresses("cp.example", {a2, a1, a1});
  EXPECT_EQ(store.kept_addresses("cp.example"), (std::vector<IpAddr>{a1, a2}));
  EXPECT_EQ(store.kept_addresses("CP.example"), std::nullopt);

  // The same list in another order writes nothing: a rewrite would replace
  // the array form below with the object form.
  const std::string array_form = R"([{"endpoints":[],"hosts":[],"local_networks":[]},null,null,)"
                                 R"({"cp.example":["192.0.2.1","2001:db8::1"]}])";
  write_file(state_file(), array_form);
  store.keep_name_addresses("cp.example", {a2, a1});
  EXPECT_EQ(file_text(state_file()), array_form);

  // With `cp.example` already kept, the first 63 names fill the store to 64 and the last one
  // forces one out. That is `cp.example`, because "c" sorts before "h"; age plays no part.
  for (int i = 0; i < 64; ++i) store.keep_name_addresses(fmt::format("host{:02}.example", i), {a1});
  const auto names = store.read().names;
  EXPECT_EQ(names.size(), 64u);
  EXPECT_FALSE(names.contains("cp.example"));  // byte-wise smallest went
  EXPECT_TRUE(names.contains("host00.example"));
  EXPECT_TRUE(names.contains("host63.example"));
}

TEST_F(KillSwitchEngage, WideningsAndMoves) {
  // Nothing installed: no widening engages.
  EXPECT_EQ(ks_.widen_for_hosts({*IpAddr::parse("192.0.2.1")}), Widening::NotEngaged);
  EXPECT_EQ(ks_.widen_for_server(*SocketAddr::parse("192.0.2.10:4433"), {}), Widening::NotEngaged);
  EXPECT_EQ(ks_.move_to_tunnel(records::Allow{}), Widening::NotEngaged);
  // A widening asks the firewall what is installed and stops there when nothing is.
  for (const auto& c : fw_->take_calls()) EXPECT_EQ(c, "list");

  ASSERT_TRUE(ks_.engage(records::Allow{}));
  EXPECT_EQ(ks_.widen_for_hosts({*IpAddr::parse("192.0.2.1")}), Widening::Done);
  EXPECT_EQ(ks_.widen_for_server(*SocketAddr::parse("192.0.2.10:4433"), {*IpAddr::parse("192.0.2.1")}),
            Widening::Done);
  // Taking the calls empties the record, so the check below sees only what the repeated widening
  // does.
  fw_->take_calls();
  // Already allowed: let past without a new install.
  EXPECT_EQ(ks_.widen_for_server(*SocketAddr::parse("192.0.2.10:4433"), {*IpAddr::parse("192.0.2.1")}),
            Widening::Done);
  EXPECT_EQ(fw_->take_calls(), std::vector<std::string>{"list"});

  records::Allow tunnel;
  tunnel.tunnel_interface = "qeltun0";
  tunnel.endpoints = {*SocketAddr::parse("192.0.2.11:443")};
  EXPECT_EQ(ks_.move_to_tunnel(tunnel), Widening::Done);
  const auto held = ks_.held_allowances();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->tunnel_interface, "qeltun0");
  EXPECT_EQ(held->hosts, std::vector<IpAddr>{*IpAddr::parse("192.0.2.1")});
  EXPECT_EQ(held->endpoints, std::vector<SocketAddr>{*SocketAddr::parse("192.0.2.11:443")});
}

// Each widening reads the held allowances, adds to them and engages the result. If two could
// interleave, the later install would drop the other's host and the final count would fall short.
TEST_F(KillSwitchEngage, ConcurrentWideningsBothSurvive) {
  ASSERT_TRUE(ks_.engage(records::Allow{}));
  // A slow firewall widens the gap between reading and engaging.
  fw_->install_delay = std::chrono::microseconds(300);
  constexpr int kEach = 25;
  auto widen = [&](int base) {
    for (int i = 0; i < kEach; ++i)
      ASSERT_EQ(ks_.widen_for_hosts({IpAddr::v4(0xC0000200u + static_cast<std::uint32_t>(base + i))}), Widening::Done);
  };
  std::thread a(widen, 0), b(widen, 100);
  a.join();
  b.join();
  EXPECT_EQ(ks_.held_allowances()->hosts.size(), 2u * kEach);
}

class KillSwitchRestore : public KillSwitchEngage {
 protected:
  // The callback stands for the check whether the app is still there. It counts its calls, so
  // tests can tell if the question was asked at all.
  bool restore(bool present) {
    asked_ = 0;
    return restore_kill_switch(ks_, [&] {
      ++asked_;
      return present;
    });
  }
  int asked_ = 0;
};

TEST_F(KillSwitchRestore, RulesOutlivedTheServiceWithTheAppPresent) {
  ASSERT_TRUE(ks_.engage(sample()));
  const auto before = file_text(state_file());
  fw_->take_calls();
  capture_.clear();
  EXPECT_TRUE(restore(true));
  EXPECT_EQ(asked_, 1);
  // Only a look at the installed rules: they stay as they are, and the stored file is not
  // rewritten either.
  EXPECT_EQ(fw_->take_calls(), std::vector<std::string>{"list"});
  EXPECT_EQ(file_text(state_file()), before);
  EXPECT_TRUE(capture_.contains(
      "the kill switch's rules outlived the service: the network stays held until the user connects or disconnects"));
}

TEST_F(KillSwitchRestore, AppGoneLetsGo) {
  ASSERT_TRUE(ks_.engage(sample()));
  EXPECT_FALSE(restore(false));
  EXPECT_FALSE(fw_->installed_plan);
  EXPECT_EQ(ks_.store().stored_allowances(), records::Allow{});
  EXPECT_TRUE(capture_.contains("the app this service belongs to is gone: the kill switch lets go"));
  EXPECT_TRUE(capture_.contains("the kill switch let go of the network"));

  // Stored allowances without rules, app gone: released all the same.
  records::Allow stored = sample();
  records::State s;
  s.allow = stored;
  // The release above removed the rules, so this leaves stored allowances with nothing installed,
  // as after a restart.
  ASSERT_TRUE(ks_.store().write(s));
  EXPECT_FALSE(restore(false));
  EXPECT_EQ(ks_.store().stored_allowances(), records::Allow{});
}

TEST_F(KillSwitchRestore, NothingStoredDoesNothing) {
  capture_.clear();
  EXPECT_FALSE(restore(true));
  // With no rules and nothing stored there is nothing to decide, so the app's presence is not even
  // asked for.
  EXPECT_EQ(asked_, 0);
  EXPECT_TRUE(capture_.events().empty());
  EXPECT_FALSE(std::filesystem::exists(state_file()));
}

TEST_F(KillSwitchRestore, RestartHoldsAgainWithoutTheTunnel) {
  records::State s;
  s.allow = sample();
  s.allow.tunnel_interface = "qeltun0";
  // The adapter exists on purpose: the missing tunnel filter below then comes from the restore
  // dropping the tunnel, not from a failed adapter lookup.
  fw_->interfaces.insert("qeltun0");
  ASSERT_TRUE(ks_.store().write(s));
  EXPECT_TRUE(restore(true));
  ASSERT_TRUE(fw_->installed_plan);
  for (const auto& f : *fw_->installed_plan) EXPECT_NE(f.name, kTunnelFilter);
  // The tunnel is dropped from the stored state too, while the endpoint remains allowed.
  EXPECT_EQ(ks_.store().stored_allowances().tunnel_interface, std::nullopt);
  EXPECT_EQ(ks_.store().stored_allowances().endpoints.size(), 1u);
  EXPECT_TRUE(capture_.contains(
      "the computer restarted while the kill switch held the network: it is held again until the user connects or "
      "disconnects"));
}

TEST_F(KillSwitchRestore, HoldingAgainFails) {
  records::State s;
  s.allow = sample();
  ASSERT_TRUE(ks_.store().write(s));
  const auto before = file_text(state_file());
  // Holding again fails at the engine. The stored allowances must survive that unchanged, so a
  // later start can still find them.
  fw_->engine_down = true;
  EXPECT_FALSE(restore(true));
  EXPECT_EQ(file_text(state_file()), before);
  const auto events = capture_.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().message, "the kill switch could not hold the network again");
  EXPECT_EQ(events.back().field("error"), "opening the filtering engine (administrator rights needed) failed: 0x00000005");
}

// The app's presence decides between holding and letting go: a folder
// that cannot be looked into must not count as the app being gone.
TEST(WindowProgramPresence, OnlyAFolderSeenWithoutTheAppLetsGo) {
  TempDir dir;
  const auto with_app = dir.path() / "with";
  const auto without = dir.path() / "without";
  const auto looping = dir.path() / "looping";
  for (const auto& f : {with_app, without, looping}) std::filesystem::create_directories(f);
  std::ofstream(with_app / "QEL") << "app";
  // Looking up QEL fails with ELOOP, which even root cannot get past.
  std::filesystem::create_symlink("QEL", looping / "QEL");
  // Far longer than a file name may be, so the lookup fails with an error other than "not found".
  std::string too_long(5000, 'a');
  struct Case {
    std::filesystem::path folder;
    bool present;
  };
  // A missing folder counts as the app being gone, just like a readable folder without it. The
  // loop and the overlong name are lookups that fail for other reasons, so they count as present
  // and the hold stays.
  for (const auto& c : {Case{with_app, true}, Case{without, false}, Case{dir.path() / "missing", false},
                        Case{looping, true}, Case{dir.path() / too_long, true}})
    EXPECT_EQ(window_program_in(c.folder), c.present) << c.folder.native().substr(0, 80);
}

}  // namespace
}  // namespace qel::client::firewall
