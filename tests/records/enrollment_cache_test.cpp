// The cached enrollment: its three-line text, and reading that never fails
// but answers "no cache" for anything unusable. The file is the store's.

#include <gtest/gtest.h>

#include <string>

#include "ip_text.hpp"
#include "qel-client/config/enrollment_cache.hpp"

namespace qel::client {
namespace {

using qel::test::net;

// The expected text pins the layout down to the byte: keys in the order addresses, routes,
// features, one space around the equals sign, a comma and a space between list items, and a
// newline after the last line. The number 3 goes out as a bare integer.
TEST(EnrollmentCache, WrittenAsThreeLines) {
  EnrollmentCache c{{net("fd7a:7165:6c00::2/128")}, {net("0.0.0.0/0"), net("::/0")}, 3};
  EXPECT_EQ(c.to_toml(),
            "addresses = [\"fd7a:7165:6c00::2/128\"]\n"
            "routes = [\"0.0.0.0/0\", \"::/0\"]\n"
            "features = 3\n");
  // An empty route list is still written, as "routes = []". Dropping the line would make the text
  // unreadable later, because a text without a routes line reads as no cache.
  EnrollmentCache empty_routes{{net("10.7.0.2/32")}, {}, 0};
  EXPECT_EQ(empty_routes.to_toml(), "addresses = [\"10.7.0.2/32\"]\nroutes = []\nfeatures = 0\n");
}

// An expected value of nullopt stands for "no cache". Comparing the whole optional checks in one
// step both that a value came back and what it holds.
TEST(EnrollmentCache, ReadingRules) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<EnrollmentCache> expected;
  };
  // The features value is 0 here because that is what a text without a features line reads as. The
  // case with unknown keys relies on the same default.
  const EnrollmentCache one{{net("10.7.0.2/32")}, {net("0.0.0.0/0")}, 0};
  // A faulty item spoils the whole text, so no list is returned with the bad entry left out. The
  // value 18446744073709551615 would fit an unsigned 64-bit field, but TOML integers are signed
  // and end at 9223372036854775807. The byte 0xff stands under an unknown key and still makes the
  // text unusable, so skipping a key does not excuse broken UTF-8.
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
  for (const auto& k : cases) EXPECT_EQ(EnrollmentCache::from_toml(k.text), k.expected) << k.name;
}

}  // namespace
}  // namespace qel::client
