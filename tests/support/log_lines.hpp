#pragma once
// Captured log events as text lines, for tests that compare what was
// logged: "<head> <message> name=value ...".

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "qel-observe/log_capture.hpp"

namespace qel::test {

inline std::string log_line(std::string_view head, const observe::CapturedEvent& e) {
  std::string line = fmt::format("{} {}", head, e.message);
  for (const auto& [name, value] : e.fields) line += fmt::format(" {}={}", name, value);
  return line;
}

// The events of one target, each headed by its level's number.
inline std::vector<std::string> level_lines(const observe::CaptureDispatcher& capture, std::string_view target) {
  std::vector<std::string> out;
  for (const auto& e : capture.events())
    if (e.target == target) out.push_back(log_line(std::to_string(static_cast<int>(e.level)), e));
  return out;
}

// Every event, headed by its target.
inline std::vector<std::string> target_lines(const observe::CaptureDispatcher& capture) {
  std::vector<std::string> out;
  for (const auto& e : capture.events()) out.push_back(log_line(e.target, e));
  return out;
}

}  // namespace qel::test
