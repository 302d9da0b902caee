#pragma once
// A reader's refusal without the " at line {} column {}" the text reader
// appends, for tables that judge the words; position tests look at it whole.

#include <string>

namespace qel::gui::testing {

inline std::string without_position(std::string text) {
  auto at = text.rfind(" at line ");
  if (at != std::string::npos) text.erase(at);
  return text;
}

}  // namespace qel::gui::testing
