// The enrollment cache as runs keep it: the record's lines with the grant's
// owner beside them, a grant offered back only to the node, pin and device
// key it was granted for, the file readable by its owner only.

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

Link node_link() {
  Link l;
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

TEST(EnrollmentStore, GrantWithItsOwnerAtMode0600AndNoToken) {
  TempDir dir;
  const auto path = dir.path() / kEnrollmentFileName;
  const auto owner = EnrollmentOwner::of(node_link(), key_a());
  ASSERT_TRUE(save_enrollment(grant(), owner, path));

  const std::string text = read(path);
  EXPECT_EQ(text, "addresses = [\"10.7.0.9/24\"]\nroutes = [\"0.0.0.0/0\", \"::/0\"]\nfeatures = 3\n"
                  "node = \"node.example\"\nport = 443\npin = \"" +
                      base64url_encode(owner.pin) + "\"\ndevice_key = \"" + key_a().public_key_base64() + "\"\n");
  EXPECT_EQ(text.find("secret-token"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The record's own reader still takes the file: extra keys are ignored.
  EXPECT_EQ(load_enrollment(path), grant());
  EXPECT_EQ(load_enrollment(path, owner), grant());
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

TEST(EnrollmentStore, FilesWithoutASoundOwnerAreNoCache) {
  const auto owner = EnrollmentOwner::of(node_link(), key_a());
  const std::string record = grant().to_toml();
  const std::string pin = "pin = \"" + base64url_encode(owner.pin) + "\"\n";
  const std::string device = "device_key = \"" + key_a().public_key_base64() + "\"\n";
  const std::string node = "node = \"node.example\"\nport = 443\n";
  struct Case {
    const char* name;
    std::string text;
    bool loads;
  };
  const Case cases[] = {
      {"whole", record + node + pin + device, true},
      {"owner first, other keys beside", node + pin + device + "extra = 1\n" + record, true},
      {"written before owners were kept", record, false},
      {"no device key", record + node + pin, false},
      {"pin of 31 bytes", record + node + "pin = \"" + base64url_encode(std::vector<std::uint8_t>(31, 0x11)) + "\"\n" + device,
       false},
      {"port out of range", record + "node = \"node.example\"\nport = 70000\n" + pin + device, false},
      {"port as text", record + "node = \"node.example\"\nport = \"443\"\n" + pin + device, false},
      {"owner key given twice", record + node + node + pin + device, false},
      {"no addresses", "addresses = []\nroutes = []\n" + node + pin + device, false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.write(kEnrollmentFileName, c.text);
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
  EXPECT_TRUE(remove_enrollment(path));
  EXPECT_FALSE(save_enrollment(grant(), owner, dir.path() / "absent" / kEnrollmentFileName));
}

}  // namespace
}  // namespace qel::client
