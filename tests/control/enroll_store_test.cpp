// The enrollment cache as runs keep it: the record's three lines, the
// grant's owner in a file beside them, a grant offered back only to the
// node, pin and device key it was granted for (or to anyone when no owner
// is on record), both files readable by their owner only.

#include <sys/stat.h>

#include <fstream>

#include <gnutls/crypto.h>
#include <gtest/gtest.h>

#include "qel-client/enroll/enrollment_store.hpp"
#include "records/config_support.hpp"
#include "qel-core/base64.hpp"
#include "qel-core/fs.hpp"

namespace qel::client {
namespace {

using testing::TempDir;

// Generated once per process, so repeated calls within a test name the same device. key_b does the
// same for a second device.
const core::Identity& key_a() {
  static const auto id = *core::Identity::generate();
  return id;
}
const core::Identity& key_b() {
  static const auto id = *core::Identity::generate();
  return id;
}

records::Link node_link() {
  records::Link l;
  l.host = "node.example";
  l.port = 443;
  l.pin.fill(0x11);
  l.sni = "node.example";
  // A recognisable token, so that a test can search the written files for it.
  l.token = "secret-token";
  return l;
}

EnrollmentCache grant() {
  return EnrollmentCache{{*IpNetwork::parse("10.7.0.9/24")}, {*IpNetwork::parse("0.0.0.0/0"), *IpNetwork::parse("::/0")},
                         3};
}

// Reads the file as it is, line ends included. A file that cannot be opened gives an empty string.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The owner file's line that ties it to the grant file's text.
std::string grant_line(std::string_view grant_text) {
  // The hash covers the whole text with its final newline, so any edit to the grant file unties
  // the owner file from it.
  std::array<std::uint8_t, 32> digest{};
  gnutls_hash_fast(GNUTLS_DIG_SHA256, grant_text.data(), grant_text.size(), digest.data());
  return "grant = \"" + base64url_encode(digest) + "\"\n";
}

TEST(EnrollmentStore, TheGrantsThreeLinesAndItsOwnerBesideAtMode0600AndNoToken) {
  TempDir dir;
  const auto path = dir.path() / kEnrollmentFileName;
  const auto owner = EnrollmentOwner::of(node_link(), key_a());
  ASSERT_TRUE(save_enrollment(grant(), owner, path));

  const std::string text = read(path);
  // Compared as whole text, so a change in key order, spacing or quoting fails here. Files already
  // on disk have this form.
  EXPECT_EQ(text, "addresses = [\"10.7.0.9/24\"]\nroutes = [\"0.0.0.0/0\", \"::/0\"]\nfeatures = 3\n");
  const auto owner_path = dir.path() / kEnrollmentOwnerFileName;
  EXPECT_EQ(enrollment_owner_path(path), owner_path);
  const std::string owner_text = read(owner_path);
  EXPECT_EQ(owner_text, "node = \"node.example\"\nport = 443\npin = \"" + base64url_encode(owner.pin) +
                            "\"\ndevice_key = \"" + key_a().public_key_base64() + "\"\n" + grant_line(text));
  for (const auto& p : {path, owner_path}) {
    SCOPED_TRACE(p.string());
    EXPECT_EQ(read(p).find("secret-token"), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(load_enrollment(path, owner), grant());

  // A grant for someone else replaces both files.
  const auto next = EnrollmentOwner::of(node_link(), key_b());
  ASSERT_TRUE(save_enrollment(EnrollmentCache{{*IpNetwork::parse("10.7.0.3/32")}, {}, 0}, next, path));
  // The first owner now gets nothing, although the path is the same: the owner file names the
  // other device key.
  EXPECT_FALSE(load_enrollment(path, owner));
  ASSERT_TRUE(load_enrollment(path, next));
  EXPECT_EQ(load_enrollment(path, next)->addresses[0].to_string(), "10.7.0.3/32");
}

TEST(EnrollmentStore, AGrantIsOfferedOnlyToItsOwner) {
  struct Case {
    const char* name;
    EnrollmentOwner asking;
    bool loads;
  };
  const auto owner = EnrollmentOwner::of(node_link(), key_a());
  // Copies the rightful owner and changes one field, so a refusal can only come from that field.
  auto changed = [&](auto change) {
    auto o = owner;
    change(o);
    return o;
  };
  // The changed pin differs in a single bit of its last byte, which a comparison that stopped
  // early would miss.
  const Case cases[] = {
      {"same node, pin and key", owner, true},
      {"another host", changed([](EnrollmentOwner& o) { o.host = "other.example"; }), false},
      {"another port", changed([](EnrollmentOwner& o) { o.port = 444; }), false},
      {"another pin", changed([](EnrollmentOwner& o) { o.pin[31] ^= 1; }), false},
      {"another device key", EnrollmentOwner::of(node_link(), key_b()), false},
  };
  TempDir dir;
  const auto path = dir.path() / kEnrollmentFileName;
  ASSERT_TRUE(save_enrollment(grant(), owner, path));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(load_enrollment(path, c.asking).has_value(), c.loads);
  }
}

// What a grant file and an owner file beside it (or none) give.
TEST(EnrollmentStore, AGrantIsReadAsAnyCacheAndOfferedUnlessAnotherOwnerIsOnRecordForIt) {
  const auto owner = EnrollmentOwner::of(node_link(), key_a());
  const std::string record = grant().to_toml();
  const std::string pin = "pin = \"" + base64url_encode(owner.pin) + "\"\n";
  const std::string device = "device_key = \"" + key_a().public_key_base64() + "\"\n";
  const std::string other_device = "device_key = \"" + key_b().public_key_base64() + "\"\n";
  const std::string node = "node = \"node.example\"\nport = 443\n";
  // Never written as a grant file here. Only its hash is used, to make an owner file that names a
  // grant other than the one beside it.
  const std::string older_grant = "addresses = [\"10.7.0.4/32\"]\nroutes = []\nfeatures = 0\n";
  // Which grant the owner file names: the one beside it, an older one, none.
  enum class Names { This, Older, None };
  struct Case {
    const char* name;
    std::string grant;
    std::optional<std::string> owner;  // the owner file; none: absent
    // Decides which grant line the loop below appends to the owner text. None with an owner text
    // present gives an owner file that names no grant, which is refused.
    Names names;
    bool loads;
  };
  // The cases settle an order. An owner file that is damaged or incomplete blocks the grant, even
  // if it names an older one. A whole owner file that names this grant decides alone, over any
  // inline owner. A whole one that names another grant is passed over, and then an inline owner
  // decides if there is one. With no owner at all, the grant is offered.
  const Case cases[] = {
      {"the three lines alone", record, std::nullopt, Names::None, true},
      {"keys in another order, other keys and tables beside",
       "features = 3\nextra = 1\nroutes = [\"0.0.0.0/0\", \"::/0\"]\naddresses = ['10.7.0.9/24']\n[more]\nx = 2\n",
       std::nullopt, Names::None, true},
      {"with its owner", record, node + pin + device, Names::This, true},
      {"owner file in another order", record, device + pin + node, Names::This, true},
      {"owner file of another device", record, node + pin + other_device, Names::This, false},
      {"owner file without the device key", record, node + pin, Names::This, false},
      {"owner file damaged", record, "node = \n", Names::None, false},
      {"owner file naming no grant", record, node + pin + device, Names::None, false},
      {"owner pin of 31 bytes", record,
       node + "pin = \"" + base64url_encode(std::vector<std::uint8_t>(31, 0x11)) + "\"\n" + device, Names::This, false},
      {"owner port out of range", record, "node = \"node.example\"\nport = 70000\n" + pin + device, Names::This, false},
      {"owner port as text", record, "node = \"node.example\"\nport = \"443\"\n" + pin + device, Names::This, false},
      {"owner key given twice", record, node + node + pin + device, Names::This, false},
      // Three lines placed by hand over an older grant whose owner file
      // stayed: that file says nothing of them.
      {"another device's owner file of an older grant", record, node + pin + other_device, Names::Older, true},
      {"an owner file of an older grant, damaged", record, node + pin, Names::Older, false},
      {"owner inline, as earlier versions wrote it", record + node + pin + device, std::nullopt, Names::None, true},
      {"another owner inline", record + node + pin + other_device, std::nullopt, Names::None, false},
      {"part of an owner inline", record + node + pin, std::nullopt, Names::None, false},
      {"an owner file outranks an inline one", record + node + pin + other_device, node + pin + device, Names::This,
       true},
      {"an owner file of an older grant leaves the inline one", record + node + pin + other_device,
       node + pin + device, Names::Older, false},
      {"no addresses", "addresses = []\nroutes = []\n", node + pin + device, Names::This, false},
      {"no routes", "addresses = [\"10.7.0.9/24\"]\n", std::nullopt, Names::None, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.write(kEnrollmentFileName, c.grant);
    if (c.owner) {
      std::string text = *c.owner;
      // The hash is taken from this case's own grant text, so a case with inline owner keys is
      // tied to those lines too.
      if (c.names == Names::This) text += grant_line(c.grant);
      if (c.names == Names::Older) text += grant_line(older_grant);
      dir.write(kEnrollmentOwnerFileName, text);
    }
    // The same owner asks in every case; only the files differ.
    EXPECT_EQ(load_enrollment(path, owner).has_value(), c.loads);
  }
}

TEST(EnrollmentStore, SavedAndLoadedBackAsTheNodeSentThem) {
  TempDir dir;
  const auto path = dir.path() / kEnrollmentFileName;
  const auto owner = EnrollmentOwner::of(node_link(), key_a());
  // The cases cover IPv6, an empty route list, which is valid where a missing one is not, and the
  // largest signed 64-bit number as features.
  const EnrollmentCache cases[] = {
      {{*IpNetwork::parse("fd7a:7165:6c00::2/128")}, {*IpNetwork::parse("0.0.0.0/0"), *IpNetwork::parse("::/0")}, 3},
      {{*IpNetwork::parse("10.7.0.2/32")}, {}, 0},
      // Host bits stay as the node sent them.
      {{*IpNetwork::parse("10.7.0.2/24"), *IpNetwork::parse("2001:db8::5/64")}, {*IpNetwork::parse("10.7.0.9/16")},
       0x7fffffffffffffff},
  };
  // Every round saves to the same path, so each save also has to replace the files of the one
  // before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to_toml());
    auto saved = save_enrollment(c, owner, path);
    ASSERT_TRUE(saved) << saved.error().display();
    EXPECT_EQ(load_enrollment(path, owner), c);
  }
  EXPECT_EQ(load_enrollment(path, owner)->addresses[0].to_string(), "10.7.0.2/24");
}

TEST(EnrollmentStore, MissingFolderOrOversizedFilesAreNoCache) {
  TempDir dir;
  const auto owner = EnrollmentOwner::of(node_link(), key_a());
  EXPECT_FALSE(load_enrollment(dir.path() / kEnrollmentFileName, owner));
  EXPECT_FALSE(load_enrollment(dir.path(), owner));  // a folder
  // A huge file is not read whole.
  const std::string big = grant().to_toml() + "# " + std::string(2 * 1024 * 1024, 'x') + "\n";
  // The file starts with a valid grant and goes on with a comment of two megabytes, so its size is
  // the only ground for refusing it.
  EXPECT_FALSE(load_enrollment(dir.write(kEnrollmentFileName, big), owner));
}

TEST(EnrollmentStore, ASaveThatCannotWriteNamesTheFile) {
  TempDir dir;
  const auto path = dir.path() / "absent-folder" / kEnrollmentFileName;
  // The error names the owner file and not the grant file, which shows that the owner is written
  // first. Swapping the two writes would change this message.
  auto r = save_enrollment(grant(), EnrollmentOwner::of(node_link(), key_a()), path);
  ASSERT_FALSE(r);
  // The warning that reports this must say which file could not be written.
  EXPECT_EQ(r.error().display(),
            "writing " + enrollment_owner_path(path).string() + ": No such file or directory (os error 2)");
}

// A save that fails part way leaves no grant for anyone: not the old one
// under no owner, nor the new one under no owner.
TEST(EnrollmentStore, ASaveThatFailsPartWayOffersNoGrant) {
  const auto old_owner = EnrollmentOwner::of(node_link(), key_a());
  const auto new_owner = EnrollmentOwner::of(node_link(), key_b());
  // Matches neither saved owner, so it could load a grant only if one were left with no owner on
  // record, since such a grant is offered to anyone.
  const auto stranger = [&] {
    auto o = old_owner;
    o.host = "stranger.example";
    return o;
  }();
  const EnrollmentCache next{{*IpNetwork::parse("10.7.0.3/32")}, {}, 0};
  for (const bool grant_fails : {true, false}) {
    SCOPED_TRACE(grant_fails ? "the grant cannot be written" : "the owner cannot be written");
    TempDir dir;
    const auto path = dir.path() / kEnrollmentFileName;
    // A complete save comes first, so there is an old grant that a failed second save could leave
    // behind.
    ASSERT_TRUE(save_enrollment(grant(), old_owner, path));
    // The writer's next temporary names for the one file, whichever of the
    // save's two writes it is: taken, so that write fails.
    const auto blocked = grant_fails ? path : enrollment_owner_path(path);
    // Read after the first save, so that it is the number the next write will use.
    const auto counter = core::next_atomic_temp_counter();
    // A save makes two writes, and each takes the next number. With the counter at 10, the blocked
    // file's temporary name carries 10 or 11 depending on which write is its own; taking both
    // makes the test independent of the order.
    for (std::uint32_t i = 0; i < 2; ++i)
      std::ofstream(core::atomic_temp_path(blocked, static_cast<std::uint64_t>(::getpid()), counter + i)) << "";
    ASSERT_FALSE(save_enrollment(next, new_owner, path));
    // The old owner gets nothing either, although its files were whole before the save: losing a
    // cached grant is accepted, offering it to the wrong device is not.
    for (const auto* asking : {&old_owner, &new_owner, &stranger}) EXPECT_FALSE(load_enrollment(path, *asking));
  }
}

TEST(EnrollmentStore, HostTextIsQuotedSoItCannotAddKeys) {
  TempDir dir;
  const auto path = dir.path() / kEnrollmentFileName;
  auto owner = EnrollmentOwner::of(node_link(), key_a());
  // Written unescaped, the quote would end the string and the next line would become a key of its
  // own. Loading with the same host succeeds only if reading undoes exactly the escaping that
  // writing did, for the quote, the newline and the backslash.
  owner.host = "a\"\nfeatures = 9\n\\";
  ASSERT_TRUE(save_enrollment(grant(), owner, path));
  EXPECT_EQ(load_enrollment(path, owner), grant());
}

TEST(EnrollmentStore, RemovingAMissingFileIsNoFailure) {
  TempDir dir;
  const auto path = dir.path() / kEnrollmentFileName;
  const auto owner = EnrollmentOwner::of(node_link(), key_a());
  ASSERT_TRUE(save_enrollment(grant(), owner, path));
  // One call with the grant's path removes the owner file as well, so no owner record stays behind
  // for a later grant.
  ASSERT_TRUE(remove_enrollment(path));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(enrollment_owner_path(path)));
  EXPECT_TRUE(remove_enrollment(path));
  // Saving, unlike removing, does fail when the folder is missing, and it does not create one.
  EXPECT_FALSE(save_enrollment(grant(), owner, dir.path() / "absent" / kEnrollmentFileName));
}

}  // namespace
}  // namespace qel::client
