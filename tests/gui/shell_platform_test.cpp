// The desktop platform layer: the state folder and language rules, the
// private folder, both locks, and the argument vectors of the box and the
// opener.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "qel-gui/platform/desktop_platform.hpp"
#include "qel-gui/platform/linux_platform.hpp"
#include "qel-gui/platform/lock_file.hpp"
#include "shell_support.hpp"

namespace qel::gui::platform {
namespace {

using Env = std::map<std::string, std::string>;

using testing::env_of;

TEST(DesktopPlatform, StateFolderRule) {
  // LOCALAPPDATA is taken before XDG_STATE_HOME, and that before HOME. An empty or relative
  // XDG_STATE_HOME counts as not set, and with no variable at all the folder is the relative
  // "QEL".
  struct Case {
    Env env;
    std::string folder;
  } cases[] = {
      {{{"LOCALAPPDATA", "/l"}, {"XDG_STATE_HOME", "/x"}, {"HOME", "/h"}}, "/l/QEL"},
      {{{"XDG_STATE_HOME", "/x"}, {"HOME", "/h"}}, "/x/QEL"},
      {{{"XDG_STATE_HOME", "relative"}, {"HOME", "/h"}}, "/h/.local/state/QEL"},  // XDG: relative values are ignored
      {{{"XDG_STATE_HOME", ""}, {"HOME", "/h"}}, "/h/.local/state/QEL"},
      {{{"HOME", "/h"}}, "/h/.local/state/QEL"},
      {{}, "QEL"},
  };
  for (const auto& c : cases) EXPECT_EQ(state_folder_from(env_of(c.env)).string(), c.folder);
}

TEST(DesktopPlatform, LanguageFromLocaleVariables) {
  // LANGUAGE, LC_ALL and LC_MESSAGES each go before LANG. The tag ends at the first colon, dot or
  // @, so "zh_HK.Big5@stroke" gives zh_HK. C and POSIX name no language: the search moves on to
  // the next variable, and yields nothing when none is left.
  struct Case {
    Env env;
    std::optional<std::string> tag;
  } cases[] = {
      {{{"LANGUAGE", "zh_TW:en"}, {"LANG", "de_DE.UTF-8"}}, "zh_TW"},
      {{{"LC_ALL", "zh_CN.UTF-8"}, {"LANG", "en_US.UTF-8"}}, "zh_CN"},
      {{{"LC_MESSAGES", "sr_RS@latin"}, {"LANG", "en_US"}}, "sr_RS"},
      {{{"LANG", "zh_HK.Big5@stroke"}}, "zh_HK"},
      {{{"LANGUAGE", ""}, {"LC_ALL", "C"}, {"LANG", "fr_FR"}}, "fr_FR"},
      {{{"LANG", "POSIX"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(language_from_env(env_of(c.env)), c.tag);
}

TEST(DesktopPlatform, PrivateFolderIsMadeWithParentsAndOwnerOnly) {
  testing::TempFolder tmp;
  auto folder = tmp / "a/b/QEL";
  ASSERT_TRUE(create_private_folder(folder));
  // The parents made on the way are as private as the folder itself, not left with the default
  // mode.
  for (auto p : {tmp / "a", tmp / "a/b", folder}) {
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file type bits, which st_mode carries beside the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  EXPECT_TRUE(create_private_folder(folder)) << "an existing folder is fine";
  testing::write_text(tmp / "file", "x");
  // A file in the folder's place, a file among its parents and an empty path are all failures, so
  // true means that a folder is really there.
  EXPECT_FALSE(create_private_folder(tmp / "file"));
  EXPECT_FALSE(create_private_folder(tmp / "file/below"));
  EXPECT_FALSE(create_private_folder(""));
}

TEST(LockFile, SecondLockOnTheSameFileIsRefusedUntilTheFirstCloses) {
  testing::TempFolder tmp;
  auto first = LockFile::open_and_lock(tmp / "qel.lock");
  EXPECT_EQ(first.outcome(), LockFile::Outcome::Locked);
  // Both opens happen in one process and still exclude each other. Plain fcntl record locks would
  // not do this, because they belong to the process and not to the open file.
  EXPECT_EQ(LockFile::open_and_lock(tmp / "qel.lock").outcome(), LockFile::Outcome::HeldElsewhere);
  // Closing gives the lock up at once, although the object lives on and the file stays on disk.
  first.close();
  EXPECT_EQ(LockFile::open_and_lock(tmp / "qel.lock").outcome(), LockFile::Outcome::Locked);
  // No folder: no file at all, and the start goes on without the lock.
  EXPECT_EQ(LockFile::open_and_lock(tmp / "missing/qel.lock").outcome(), LockFile::Outcome::NoLock);
}

TEST(MachineLock, HeldByOneCopyAtATime) {
  testing::TempFolder tmp;
  // Two platform objects on one lock folder stand for two copies of the program.
  LinuxPlatform first({}, tmp.path());
  LinuxPlatform second({}, tmp.path());
  EXPECT_EQ(first.acquire_machine_lock(), MachineLockOutcome::Acquired);
  // A repeated request must not run into the object's own lock and report it as held by someone
  // else.
  EXPECT_EQ(first.acquire_machine_lock(), MachineLockOutcome::Acquired) << "asking again keeps it";
  EXPECT_EQ(second.acquire_machine_lock(), MachineLockOutcome::AlreadyHeld);
  struct stat st{};
  ASSERT_EQ(::stat((tmp / kMachineLockName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "others can see it, only the owner can lock it for writing";
  // A link planted in the shared folder is not followed.
  std::filesystem::create_symlink(tmp / "elsewhere", tmp / "link.lock");
  int fd = -1;
  // Opening through the link would have created "elsewhere", so the check below confirms that the
  // target was not touched.
  EXPECT_EQ(lock_machine_file(tmp / "link.lock", fd), MachineLockOutcome::Unavailable);
  EXPECT_FALSE(std::filesystem::exists(tmp / "elsewhere"));
}

TEST(MachineLock, AnotherUsersLockIsAccessDenied) {
  // Only root may switch a child to another user, so without it the test is skipped and not
  // failed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a child as another user";
  // The "fast" style forks and runs the statement directly, so the child sees this test's folder
  // and the lock already taken. Running the binary again would start with a new folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  testing::TempFolder tmp;
  // A shared folder as /run/lock is: everyone may create, sticky.
  std::filesystem::permissions(tmp.path(), std::filesystem::perms(01777));
  auto path = tmp / kMachineLockName;
  auto as_nobody = [&] {
    // The group must change first: once the user is no longer root, setgid would be refused. Exit
    // code 100 reports that the switch failed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(100);
    int fd = -1;
    // The outcome travels to the parent as the exit code. _Exit ends the child without atexit
    // handlers or static destructors, which belong to the parent.
    std::_Exit(static_cast<int>(lock_machine_file(path, fd)));
  };
  int held = -1;
  ASSERT_EQ(lock_machine_file(path, held), MachineLockOutcome::Acquired);
  // The file belongs to root with mode 0644, so the other user cannot open it for writing. This is
  // reported as AccessDenied, apart from AlreadyHeld.
  EXPECT_EXIT(as_nobody(), ::testing::ExitedWithCode(static_cast<int>(MachineLockOutcome::AccessDenied)), "");
  ::close(held);
  // The other user's copy has ended: its file is left, and this start goes on.
  EXPECT_EXIT(as_nobody(), ::testing::ExitedWithCode(static_cast<int>(MachineLockOutcome::Unavailable)), "");
}

TEST(LinuxPlatform, BoxAndOpenerAreArgumentVectors) {
  // The text travels as one argument with no shell in between, so the newlines and the trailing
  // "--help" stay part of it. With --no-markup zenity shows <b> as it is written.
  auto box = error_box_request("line <b>one</b>\n\n--help");
  EXPECT_EQ(box.tool, "zenity");
  EXPECT_EQ(box.args, (std::vector<std::string>{"--error", "--no-markup", "--title=Lumivex", "--text",
                                                "line <b>one</b>\n\n--help"}));
  // Spaces and quotes stay in the address unchanged, because an argument vector needs no quoting.
  auto open = opener_request("https://example.com/a b?\"q\"");
  EXPECT_EQ(open.tool, "xdg-open");
  EXPECT_EQ(open.args, (std::vector<std::string>{"https://example.com/a b?\"q\""}));
}

TEST(LinuxPlatform, WithoutADisplayTheBoxGoesToStandardError) {
  // With an empty environment there is no display to show a box on, which selects the standard
  // error path.
  LinuxPlatform p(env_of({}));
  ::testing::internal::CaptureStderr();
  p.show_error_box("Lumivex could not start.\n\nno display");
  auto err = ::testing::internal::GetCapturedStderr();
  // The text is kept whole with its blank line; only the "Lumivex: " prefix and a final newline
  // are added.
  EXPECT_EQ(err, "Lumivex: Lumivex could not start.\n\nno display\n");
}

}  // namespace
}  // namespace qel::gui::platform
