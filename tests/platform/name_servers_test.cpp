/*
 * Checks how the tunnel's name servers are put in place and taken back, either by replacing
 * resolv.conf or through resolvectl. The file tests work in a temporary folder and follow the
 * order that matters: write, perhaps disturb the file, restore, then look at the file and its
 * saved copy. The resolvectl test uses a fake runner that records requests, so no command reaches
 * the system.
 */
#include "qel-platform/coro_warnings.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ip_text.hpp"
#include "qel-platform/linux/name_servers.hpp"
#include "support/fake_runner.hpp"
#include "support/run_sync.hpp"

namespace qel::platform {
namespace {

using test::FakeRunner;
using test::run_sync;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

using qel::test::addr;

// A file that cannot be opened reads as an empty string, so tests check existence separately.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void write(const fs::path& p, std::string_view text) { std::ofstream(p) << text; }

class ResolvConf : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart; tests within one process reuse the
    // folder name, so TearDown has to remove it.
    dir_ = fs::temp_directory_path() / ("qel-dns-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    path_ = dir_ / "resolv.conf";
  }
  void TearDown() override { fs::remove_all(dir_); }
  // False selects the file; with true the same calls run resolvectl instead.
  NameServerSettings settings() const { return NameServerSettings{path_, false}; }
  fs::path dir_, path_;
};

TEST_F(ResolvConf, ApplyThenRestore) {
  write(path_, "nameserver 192.0.2.53\nsearch example\n");
  FakeRunner runner;
  std::vector<IpAddr> servers{addr("198.51.100.53"), addr("2001:db8::53")};
  ASSERT_TRUE(run_sync(apply_name_servers(runner, settings(), "tun0", servers)));
  EXPECT_EQ(read(path_), "# QEL tunnel\nnameserver 198.51.100.53\nnameserver 2001:db8::53\n");
  EXPECT_EQ(read(resolv_conf_saved_path(path_)), "nameserver 192.0.2.53\nsearch example\n");
  // Every process that resolves names must be able to read it.
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // Applying again (new servers) keeps the host's copy, not ours.
  std::vector<IpAddr> other{addr("203.0.113.53")};
  ASSERT_TRUE(run_sync(apply_name_servers(runner, settings(), "tun0", other)));
  EXPECT_EQ(read(resolv_conf_saved_path(path_)), "nameserver 192.0.2.53\nsearch example\n");

  ASSERT_TRUE(run_sync(restore_name_servers(runner, settings(), "tun0")));
  EXPECT_EQ(read(path_), "nameserver 192.0.2.53\nsearch example\n");
  EXPECT_FALSE(fs::exists(resolv_conf_saved_path(path_)));
  // Two applies and a restore ran no command: file mode does not use the runner.
  EXPECT_TRUE(runner.requests().empty());
  // Nothing saved: nothing to do.
  ASSERT_TRUE(run_sync(restore_name_servers(runner, settings(), "")));
  EXPECT_EQ(read(path_), "nameserver 192.0.2.53\nsearch example\n");
}

TEST_F(ResolvConf, SymbolicLinkIsKeptAsOne) {
  write(dir_ / "stub", "nameserver 127.0.0.53\n");
  // The target is relative, and the restored link must still say stub, not a resolved path.
  fs::create_symlink("stub", path_);
  std::vector<IpAddr> servers{addr("198.51.100.53")};
  ASSERT_TRUE(write_resolv_conf(path_, servers));
  // The link itself gave way to a plain file; writing through it would have changed stub.
  EXPECT_FALSE(fs::is_symlink(path_));
  EXPECT_EQ(read(dir_ / "stub"), "nameserver 127.0.0.53\n");  // the target is untouched
  ASSERT_TRUE(restore_resolv_conf(path_));
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_EQ(fs::read_symlink(path_), "stub");
}

TEST_F(ResolvConf, SomeoneElsesNewerFileWins) {
  write(path_, "nameserver 192.0.2.53\n");
  std::vector<IpAddr> servers{addr("198.51.100.53")};
  ASSERT_TRUE(write_resolv_conf(path_, servers));
  write(path_, "nameserver 192.0.2.99\n");  // e.g. a DHCP client since
  ASSERT_TRUE(restore_resolv_conf(path_));
  // The content is no longer what was written, so the restore leaves it alone, yet still removes
  // the saved copy.
  EXPECT_EQ(read(path_), "nameserver 192.0.2.99\n");
  EXPECT_FALSE(fs::exists(resolv_conf_saved_path(path_)));
}

TEST_F(ResolvConf, NoHostFileAtAll) {
  std::vector<IpAddr> servers{addr("198.51.100.53")};
  ASSERT_TRUE(write_resolv_conf(path_, servers));
  EXPECT_FALSE(fs::exists(resolv_conf_saved_path(path_)));
  ASSERT_TRUE(restore_resolv_conf(path_));  // nothing to put back
  EXPECT_FALSE(write_resolv_conf(dir_ / "missing-dir" / "resolv.conf", servers));
}

TEST(Resolvectl, ApplyAndRevertCommands) {
  FakeRunner runner;
  // The folder does not exist, so success here also shows that this mode needs no resolv.conf.
  NameServerSettings settings{"/nonexistent-qel/resolv.conf", true};
  std::vector<IpAddr> servers{addr("198.51.100.53"), addr("2001:db8::53")};
  ASSERT_TRUE(run_sync(apply_name_servers(runner, settings, "tun0", servers)));
  ASSERT_TRUE(run_sync(restore_name_servers(runner, settings, "tun0")));
  // Order and number are both checked: the first four come from apply, the last two from restore.
  // The domain ~. routes lookups for all names to this link.
  EXPECT_THAT(runner.command_lines(),
              ElementsAre("resolvectl dns tun0 198.51.100.53 2001:db8::53", "resolvectl domain tun0 ~.",
                          "resolvectl default-route tun0 true", "resolvectl flush-caches", "resolvectl revert tun0",
                          "resolvectl flush-caches"));

  // Lets dns succeed and fails domain, the second command, so default-route and the flush must not
  // follow.
  FakeRunner failing([](const CommandRequest& r) -> Result<CommandOutput> {
    if (r.args[0] == "domain") return FakeRunner::exit(1, "", "Failed to set domain configuration");
    return FakeRunner::ok();
  });
  auto r = run_sync(apply_name_servers(failing, settings, "tun0", servers));
  ASSERT_FALSE(r);
  // The double space is an empty standard output followed by the separator before standard error.
  EXPECT_EQ(r.error().display(), "resolvectl domain tun0 ~. failed:  Failed to set domain configuration");
  EXPECT_EQ(failing.requests().size(), 2u);  // stops at the first failure
}

}  // namespace
}  // namespace qel::platform
