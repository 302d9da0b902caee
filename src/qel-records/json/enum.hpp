#pragma once
// Enumerations written as their snake_case names. A type opts in by
// specialising Enum<E> with its names in declared order (the position is the
// value) and the forms its reader takes besides the plain name.

#include <array>
#include <concepts>
#include <string_view>
#include <type_traits>

#include "qel-records/json/codec.hpp"

namespace qel::records::json {

enum class EnumForms : std::uint8_t {
  Name,              // a string naming the value
  NameOrMap,         // also an object with the name as its only key, holding null or {}
  NameOrMapOrIndex,  // also the value's position number
};

template <class E>
struct Enum;  // static constexpr std::array<std::string_view, N> names; static constexpr EnumForms forms;

template <class E>
concept Enumerated = std::is_enum_v<E> && requires {
  Enum<E>::names;
  Enum<E>::forms;
};

// An enumeration whose reader takes a name it does not know as this value
// (`static constexpr E unknown_name_reads_as`), for names a newer writer may
// add; other kinds of value are still refused.
template <class E>
concept TakesUnknownNames = Enumerated<E> && requires {
  { Enum<E>::unknown_name_reads_as } -> std::convertible_to<E>;
};

template <Enumerated E>
constexpr std::string_view enum_name(E e) {
  auto i = static_cast<std::size_t>(e);
  return i < Enum<E>::names.size() ? Enum<E>::names[i] : std::string_view("unknown");
}

template <Enumerated E>
std::string enum_expected() {
  return one_of(Enum<E>::names.data(), Enum<E>::names.size());
}

template <Enumerated E>
struct Codec<E> {
  static constexpr auto& names = Enum<E>::names;

  static Outcome by_name(std::string_view name, std::size_t offset, E& out) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) {
        out = static_cast<E>(i);
        return {};
      }
    }
    if constexpr (TakesUnknownNames<E>) {
      out = Enum<E>::unknown_name_reads_as;
      return {};
    }
    return unknown_variant(name, enum_expected<E>(), offset);
  }

  static Outcome read(const Value& v, E& out, const Ctx& ctx) {
    constexpr auto forms = Enum<E>::forms;
    if (v.kind == Value::Kind::String) return by_name(v.text, v.end, out);
    if (forms != EnumForms::Name && v.kind == Value::Kind::Object) {
      if (v.members.size() != 1) return invalid_value(v, "map with a single key", ctx);
      const auto& m = v.members.front();
      if (auto r = by_name(m.key, m.key_end, out); !r) return r;
      const Value& unit = m.value;
      if (!(unit.is_null() || (unit.is_object() && unit.members.empty()))) return invalid_type(unit, "unit", ctx);
      return {};
    }
    if (forms == EnumForms::NameOrMapOrIndex && (v.kind == Value::Kind::Uint || v.kind == Value::Kind::Int)) {
      if (v.kind == Value::Kind::Uint && v.uint_value < names.size()) {
        out = static_cast<E>(v.uint_value);
        return {};
      }
      return invalid_value(v, fmt::format("variant index 0 <= i < {}", names.size()), ctx);
    }
    return invalid_type(v, forms == EnumForms::Name ? "a string" : "string or map", ctx);
  }

  static void write(std::string& out, E e) {
    out += '"';
    out += enum_name(e);
    out += '"';
  }
};

}  // namespace qel::records::json
