/*
 * Builds readable text from names and strings, escaping what would break a quoted line.
 */
#include "qel-gui/records/render.hpp"

#include <fmt/format.h>

namespace qel::gui {

// pay_order becomes PayOrder; a letter after an underscore is raised, and other characters stay as
// they are.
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

void render_quoted(std::string& out, std::string_view text) {
  out += '"';
  // Unsigned, so UTF-8 bytes from 0x80 up pass through instead of comparing below 0x20.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace qel::gui
