// The report of a failed subcommand, byte for byte.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qel-client/cli/failure_report.hpp"

namespace qel::client::cli {
namespace {

// An error whose chain, outermost first, is the given texts.
Error chain(std::vector<std::string> outermost_first) {
  // The last text becomes the error itself, and each context() call then wraps it in an outer one,
  // so the walk runs from back to front. For {"a", "b", "c"} that is Error("c"), then "b", then
  // "a" outermost. The list must hold at least one text, as back() on an empty vector is
  // undefined.
  Error e(outermost_first.back());
  for (auto it = outermost_first.rbegin() + 1; it != outermost_first.rend(); ++it) e.context(*it);
  return e;
}

TEST(FailureReport, SingleCauseAndNumberedForms) {
  // A lone cause is indented without a number; from two causes on they count from 0, and further
  // lines of a cause align under its first.
  const std::vector<std::pair<std::vector<std::string>, std::string>> table = {
      {{"no link given"}, "Error: no link given\n"},
      {{"reading /x/client.toml", "No such file or directory (os error 2)"},
       "Error: reading /x/client.toml\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      {{"invalid private key", "invalid private key"},
       "Error: invalid private key\n\nCaused by:\n    invalid private key\n"},
      {{"a", "b", "c", "d"}, "Error: a\n\nCaused by:\n    0: b\n    1: c\n    2: d\n"},
      {{"a", "line one\nline two"}, "Error: a\n\nCaused by:\n    line one\n    line two\n"},
      {{"a", "b", "first\nsecond\nthird"}, "Error: a\n\nCaused by:\n    0: b\n    1: first\n       second\n       third\n"},
  };
  for (const auto& [texts, expected] : table) EXPECT_EQ(failure_report(chain(texts)), expected);
}

TEST(FailureReport, NumbersPastNineStayRightAligned) {
  std::vector<std::string> texts{"top"};
  for (int i = 0; i < 12; ++i) texts.push_back("c" + std::to_string(i));
  auto report = failure_report(chain(texts));
  // Numbers fill five columns, so 9 has four blanks before it and 10 three.
  EXPECT_NE(report.find("\n    9: c9\n   10: c10\n   11: c11\n"), std::string::npos) << report;
}

}  // namespace
}  // namespace qel::client::cli
