// The program as a process: exit codes, what goes to each stream, the
// failure report, and the key subcommands' files.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "netns.hpp"
#include "program_runner.hpp"
#include "qel-core/base64.hpp"
#include "qel-core/identity.hpp"
#include "file_text.hpp"

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Makes an empty folder for one test and deletes it at the end. The process id keeps test
// processes running side by side apart, and the counter keeps folders within one process apart, as
// in qel-cli-4242-0 and qel-cli-4242-1. A folder left behind by an earlier process with the same
// id is cleared first.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("qel-cli-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

using qel::test::file_text;
void write_file(const fs::path& p, std::string_view text) {
  // The unnamed stream is closed at the end of this statement, so the text is on disk before a
  // program is started to read it. Binary mode keeps the bytes as given.
  std::ofstream(p, std::ios::binary) << text;
}

ProgramOptions in_folder(const fs::path& dir) {
  ProgramOptions o;
  o.cwd = dir;
  return o;
}

ProgramResult client(std::vector<std::string> args, ProgramOptions options = {}) {
  // The program's path goes in front as argv[0], so callers list only the arguments.
  args.insert(args.begin(), client_program());
  return run_program(std::move(args), options);
}

// The parser's refusals end with code 2, while failures of a subcommand that did start end with 1
// in the tests below. Text that was asked for goes to stdout, complaints to stderr.
TEST(Program, ExitCodesAndStreamsOfTheParser) {
  auto none = client({});
  EXPECT_EQ(none.code, 2);
  EXPECT_EQ(none.out, "");
  EXPECT_THAT(none.err, HasSubstr("QEL overlay client"));

  auto help = client({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_THAT(help.out, HasSubstr("Subcommands"));
  EXPECT_EQ(help.err, "");

  auto version = client({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "qel-client 0.1.84\n");

  // A link as an argument and a link file exclude each other. The file f need not exist, because
  // the parser refuses the pair before anything is opened.
  auto refused = client({"connect", "qel://x", "--link-file", "f"});
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_THAT(refused.err, HasSubstr("link-file"));

  auto unknown = client({"--bogus"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_EQ(unknown.out, "");
  EXPECT_THAT(unknown.err, HasSubstr("--bogus"));
  // No subcommand was given either, but the report must name the unknown option and not hide it
  // behind that second complaint.
  EXPECT_THAT(unknown.err, Not(HasSubstr("subcommand is required")));
}

TEST(Program, AMissingConfigurationIsReportedWithItsCause) {
  auto r = client({"run", "-c", "/nonexistent/qel/client.toml"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  // The cause of a failed read carries no error number, unlike that of a failed key creation,
  // which ends in (os error 17). The comparison is exact, so the two forms must not be merged
  // unnoticed.
  EXPECT_EQ(r.err,
            "Error: reading /nonexistent/qel/client.toml\n\nCaused by:\n    No such file or directory\n");
}

TEST(Program, ABadLogLevelInTheConfigurationFailsAfterReadingIt) {
  TempDir dir;
  write_file(dir.path() / "client.toml",
             "[interface]\naddress = \"10.7.0.2/32\"\nprivate_key_file = \"k\"\n[peer]\nserver_name = \"n.example\"\n"
             "server_public_key = \"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\"\nallowed_ips = [\"0.0.0.0/0\"]\n"
             "[observability]\nlog_level = \"loud\"\n");
  auto r = client({"run", "-c", (dir.path() / "client.toml").string()});
  EXPECT_EQ(r.code, 1);
  // The key file k named in the configuration is never created, yet the report speaks only of the
  // log level: the level is checked before the missing key can matter.
  EXPECT_EQ(r.err, "Error: invalid log level `loud`\n");
}

TEST(Program, GenkeyWritesANewOwnerOnlyKeyThatPubkeyReads) {
  TempDir dir;
  ProgramOptions in_dir;
  in_dir.cwd = dir.path();
  auto made = client({"genkey"}, in_dir);
  ASSERT_EQ(made.code, 0) << made.err;
  EXPECT_EQ(made.err, "");
  const auto key = dir.path() / "client.key";
  const std::string text = file_text(key);
  // 112 characters of base64 and one line feed.
  EXPECT_EQ(text.size(), 113u);
  EXPECT_EQ(text.back(), '\n');
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds. What is left must be read and write
  // for the owner and nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The text is passed with its line feed, so from_base64 has to accept the file as written.
  auto identity = core::Identity::from_base64(text);
  ASSERT_TRUE(identity);
  const std::string line = "public_key = \"" + identity->public_key_base64() + "\"\n";
  // The path is printed as the program knows it, relative to its working folder, and the second
  // line must match what pubkey prints for the same key.
  EXPECT_EQ(made.out, "private key: client.key\n" + line);

  auto shown = client({"pubkey", "--key", key.string()});
  EXPECT_EQ(shown.code, 0);
  EXPECT_EQ(shown.out, line);

  // Blanks around the text, and no final line feed, change nothing.
  write_file(dir.path() / "loose.key", " \t\n" + text.substr(0, 112) + " \n\t ");
  EXPECT_EQ(client({"pubkey", "--key", (dir.path() / "loose.key").string()}).out, line);

  // The second run finds client.key in place. It must fail and leave the bytes alone, as
  // overwriting would destroy a private key that may be in use.
  auto again = client({"genkey"}, in_dir);
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "Error: creating client.key\n\nCaused by:\n    File exists (os error 17)\n");
  EXPECT_EQ(file_text(key), text);
}

// A write beyond the size limit raises SIGXFSZ, which ends a process by default. The empty trap
// makes the shell ignore it, and an ignored signal stays ignored across exec, so the program sees
// a failed write instead and can clean up. The shell takes the argument after its script as $0,
// here the client's path.
TEST(Program, AKeyThatCannotBeWrittenWholeLeavesNoFile) {
  TempDir dir;
  // No file may grow: the key's write fails after the file was created.
  auto r = run_program({"/bin/bash", "-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" genkey --out k", client_program()},
                       in_folder(dir.path()));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("Error: File too large"));
  // A file left here would be an empty key that also blocks the next genkey, which refuses to
  // replace an existing one.
  EXPECT_FALSE(fs::exists(dir.path() / "k"));
}

TEST(Program, PubkeyFailuresNameTheirCause) {
  TempDir dir;
  write_file(dir.path() / "not-base64", "@@@@\n");
  // This one passes the base64 step and fails as a key, so the cause repeats the outer text. The
  // file above already fails at the decoding.
  write_file(dir.path() / "not-a-key", "aGVsbG8gd29ybGQ=\n");
  const std::vector<std::pair<std::string, std::string>> table = {
      {"not-base64", "Error: invalid private key\n\nCaused by:\n    invalid base64\n"},
      {"not-a-key", "Error: invalid private key\n\nCaused by:\n    invalid private key\n"},
  };
  for (const auto& [file, report] : table) {
    auto r = client({"pubkey", "--key", (dir.path() / file).string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, report);
  }
  auto missing = client({"pubkey", "--key", (dir.path() / "missing").string()});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "Error: reading " + (dir.path() / "missing").string() +
                             "\n\nCaused by:\n    No such file or directory\n");
}

TEST(Program, ABadLinkIsReportedBeforeTheLogLevelIsLookedAt) {
  auto r = client({"connect", "http://x", "--log-level", "loud"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: invalid link\n\nCaused by:\n    a link starts with qel://\n");
  // The scheme is right this time but the link is still incomplete, so the link error must win
  // again over the bad level. Only the start is compared, leaving the cause open.
  auto level = client({"connect", "qel://x", "--log-level", "loud"});
  EXPECT_EQ(level.code, 1);
  EXPECT_THAT(level.err, StartsWith("Error: invalid link"));
}

TEST(Program, AMissingLinkFileNamesThePath) {
  auto r = client({"connect", "--link-file", "/nonexistent/link.txt"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: reading /nonexistent/link.txt\n\nCaused by:\n    No such file or directory\n");
}

TEST(Program, ConnectToAHostThatDoesNotResolveReportsTheResolversErrorAlone) {
  QEL_REQUIRE_NETNS();
  // A namespace of its own has no route to any name server: the lookup
  // fails at once and nothing leaves the machine.
  auto ns = NetNs::create();
  ASSERT_TRUE(ns) << ns.error().display();
  TempDir dir;
  const std::string link =
      "qel://qel-texts-nowhere.invalid:4433?pin=" + base64url_encode(std::vector<std::uint8_t>(32, 0x11)) + "&token=t";
  // The prefix is the command that enters the namespace. Its first word is replaced by the full
  // path of ip, so finding it does not depend on PATH, and the client's own command line follows.
  std::vector<std::string> argv = (*ns)->exec_prefix();
  argv.front() = "/usr/sbin/ip";
  argv.insert(argv.end(), {client_program(), "connect", link, "--state-dir", dir.path().string()});
  auto r = run_program(argv);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  // The log lines of the identity's creation come first.
  const std::string report = r.err.substr(std::min(r.err.find("Error: "), r.err.size()));
  const std::string head = "Error: resolving qel-texts-nowhere.invalid:4433\n\nCaused by:\n    ";
  // When stderr holds no "Error: " at all, the clamped position makes report empty rather than
  // letting substr throw, and the test stops here showing the whole output.
  ASSERT_THAT(report, StartsWith(head)) << r.err;
  const std::string cause = report.substr(head.size());
  EXPECT_THAT(cause, StartsWith("failed to look up address information: "));
  // The first line feed must also be the last character, which rules out a second cause or a cause
  // of several lines.
  EXPECT_EQ(cause.find('\n'), cause.size() - 1) << "one cause only:\n" << r.err;
}

TEST(Program, KillSwitchStatusWithoutRootFailsInsteadOfSayingItDoesNotHold) {
  // Only root may start a process under another user id, so without it the test is skipped rather
  // than failed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  // The build may sit below a folder only root may enter (a clone under
  // /root, say): the other user runs a copy from a folder of its own.
  const auto folder = std::filesystem::temp_directory_path() / ("qel-cli-nobody-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  // These bits make 0755. Setting them outright keeps the umask from taking away the read and
  // search rights that the other user needs to start the copy.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
  const auto program = folder / "qel-client";
  // Overwriting matters when a folder from an earlier process with the same id is still there;
  // otherwise the copy would throw.
  std::filesystem::copy_file(client_program(), program, std::filesystem::copy_options::overwrite_existing);
  ProgramOptions nobody;
  nobody.uid = 65534;
  auto r = run_program({program.string(), "kill-switch-status"}, nobody);
  std::filesystem::remove_all(folder);
  EXPECT_EQ(r.code, 1);
  // A failed query must leave stdout empty, since a script reading it could take a printed answer
  // for an open network.
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("Error: asking the firewall whether the kill switch holds"));
}

TEST(Program, APasswordOnTheCommandLineIsWarnedAbout) {
  TempDir state;
  // Both runs use the same control address and both end with code 1, so the way the password is
  // passed is what decides about the warning.
  auto r = client({"account", "--control", "ftp://nowhere", "--email", "a@b", "--password", "pw", "--state-dir",
                   state.path().string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("visible to other users"));
  auto from_env = ProgramOptions{};
  // The environment replaces the --password option here, and the warning about other users must
  // then stay away.
  from_env.env.push_back("QEL_PASSWORD=pw");
  auto quiet = client({"account", "--control", "ftp://nowhere", "--email", "a@b", "--state-dir", state.path().string()},
                      from_env);
  EXPECT_EQ(quiet.code, 1);
  EXPECT_THAT(quiet.err, ::testing::Not(HasSubstr("visible to other users")));
}

}  // namespace
}  // namespace qel::test
