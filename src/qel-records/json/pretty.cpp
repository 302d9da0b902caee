/*
 * Lays out a Value tree as indented JSON by walking it recursively and appending to one string.
 * Members keep their stored order, and strings and keys go through the shared write_string.
 */
#include "qel-records/json/pretty.hpp"

#include <fmt/format.h>

namespace qel::records::json {

namespace {

// Level is the depth of the value itself: its children go one level deeper and its closing bracket
// returns to its own. With indent 2 at level 1, items get 4 spaces and the bracket 2. Indent must
// not be negative, as the cast would make it a huge count.
void put(std::string& out, const Value& v, int indent, int level) {
  auto newline = [&](int l) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent * l), ' ');
  };
  switch (v.kind) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += v.boolean ? "true" : "false"; break;
    case Value::Kind::Int: out += std::to_string(v.int_value); break;
    case Value::Kind::Uint: out += std::to_string(v.uint_value); break;
    case Value::Kind::Float: out += fmt::format("{}", v.float_value); break;
    case Value::Kind::String: write_string(out, v.text); break;
    case Value::Kind::Array:
      // Without this case an empty array would be split over two lines.
      if (v.items.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        newline(level + 1);
        put(out, v.items[i], indent, level + 1);
      }
      newline(level);
      out += ']';
      break;
    case Value::Kind::Object:
      if (v.members.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      for (std::size_t i = 0; i < v.members.size(); ++i) {
        if (i) out += ',';
        newline(level + 1);
        write_string(out, v.members[i].key);
        out += ": ";
        put(out, v.members[i].value, indent, level + 1);
      }
      newline(level);
      out += '}';
      break;
  }
}

}  // namespace

std::string write_pretty(const Value& value, int indent) {
  std::string out;
  put(out, value, indent, 0);
  return out;
}

}  // namespace qel::records::json
