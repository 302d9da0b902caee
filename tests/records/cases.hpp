#pragma once
// A table of reading cases: the input text, then the value it must give or
// the exact text of its refusal.

#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "qel-core/error.hpp"
#include "qel-records/json/record.hpp"

namespace qel::records::testing {

template <class T>
struct ReadCase {
  std::string what;
  std::string input;
  std::variant<T, std::string> expected;
};

template <class T, class Read>
void run_read_cases(const std::vector<ReadCase<T>>& cases, Read read) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what + ": " + c.input);
    Result<T> got = read(c.input);
    if (const auto* want = std::get_if<T>(&c.expected)) {
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_TRUE(*got == *want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().display(), std::get<std::string>(c.expected));
    }
  }
}

// A record read from text already buffered whole, as a request's body is:
// its faults carry no position.
template <class T>
Result<T> read_buffered(const std::string& text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(json::read_error(v.error(), text));
  return json::read_value<T>(*v, text);
}

}  // namespace qel::records::testing
