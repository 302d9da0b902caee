// Device identity file, state folder and device name, the live tunnel's
// allowances, and the small run error values.
#include "qel-platform/coro_warnings.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qel-control/identity_file.hpp"
#include "qel-control/state_dir.hpp"
#include "qel-client/device/tunnel_facts.hpp"
#include "qel-records/debug_text.hpp"
#include "qel-records/run_errors.hpp"
#include "qel-observe/log_capture.hpp"
#include "support/run_sync.hpp"
#include "file_text.hpp"
#include "killswitch_fakes.hpp"

namespace qel::client {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using testing::TempDir;
using qel::test::file_text;

// Gives the permission bits with setuid, setgid and sticky included, or 0 when stat fails. A
// missing file therefore fails a comparison with 0600 or 0700 instead of passing unnoticed.
unsigned mode_of(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Directory order is unspecified, so callers compare against at most one name. Hidden files are
// listed as well, which is how a leftover temporary file would show.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

TEST(DeviceIdentity, CreatedOnceThenRead) {
  TempDir tmp;
  // Neither level exists yet, so the call has to make both, and the mode of each is checked below.
  auto folder = tmp.path() / "a" / "b";
  observe::CaptureDispatcher log;
  // Declared after log, so it is destroyed first and events are not sent to a dispatcher that is
  // already gone.
  observe::ScopedDispatcher scope(log);
  auto first = control::load_or_create_identity(folder);
  ASSERT_TRUE(first) << first.error().display();
  auto file = folder / "identity.key";
  std::string text = file_text(file);
  EXPECT_EQ(text, first->to_base64() + "\n");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(tmp.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_THAT(names_in(folder), ::testing::ElementsAre("identity.key"));  // no temporary file left

  auto events = log.events();
  // The entries are indexed below, so a wrong count must end the test here.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, observe::Level::Warn);
  EXPECT_EQ(events[0].message, "making a new random device identity: it is lost with the file");
  EXPECT_EQ(events[0].field("path"), file.string());
  EXPECT_EQ(events[1].message, "device identity created");
  EXPECT_EQ(events[1].field("public_key"), first->public_key_base64());
  EXPECT_EQ(events[1].field("source"), "random");
  EXPECT_EQ(events[1].target, "qel_client::system");

  // Cleared so that the check at the end sees only the second call: reading an existing key logs
  // nothing.
  log.clear();
  auto second = control::load_or_create_identity(folder);
  ASSERT_TRUE(second);
  EXPECT_TRUE(*second == *first);
  EXPECT_THAT(log.events(), IsEmpty());
}

TEST(DeviceIdentity, SurroundingWhiteSpaceIsAccepted) {
  TempDir tmp;
  auto id = *core::Identity::generate();
  for (std::string tail : {"   ", "\r\n", "\n\n  \t"}) {
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before it is loaded. Truncating drops the previous round's content.
    std::ofstream(tmp.path() / "identity.key", std::ios::binary | std::ios::trunc) << "  " << id.to_base64() << tail;
    auto got = control::load_or_create_identity(tmp.path());
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_TRUE(*got == id);
  }
}

TEST(DeviceIdentity, BrokenKeyIsReportedAndLeftAlone) {
  TempDir tmp;
  auto file = tmp.path() / "identity.key";
  // Four ways to be broken: empty, not base64, base64 that decodes to just 3 bytes, and bytes that
  // are not UTF-8.
  for (std::string content : {std::string(), std::string("not base64!"), std::string("AAAA\n"), std::string("\xff\xfe")}) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
    auto got = control::load_or_create_identity(tmp.path());
    ASSERT_FALSE(got);
    // Bytes that are not text fail while the file is being read, so this case gets the reading
    // error, not the invalid key one.
    if (content == "\xff\xfe") {
      EXPECT_THAT(got.error().display(), ::testing::StartsWith("reading " + file.string() + ": "));
    } else {
      EXPECT_THAT(got.error().chain().front(), EndsWith(" is not a valid identity key"));
      EXPECT_EQ(got.error().chain().front(), file.string() + " is not a valid identity key");
    }
    // A broken key must not be replaced by a new one, since that would silently change the
    // device's identity.
    EXPECT_EQ(file_text(file), content);
  }
}

TEST(DeviceIdentity, ShortWriteLeavesNoKeyBehind) {
  TempDir tmp;
  // A child whose files may not grow past 20 bytes: the key's write fails
  // part way.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // The soft and the hard limit are both 20 bytes. SIGXFSZ is ignored above because its default
    // action would kill the child; ignored, the write fails with an error the code can handle. The
    // limit holds in the child only, so the parent can still write a whole key later.
    rlimit limit{20, 20};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The outcome travels back as the exit status, 3 for the expected failure. _exit skips
    // destructors and the test framework's shutdown, which belong to the parent.
    auto got = control::load_or_create_identity(tmp.path());
    ::_exit(got ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  // Neither a partial key nor a temporary file may remain. A partial key would be refused as
  // invalid on each later start.
  EXPECT_THAT(names_in(tmp.path()), IsEmpty());
  // The next start makes a whole key.
  auto id = control::load_or_create_identity(tmp.path());
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(file_text(tmp.path() / "identity.key"), id->to_base64() + "\n");
}

TEST(DeviceIdentity, FolderThatCannotBeMadeIsNamed) {
  TempDir tmp;
  // A regular file stands where a parent folder is needed. This fails for root as well, which a
  // permission check would not.
  std::ofstream(tmp.path() / "plain") << "x";
  auto got = control::load_or_create_identity(tmp.path() / "plain" / "sub");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().display(), ::testing::StartsWith("creating " + (tmp.path() / "plain" / "sub").string() + ": "));
}

TEST(DeviceIdentity, ExclusiveCreationNeverReplacesAndLeavesNoTemporary) {
  TempDir tmp;
  auto file = tmp.path() / "identity.key";
  ASSERT_TRUE(control::create_file_exclusively(file, "first\n", 0600));
  // The refused call must also clean up after itself: the folder listing below still holds one
  // name.
  auto again = control::create_file_exclusively(file, "second\n", 0600);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().display(), HasSubstr("File exists"));
  EXPECT_EQ(file_text(file), "first\n");
  EXPECT_THAT(names_in(tmp.path()), ::testing::ElementsAre("identity.key"));

  // A folder that refuses writes leaves neither file.
  if (::geteuid() != 0) {
    // Skipped for root, who is not held back by permission bits.
    auto locked = tmp.path() / "locked";
    fs::create_directories(locked);
    // Read and search without write: the folder can be entered, but no file can be made in it.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(control::create_file_exclusively(locked / "identity.key", "x", 0600));
    // Write permission comes back so that the folder can be removed afterwards.
    fs::permissions(locked, fs::perms::owner_all);
    EXPECT_THAT(names_in(locked), IsEmpty());
  }
}

TEST(DeviceState, StateDirAndHostName) {
  std::map<std::string, std::string, std::less<>> env;
  // Reads env by reference, so each change to the map below is seen by the next call. The
  // transparent std::less<> lets find take a string_view directly.
  control::EnvLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(control::state_dir_from(lookup), fs::path("/var/lib/QEL"));
  env["ProgramData"] = "/srv/data";
  EXPECT_EQ(control::state_dir_from(lookup), fs::path("/srv/data/QEL"));
  // ProgramData is still set here, so this shows LOCALAPPDATA winning over it. With neither set
  // the base is /var/lib, and QEL is appended in all three cases.
  env["LOCALAPPDATA"] = "/home/u/.local/share";
  EXPECT_EQ(control::state_dir_from(lookup), fs::path("/home/u/.local/share/QEL"));

  TempDir tmp;
  auto hostname = tmp.path() / "hostname";
  // The file does not exist yet and no name variable is set, which leaves the fixed name "device".
  EXPECT_EQ(control::host_name_from(lookup, hostname), "device");
  std::ofstream(hostname) << "  box-7 \n";
  EXPECT_EQ(control::host_name_from(lookup, hostname), "box-7");
  // An empty COMPUTERNAME counts as unset. HOSTNAME is then taken before the file and keeps its
  // spaces, although the file's text is trimmed. A filled COMPUTERNAME wins over both.
  env["COMPUTERNAME"] = "";
  EXPECT_EQ(control::host_name_from(lookup, hostname), "box-7");
  env["HOSTNAME"] = " spaced ";
  EXPECT_EQ(control::host_name_from(lookup, hostname), " spaced ");
  env["COMPUTERNAME"] = "DESK";
  EXPECT_EQ(control::host_name_from(lookup, hostname), "DESK");
  env.clear();
  // Nothing is left of this file after trimming, so it gives the same result as a missing one.
  std::ofstream(hostname, std::ios::trunc) << " \n";
  EXPECT_EQ(control::host_name_from(lookup, hostname), "device");
}

TEST(DeviceState, TunnelFactsLiveUntilReleased) {
  // The facts are shared by the whole process, so the test clears them before it starts and again
  // at the end.
  set_tunnel_facts(std::nullopt);
  EXPECT_FALSE(tunnel_facts());
  records::Allow allow;
  allow.tunnel_interface = "qel0";
  allow.hosts = {*IpAddr::parse("192.0.2.1")};
  set_tunnel_facts(allow);
  auto copy = tunnel_facts();
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, allow);
  set_tunnel_facts(std::nullopt);
  EXPECT_FALSE(tunnel_facts());
}

TEST(RunErrors, KindsSurviveContextAndShowTheirTexts) {
  // Each context is put in front of the text, so the last one added comes first, both in display()
  // and in the wire chain.
  auto ended =
      records::session_end_error(records::SessionEnd::PlanEnded).context("the session ended").context("account run");
  EXPECT_EQ(ended.display(), "account run: the session ended: the plan has ended");
  // The root kind is found beneath both contexts, so callers can tell why a run ended without
  // parsing text.
  auto wire = records::WireError::from_error(ended);
  EXPECT_TRUE(std::holds_alternative<records::ErrorRoot::PlanEnded>(wire.root.body));
  EXPECT_EQ(wire.chain, (std::vector<std::string>{"account run", "the session ended", "the plan has ended"}));
  // session_end_error is found here without its namespace, through its argument's type.
  auto replaced = records::WireError::from_error(session_end_error(records::SessionEnd::Replaced).context("x"));
  EXPECT_TRUE(std::holds_alternative<records::ErrorRoot::Replaced>(replaced.root.body));
  EXPECT_EQ(replaced.chain.back(), "the connection was taken over by another device of this account");

  auto busy = records::service_error(records::ServiceCode::Busy, "another connection is running");
  EXPECT_EQ(busy.display(), "another connection is running");
  auto busy_wire = records::WireError::from_error(busy);
  // The root carries the service code alone; the message is not part of it.
  EXPECT_EQ(busy_wire.root.body, records::ErrorRoot::Body(records::ErrorRoot::Service{records::ServiceCode::Busy}));

  EXPECT_EQ(records::no_node_error().display(), "no node is available for this account");
  EXPECT_EQ(records::owned_message("fixed"), "fixed");
  // Logs show these roots as the pipe's records render them.
  EXPECT_EQ(records::render_text(replaced.root), "Replaced");
  EXPECT_EQ(records::render_text(records::WireError::from_error(records::service_error(records::ServiceCode::Denied, "no")).root),
            "Service { code: Denied }");
}

TEST(RunErrors, WatchChangedFollowsTheSender) {
  auto [tx, rx] = core::make_watch<int>(0);
  // Sent before anyone waits, so the wait below finds the change already there.
  tx.send(1);
  EXPECT_TRUE(test::run_sync(records::watch_changed(rx)));
  EXPECT_EQ(rx.get(), 1);
  // Value 2 is left unread while the sender is moved into a scope that ends at once and destroys
  // it.
  tx.send(2);
  { auto gone = std::move(tx); }
  // The last value still counts as a change; then the closed watch fails.
  EXPECT_TRUE(test::run_sync(records::watch_changed(rx)));
  EXPECT_FALSE(test::run_sync(records::watch_changed(rx)));
}

}  // namespace
}  // namespace qel::client
