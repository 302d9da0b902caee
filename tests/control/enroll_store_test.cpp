// The enrollment cache as runs keep it: the record's three lines, the
// grant's owner in a file beside them, a grant offered back only to the
// node, pin and device key it was granted for (or to anyone when no owner
// is on record), both files readable by their owner only.

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "qel-client/enroll/enrollment_store.hpp"
#include "records/config_support.hpp"
#include "qel-core/base64.hpp"

namespace qel::client {
namespace {

using testing::TempDir;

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
  l.token = "secret-token";
  return l;
}

EnrollmentCache grant() {
  return EnrollmentCache{{*IpNetwork::parse("10.7.0.9/24")}, {*IpNetwork::parse("0.0.0.0/0"), *IpNetwork::parse("::/0")},
                         3};
}

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(EnrollmentStore, TheGrantsThreeLinesAndItsOwnerBesideAtMode0600AndNoToken) {
  TempDir dir;
  const auto path = dir.path() / kEnrollmentFileName;
  const auto owner = EnrollmentOwner::of(node_link(), key_a());
  ASSERT_TRUE(save_enrollment(grant(), owner, path));

  const std::string text = read(path);
  EXPECT_EQ(text, "addresses = [\"10.7.0.9/24\"]\nroutes = [\"0.0.0.0/0\", \"::/0\"]\nfeatures = 3\n");
  const auto owner_path = dir.path() / kEnrollmentOwnerFileName;
  EXPECT_EQ(enrollment_owner_path(path), owner_path);
  const std::string owner_text = read(owner_path);
  EXPECT_EQ(owner_text, "node = \"node.example\"\nport = 443\npin = \"" + base64url_encode(owner.pin) +
                            "\"\ndevice_key = \"" + key_a().public_key_base64() + "\"\n");
  for (const auto& p : {path, owner_path}) {
    SCOPED_TRACE(p.string());
    EXPECT_EQ(read(p).find("secret-token"), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(load_enrollment(path), grant());
  EXPECT_EQ(load_enrollment(path, owner), grant());

  // A grant for someone else replaces both files.
  const auto next = EnrollmentOwner::of(node_link(), key_b());
  ASSERT_TRUE(save_enrollment(EnrollmentCache{{*IpNetwork::parse("10.7.0.3/32")}, {}, 0}, next, path));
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
  auto changed = [&](auto change) {
    auto o = owner;
    change(o);
    return o;
  };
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
TEST(EnrollmentStore, AGrantIsReadAsAnyCacheAndOfferedUnlessAnotherOwnerIsOnRecord) {
  const auto owner = EnrollmentOwner::of(node_link(), key_a());
  const std::string record = grant().to_toml();
  const std::string pin = "pin = \"" + base64url_encode(owner.pin) + "\"\n";
  const std::string device = "device_key = \"" + key_a().public_key_base64() + "\"\n";
  const std::string other_device = "device_key = \"" + key_b().public_key_base64() + "\"\n";
  const std::string node = "node = \"node.example\"\nport = 443\n";
  struct Case {
    const char* name;
    std::string grant;
    std::optional<std::string> owner;  // the owner file; none: absent
    bool loads;
  };
  const Case cases[] = {
      {"the three lines alone", record, std::nullopt, true},
      {"keys in another order, other keys and tables beside",
       "features = 3\nextra = 1\nroutes = [\"0.0.0.0/0\", \"::/0\"]\naddresses = ['10.7.0.9/24']\n[more]\nx = 2\n",
       std::nullopt, true},
      {"with its owner", record, node + pin + device, true},
      {"owner file in another order", record, device + pin + node, true},
      {"owner file of another device", record, node + pin + other_device, false},
      {"owner file without the device key", record, node + pin, false},
      {"owner file damaged", record, "node = \n", false},
      {"owner pin of 31 bytes", record,
       node + "pin = \"" + base64url_encode(std::vector<std::uint8_t>(31, 0x11)) + "\"\n" + device, false},
      {"owner port out of range", record, "node = \"node.example\"\nport = 70000\n" + pin + device, false},
      {"owner port as text", record, "node = \"node.example\"\nport = \"443\"\n" + pin + device, false},
      {"owner key given twice", record, node + node + pin + device, false},
      {"owner inline, as earlier versions wrote it", record + node + pin + device, std::nullopt, true},
      {"another owner inline", record + node + pin + other_device, std::nullopt, false},
      {"part of an owner inline", record + node + pin, std::nullopt, false},
      {"an owner file outranks an inline one", record + node + pin + other_device, node + pin + device, true},
      {"no addresses", "addresses = []\nroutes = []\n", node + pin + device, false},
      {"no routes", "addresses = [\"10.7.0.9/24\"]\n", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.write(kEnrollmentFileName, c.grant);
    if (c.owner) dir.write(kEnrollmentOwnerFileName, *c.owner);
    EXPECT_EQ(load_enrollment(path, owner).has_value(), c.loads);
  }
}

TEST(EnrollmentStore, HostTextIsQuotedSoItCannotAddKeys) {
  TempDir dir;
  const auto path = dir.path() / kEnrollmentFileName;
  auto owner = EnrollmentOwner::of(node_link(), key_a());
  owner.host = "a\"\nfeatures = 9\n\\";
  ASSERT_TRUE(save_enrollment(grant(), owner, path));
  EXPECT_EQ(load_enrollment(path, owner), grant());
}

TEST(EnrollmentStore, RemovingAMissingFileIsNoFailure) {
  TempDir dir;
  const auto path = dir.path() / kEnrollmentFileName;
  const auto owner = EnrollmentOwner::of(node_link(), key_a());
  ASSERT_TRUE(save_enrollment(grant(), owner, path));
  ASSERT_TRUE(remove_enrollment(path));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(enrollment_owner_path(path)));
  EXPECT_TRUE(remove_enrollment(path));
  EXPECT_FALSE(save_enrollment(grant(), owner, dir.path() / "absent" / kEnrollmentFileName));
}

}  // namespace
}  // namespace qel::client
