// The cached enrollment: its three-line text, and loading that never fails
// but answers "no cache" for anything unusable.

#include <gtest/gtest.h>

#include <string>

#include "config_support.hpp"
#include "ip_text.hpp"
#include "qel-client/config/enrollment_cache.hpp"

namespace qel::client {
namespace {

using testing::TempDir;

using qel::test::net;

TEST(EnrollmentCache, WrittenAsThreeLines) {
  EnrollmentCache c{{net("fd7a:7165:6c00::2/128")}, {net("0.0.0.0/0"), net("::/0")}, 3};
  EXPECT_EQ(c.to_toml(),
            "addresses = [\"fd7a:7165:6c00::2/128\"]\n"
            "routes = [\"0.0.0.0/0\", \"::/0\"]\n"
            "features = 3\n");
  EnrollmentCache empty_routes{{net("10.7.0.2/32")}, {}, 0};
  EXPECT_EQ(empty_routes.to_toml(), "addresses = [\"10.7.0.2/32\"]\nroutes = []\nfeatures = 0\n");
}

TEST(EnrollmentCache, SavedAndLoadedBack) {
  TempDir dir;
  const auto path = dir.path() / "enrollment.toml";
  const EnrollmentCache cases[] = {
      {{net("fd7a:7165:6c00::2/128")}, {net("0.0.0.0/0"), net("::/0")}, 3},
      {{net("10.7.0.2/32")}, {}, 0},
      // Host bits stay as the node sent them.
      {{net("10.7.0.2/24"), net("2001:db8::5/64")}, {net("10.7.0.9/16")}, 0x7fffffffffffffff},
  };
  for (const auto& c : cases) {
    auto saved = save_enrollment(c, path);
    ASSERT_TRUE(saved) << saved.error().display();
    auto loaded = load_enrollment(path);
    ASSERT_TRUE(loaded) << c.to_toml();
    EXPECT_EQ(*loaded, c);
  }
  EXPECT_EQ(load_enrollment(path)->addresses[0].to_string(), "10.7.0.2/24");
}

TEST(EnrollmentCache, SaveReportsTheWriterError) {
  TempDir dir;
  EnrollmentCache c{{net("10.7.0.2/32")}, {}, 0};
  const auto path = dir.path() / "absent-folder" / "enrollment.toml";
  auto r = save_enrollment(c, path);
  ASSERT_FALSE(r);
  // The warning that reports this must say which file could not be written.
  EXPECT_EQ(r.error().display(), "writing " + path.string() + ": No such file or directory (os error 2)");
}

TEST(EnrollmentCache, ReadingRules) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<EnrollmentCache> expected;
  };
  const EnrollmentCache one{{net("10.7.0.2/32")}, {net("0.0.0.0/0")}, 0};
  const Case cases[] = {
      {"no features line", "addresses = [\"10.7.0.2/32\"]\nroutes = [\"0.0.0.0/0\"]\n", one},
      {"keys in another order, literal strings",
       "features = 5\nroutes = ['0.0.0.0/0']\naddresses = ['10.7.0.2/32']\n",
       EnrollmentCache{{net("10.7.0.2/32")}, {net("0.0.0.0/0")}, 5}},
      {"unknown keys and tables skipped",
       "note = 1\naddresses = [\"10.7.0.2/32\"]\nroutes = [\"0.0.0.0/0\"]\n[extra]\nx = [1, 2]\ny = { z = true }\n", one},
      {"no routes line", "addresses = [\"10.7.0.2/32\"]\nfeatures = 1\n", std::nullopt},
      {"no addresses line", "routes = [\"0.0.0.0/0\"]\n", std::nullopt},
      {"empty address list", "addresses = []\nroutes = [\"0.0.0.0/0\"]\nfeatures = 1\n", std::nullopt},
      {"negative features", "addresses = [\"10.7.0.2/32\"]\nroutes = []\nfeatures = -1\n", std::nullopt},
      {"features as text", "addresses = [\"10.7.0.2/32\"]\nroutes = []\nfeatures = \"3\"\n", std::nullopt},
      {"features as float", "addresses = [\"10.7.0.2/32\"]\nroutes = []\nfeatures = 3.0\n", std::nullopt},
      {"features beyond TOML integers", "addresses = [\"10.7.0.2/32\"]\nroutes = []\nfeatures = 18446744073709551615\n",
       std::nullopt},
      {"address without prefix", "addresses = [\"10.7.0.2\"]\nroutes = []\n", std::nullopt},
      {"prefix too long", "addresses = [\"10.7.0.2/33\"]\nroutes = []\n", std::nullopt},
      {"route not a network", "addresses = [\"10.7.0.2/32\"]\nroutes = [\"default\"]\n", std::nullopt},
      {"route as a number", "addresses = [\"10.7.0.2/32\"]\nroutes = [1]\n", std::nullopt},
      {"addresses as one string", "addresses = \"10.7.0.2/32\"\nroutes = []\n", std::nullopt},
      {"key given twice", "addresses = [\"10.7.0.2/32\"]\naddresses = [\"10.7.0.3/32\"]\nroutes = []\n", std::nullopt},
      {"syntax error", "addresses = [\"10.7.0.2/32\"\nroutes = []\n", std::nullopt},
      {"invalid UTF-8", "addresses = [\"10.7.0.2/32\"]\nroutes = []\nx = \"\xff\"\n", std::nullopt},
      {"empty file", "", std::nullopt},
  };
  TempDir dir;
  for (const auto& k : cases) {
    EXPECT_EQ(EnrollmentCache::from_toml(k.text), k.expected) << k.name;
    EXPECT_EQ(load_enrollment(dir.write("enrollment.toml", k.text)), k.expected) << k.name;
  }
}

TEST(EnrollmentCache, MissingOrUnreadableFileIsNoCache) {
  TempDir dir;
  EXPECT_FALSE(load_enrollment(dir.path() / "enrollment.toml"));
  EXPECT_FALSE(load_enrollment(dir.path()));  // a folder
  // A huge file is not read whole.
  std::string big = "addresses = [\"10.7.0.2/32\"]\nroutes = []\n# " + std::string(2 * 1024 * 1024, 'x') + "\n";
  EXPECT_FALSE(load_enrollment(dir.write("big.toml", big)));
}

}  // namespace
}  // namespace qel::client
