/*
 * Turns a snake_case name into CamelCase, dropping underscores and raising the next character only
 * if it is an ASCII lower-case letter.
 */
#include "qel-records/debug_text.hpp"

#include <fmt/format.h>

namespace qel::records {

std::string camel_name(std::string_view snake) {
  std::string out;
  out.reserve(snake.size());
  bool upper = true;
  for (char c : snake) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    upper = false;
  }
  return out;
}

}  // namespace qel::records
