/*
 * Checks what the client keeps in its folder: the session token, sealed in a file under a key that
 * lies beside it, and the channel name. Most tests store something through one client, change the
 * folder by hand and then open a second client on it, because opening is what reads the files. The
 * token in memory and the one on disk are checked apart, since they may differ when the key cannot
 * be used.
 */
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "control_fixture.hpp"
#include "qel-control/sealed_file.hpp"
#include "qel-core/base64.hpp"

namespace qel::control {
namespace {

constexpr std::string_view kAddress = "https://cp.example";

// Binary mode keeps the bytes as they are, so the check for a line break sees the real content.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const std::filesystem::path& p, std::string_view text) {
  // The stream is a temporary and closes at the end of the statement, so the text is on disk
  // before a client opens the folder.
  std::ofstream(p, std::ios::binary) << text;
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, to compare with 0600.
  return st.st_mode & 0777;
}

TEST(SessionFile, TokenIsStoredSealedAndReadBack) {
  test::Folder folder;
  auto cp = test::open_control(std::string(kAddress), folder.path());
  ASSERT_TRUE(cp);
  EXPECT_FALSE(cp->has_session());
  cp->store_session("tok-secret-1");
  EXPECT_EQ(cp->session(), "tok-secret-1");

  const std::string stored = read(cp->session_file());
  EXPECT_TRUE(stored.starts_with("dpapi:"));
  EXPECT_EQ(stored.find("tok-secret-1"), std::string::npos);
  EXPECT_EQ(stored.find('\n'), std::string::npos);
  // The prefix "dpapi:" has six characters, and the rest must be standard Base64.
  EXPECT_TRUE(base64_decode(stored.substr(6)).has_value());
  EXPECT_EQ(mode_of(cp->session_file()), 0600u);
  EXPECT_EQ(mode_of(folder.path() / "seal.key"), 0600u);

  auto again = test::open_control(std::string(kAddress), folder.path());
  EXPECT_EQ(again->session(), "tok-secret-1");

  again->store_session(std::nullopt);
  EXPECT_FALSE(again->has_session());
  // Storing no token removes the file, so a later client finds nothing to read.
  EXPECT_FALSE(std::filesystem::exists(again->session_file()));
}

TEST(SessionFile, APlainTokenIsUsedAndSealedAtOnce) {
  test::Folder folder;
  write(folder.path() / "session.txt", "  plain-token\r\n");
  // Opening is enough to replace the plain file with the sealed form. No store call follows.
  auto cp = test::open_control(std::string(kAddress), folder.path());
  EXPECT_EQ(cp->session(), "plain-token");
  const std::string stored = read(folder.path() / "session.txt");
  EXPECT_TRUE(stored.starts_with("dpapi:"));
  EXPECT_EQ(stored.find("plain-token"), std::string::npos);
}

TEST(SessionFile, BlobsThatDoNotOpenGiveNoToken) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& folder)> spoil;
  };
  // Each case spoils one part of a good file. The old key is removed first, as
  // load_or_create_seal_key would otherwise load it again. The changed byte is encoded anew, so
  // the Base64 stays valid and the seal itself must fail. Thirty characters leave 24 after the
  // prefix, which is still whole Base64.
  const std::vector<Case> cases = {
      {"another key", [](const auto& f) {
         std::filesystem::remove(f / "seal.key");
         ASSERT_TRUE(load_or_create_seal_key(f / "seal.key").has_value());
       }},
      {"a changed byte in the blob", [](const auto& f) {
         std::string s = read(f / "session.txt");
         auto blob = *base64_decode(s.substr(6));
         blob[blob.size() / 2] ^= 0x01;
         write(f / "session.txt", "dpapi:" + base64_encode(blob));
       }},
      {"a cut blob", [](const auto& f) { write(f / "session.txt", read(f / "session.txt").substr(0, 30)); }},
      {"not Base64", [](const auto& f) { write(f / "session.txt", "dpapi:%%%%"); }},
      {"the key file missing", [](const auto& f) { std::filesystem::remove(f / "seal.key"); }},
      {"a key others can read", [](const auto& f) { std::filesystem::permissions(f / "seal.key", std::filesystem::perms(0644)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Folder folder;
    test::open_control(std::string(kAddress), folder.path())->store_session("tok-2");
    c.spoil(folder.path());
    // This client opens after the damage. The one that stored the token would still hold it in
    // memory.
    auto cp = test::open_control(std::string(kAddress), folder.path());
    EXPECT_FALSE(cp->has_session());
  }
}

TEST(SessionFile, NothingIsWrittenUnderAKeyOthersCanRead) {
  test::Folder folder;
  ASSERT_TRUE(load_or_create_seal_key(folder.path() / "seal.key").has_value());
  // Group read alone is enough to make the key unusable. The store then skips the file, and no
  // plain copy is written instead.
  std::filesystem::permissions(folder.path() / "seal.key", std::filesystem::perms(0640));
  auto cp = test::open_control(std::string(kAddress), folder.path());
  cp->store_session("tok-3");
  EXPECT_EQ(cp->session(), "tok-3");  // memory still follows
  EXPECT_FALSE(std::filesystem::exists(cp->session_file()));
  EXPECT_FALSE(load_seal_key(folder.path() / "seal.key").has_value());
}

TEST(SessionFile, AdoptTrimsAndSkipsTheTokenAlreadyHeld) {
  test::Folder folder;
  auto cp = test::open_control(std::string(kAddress), folder.path());
  cp->adopt_session("   ");
  EXPECT_FALSE(cp->has_session());
  EXPECT_FALSE(std::filesystem::exists(cp->session_file()));
  cp->adopt_session("  tok-4 ");
  EXPECT_EQ(cp->session(), "tok-4");
  // With the file gone, a needless write by the next call would create it again and be seen.
  std::filesystem::remove(cp->session_file());
  cp->adopt_session(" tok-4 ");  // held already: no write
  EXPECT_FALSE(std::filesystem::exists(cp->session_file()));
}

TEST(SessionFile, ChannelComesFromBesideTheProgramFirst) {
  test::Folder folder;
  std::filesystem::create_directories(folder.path() / "program");
  write(folder.path() / "program" / "channel.txt", " Beta-Ring\n");
  write(folder.path() / "channel.txt", "account");
  EXPECT_EQ(test::open_control(std::string(kAddress), folder.path())->channel(), "beta-ring");
  // A name with a space is not valid, so the lookup goes on to the file in the folder itself. At
  // first that file is ignored, because the one beside the program wins, trimmed and in lower
  // case.
  write(folder.path() / "program" / "channel.txt", "has space");
  EXPECT_EQ(test::open_control(std::string(kAddress), folder.path())->channel(), "account");
  // 33 characters are too long. Both files are now unusable, so there is no channel at all.
  write(folder.path() / "channel.txt", std::string(33, 'a'));
  EXPECT_EQ(test::open_control(std::string(kAddress), folder.path())->channel(), std::nullopt);
}

}  // namespace
}  // namespace qel::control
