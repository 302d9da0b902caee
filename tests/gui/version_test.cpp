/*
 * Pins how version texts are split into numbers and when one counts as newer than another.
 */
#include <gtest/gtest.h>

#include "qel-gui/connection/version.hpp"

namespace qel::gui {
namespace {

TEST(Version, Parts) {
  using V = std::optional<std::vector<std::uint32_t>>;
  // Surrounding white space, Unicode spaces included, and a leading plus are accepted, but a space
  // inside is not. A part must fit 32 bits: 4294967295 passes, 4294967296 gives no value.
  const std::vector<std::pair<std::string, V>> cases = {
      {"0.1.84", V{{0, 1, 84}}},   {" 0.2.0\n", V{{0, 2, 0}}},   {"+1.2", V{{1, 2}}},
      {"007", V{{7}}},             {"4294967295", V{{4294967295u}}}, {"4294967296", std::nullopt},
      {"-1.2", std::nullopt},      {"v0.2.0", std::nullopt},     {"0.2.0-beta", std::nullopt},
      {"0.2.", std::nullopt},      {"0..2", std::nullopt},       {"", std::nullopt},
      {"+", std::nullopt},         {"1. 2", std::nullopt},       {"\u00a01.2\u2003", V{{1, 2}}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(version_parts(text), want) << text;
}

TEST(Version, NewerOnlyWhenStrictlyNewer) {
  // Parts compare as numbers, so 0.1.9 is older than 0.1.84. With an equal beginning the longer
  // one is newer, even if it only adds a 0. An unreadable text on either side gives false.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"0.1.85", "0.1.84", true},  {"0.1.84", "0.1.84", false}, {"0.1.9", "0.1.84", false},
      {"0.1.84.1", "0.1.84", true}, {"0.1.84", "0.1.84.0", false}, {"0.1.84.0", "0.1.84", true},
      {" 0.2.0\n", "0.1.84", true}, {"v0.2.0", "0.1.84", false},  {"0.1.84", "", false},
      {"0.1.84", "dev", false},     {"4294967295", "1", true},
  };
  for (const auto& [a, b, newer] : cases) EXPECT_EQ(compare_versions(a, b), newer) << a << " vs " << b;
}

}  // namespace
}  // namespace qel::gui
