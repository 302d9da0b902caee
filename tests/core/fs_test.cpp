/*
 * Checks that replacing a file is all or nothing: after a call the target holds either the full
 * new content or what it held before, and no temporary file stays behind. The fixture gives each
 * test a folder of its own, and comparing the complete folder listing is how leftovers are found.
 * Failures are provoked for real, with a blocked temporary name, a target that cannot be replaced,
 * a file size limit and a missing folder, and the system error must come through as the typed
 * root.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qel-core/fs.hpp"

namespace fs = std::filesystem;
using qel::core::atomic_temp_path;
using qel::core::write_file_atomically;

namespace {

class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes that run side by side out of each other's
    // folders.
    dir_ = fs::temp_directory_path() / ("qel-fs-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, so a folder left by an aborted run is cleared first.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Directory iteration has no set order, so the names are sorted before they are compared. Names
  // with a leading dot are included, which is what makes leftover temporary files show up.
  std::vector<std::string> listing() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static unsigned mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions together with the set-id and
    // sticky bits.
    return st.st_mode & 07777;
  }

  fs::path dir_;
};

}  // namespace

// The temporary file lies in the target's own folder, since a rename is atomic only within one
// file system. A leading dot, the process id and a counter make up its name.
TEST(AtomicTempPath, NamesTheTemporaryFile) {
  EXPECT_EQ(atomic_temp_path("/var/lib/qel/state.json", 1234, 7), fs::path("/var/lib/qel/.state.json.1234-7.tmp"));
  EXPECT_EQ(atomic_temp_path("identity.key", 1, 0), fs::path(".identity.key.1-0.tmp"));
  EXPECT_EQ(atomic_temp_path("a/b", 42, 4294967295u), fs::path("a/.b.42-4294967295.tmp"));
}

TEST_F(AtomicWrite, CreatesAndReplacesWithOwnerOnlyMode) {
  const fs::path target = dir_ / "state.json";
  ASSERT_TRUE(write_file_atomically(target, std::string_view("first")));
  EXPECT_EQ(read(target), "first");
  EXPECT_EQ(mode(target), 0600u);

  // A target readable by others becomes owner-only on replacement.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  const std::vector<std::uint8_t> bytes = {0, 1, 2, 0xFF};
  ASSERT_TRUE(write_file_atomically(target, bytes));
  // The explicit length is needed because the content starts with a zero byte, which would end a
  // plain C string at once.
  EXPECT_EQ(read(target), std::string("\0\1\2\xFF", 4));
  EXPECT_EQ(mode(target), 0600u);

  ASSERT_TRUE(write_file_atomically(target, std::string_view("")));
  EXPECT_EQ(read(target), "");
  EXPECT_EQ(listing(), std::vector<std::string>{"state.json"});  // no temporary file left

  // A public file keeps the mode asked for, whatever the umask.
  const auto old_mask = ::umask(077);
  // Under mask 077 a file merely created with 0644 would end up as 0600, so the mode checked below
  // must have been set independently of the mask.
  ASSERT_TRUE(write_file_atomically(target, std::string_view("nameserver 192.0.2.1\n"), 0644));
  ::umask(old_mask);
  EXPECT_EQ(mode(target), 0644u);
}

TEST_F(AtomicWrite, CounterRisesByOnePerCall) {
  // The call only looks at the next number and does not take it; otherwise the second look would
  // show before + 2. A write that fails uses up a number too, so a name is not tried again.
  const auto before = qel::core::next_atomic_temp_counter();
  ASSERT_TRUE(write_file_atomically(dir_ / "a", std::string_view("1")));
  EXPECT_EQ(qel::core::next_atomic_temp_counter(), before + 1);
  EXPECT_FALSE(write_file_atomically(dir_ / "missing" / "a", std::string_view("1")));
  EXPECT_EQ(qel::core::next_atomic_temp_counter(), before + 2);
}

TEST_F(AtomicWrite, RefusesPathsWithoutFileName) {
  // Appending an empty path leaves a trailing separator and thus no file name, while "." and ".."
  // name folders rather than a file to replace.
  for (const fs::path& p : {fs::path(""), fs::path("/"), dir_ / "", dir_ / "..", dir_ / "."}) {
    auto r = write_file_atomically(p, std::string_view("x"));
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().display(), "no file name");
    ASSERT_TRUE(r.error().root_as<std::error_code>());
    EXPECT_EQ(*r.error().root_as<std::error_code>(), std::errc::invalid_argument);
  }
}

TEST_F(AtomicWrite, BlockedTemporaryNameLeavesTargetUntouched) {
  const fs::path target = dir_ / "settings.json";
  ASSERT_TRUE(write_file_atomically(target, std::string_view("good")));
  // Predicts the name the next write will use. The counter must be read after the first write,
  // with no other write in between, or the folder would block the wrong name.
  const fs::path blocked = atomic_temp_path(target, static_cast<std::uint64_t>(::getpid()),
                                            qel::core::next_atomic_temp_counter());
  fs::create_directory(blocked);

  auto r = write_file_atomically(target, std::string_view("new"));
  ASSERT_FALSE(r);
  EXPECT_EQ(*r.error().root_as<std::error_code>(), std::error_code(EEXIST, std::system_category()));
  EXPECT_EQ(read(target), "good");
  EXPECT_TRUE(fs::is_directory(blocked));  // not ours to remove
}

// The rename is the last step, so here the data has already been written to the temporary file.
// The listing shows that it is deleted again on this path.
TEST_F(AtomicWrite, FailedRenameKeepsTargetAndRemovesTemporaryFile) {
  // A non-empty folder cannot be replaced by a file.
  const fs::path target = dir_ / "cache";
  fs::create_directory(target);
  std::ofstream(target / "inside") << "keep";

  auto r = write_file_atomically(target, std::string_view("data"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(read(target / "inside"), "keep");
  EXPECT_EQ(listing(), std::vector<std::string>{"cache"});
}

TEST_F(AtomicWrite, FailedWriteKeepsOldFile) {
  // The write fails part-way once the file size limit is reached; run it in a
  // child so the limit stays there.
  const fs::path target = dir_ / "session.json";
  ASSERT_TRUE(write_file_atomically(target, std::string_view("old content")));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // By default this signal kills the process when the limit is exceeded. Ignored, it lets the
    // write return EFBIG, so the error path runs.
    std::signal(SIGXFSZ, SIG_IGN);
    // At most 4 of the 100 bytes fit, so the write fails with a partly filled temporary file.
    const rlimit limit{4, 4};
    // Status 2 tells a failed setup from status 1, a wrong result. _exit skips the exit handlers
    // and buffered output that the child inherited from the test program.
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    auto res = write_file_atomically(target, std::string(100, 'n'));
    const bool ok = !res && *res.error().root_as<std::error_code>() == std::error_code(EFBIG, std::system_category());
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status has meaning only if the child ended by itself and not by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read(target), "old content");
  EXPECT_EQ(listing(), std::vector<std::string>{"session.json"});
}

TEST_F(AtomicWrite, MissingFolderFails) {
  const fs::path target = dir_ / "no" / "such" / "file";
  auto r = write_file_atomically(target, std::string_view("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(*r.error().root_as<std::error_code>(), std::error_code(ENOENT, std::system_category()));
  // The text names the file, not only the system's reason.
  EXPECT_EQ(r.error().display(), "writing " + target.string() + ": No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir_ / "no"));
}

TEST_F(AtomicWrite, RelativePathUsesTheCurrentFolder) {
  const auto cwd = fs::current_path();
  fs::current_path(dir_);
  auto r = write_file_atomically("plain.txt", std::string_view("here"));
  // The current folder belongs to the whole process. It is restored before the assertion, which
  // leaves the test on failure.
  fs::current_path(cwd);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(read(dir_ / "plain.txt"), "here");
}

TEST_F(AtomicWrite, LongestFileNameStillWorks) {
  // A name of the longest length the folder takes must not fail only because
  // the temporary name adds a suffix to it.
  for (std::size_t len : {200u, 240u, 254u, 255u}) {
    const fs::path target = dir_ / std::string(len, 'k');
    auto r = write_file_atomically(target, std::string_view("long"));
    ASSERT_TRUE(r) << len << ": " << r.error().display();
    EXPECT_EQ(read(target), "long");
    // Each target is removed, so the empty listing after the loop proves that no temporary file
    // stayed either.
    fs::remove(target);
  }
  EXPECT_TRUE(listing().empty());

  // The temporary name fits too, and two long names that share their start
  // still get apart temporary names through the counter.
  const auto a = atomic_temp_path(dir_ / std::string(255, 'a'), 4194304, 4294967295u);
  EXPECT_EQ(a.filename().string().size(), qel::core::kMaxFileNameBytes);
  // The suffix is 1 + 7 + 1 + 10 + 4 = 23 characters and must survive whole, so it is the target's
  // name that gets cut.
  EXPECT_EQ(a.filename().string().substr(a.filename().string().size() - 23), ".4194304-4294967295.tmp");
  // These names differ only in their last character, which shortening may drop, so the counters 1
  // and 2 have to keep them apart.
  EXPECT_NE(atomic_temp_path(dir_ / (std::string(254, 'a') + "x"), 1, 1),
            atomic_temp_path(dir_ / (std::string(254, 'a') + "y"), 1, 2));

  // A name too long for the folder is still refused, naming the file.
  const fs::path too_long = dir_ / std::string(256, 'k');
  auto r = write_file_atomically(too_long, std::string_view("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "writing " + too_long.string() + ": File name too long (os error 36)");
}
