#pragma once
// Indented JSON for people: the compact writer's text laid out with two
// spaces per level, keys in the same order.

#include <string>

#include "qel-records/json/record.hpp"
#include "qel-records/json/value.hpp"

namespace qel::records::json {

// A parsed value laid out with indent spaces per level.
std::string write_pretty(const Value& value, int indent = 2);

template <class T>
std::string write_pretty(const T& record, int indent = 2) {
  auto value = parse(write_text(record));
  return value ? write_pretty(*value, indent) : write_text(record);
}

}  // namespace qel::records::json
