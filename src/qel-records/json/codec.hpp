#pragma once
// Reading and writing one JSON value of a C++ type. Codec<T> is specialised
// per type: scalars, texts, lists, optionals and addresses here; records and
// tagged unions through the declarations of record.hpp; enumerations through
// Enum<E> in enum.hpp.
//
// A read fills its output or returns the Fault of the first thing that does
// not fit, with the offset where reading stopped; whether the offset is shown
// is the entry point's decision (see record.hpp).

#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "qel-records/json/value.hpp"
#include "qel-core/ip.hpp"

namespace qel::records::json {

using Outcome = std::expected<void, Fault>;

struct Ctx {
  std::string_view source;  // the text the values came from
  // false for a value read again after buffering (inside a tagged union, or
  // from a parsed tree): a too-long array form is then an invalid length
  // rather than trailing characters.
  bool from_text = true;
  bool redact = false;      // the field holds a secret: never describe its value
  // A value kept in a file of our own (a cache): a repeated key keeps the
  // later value, and a too-long array reads "fewer elements in array".
  bool stored = false;
};

// The reader's description of a value in "invalid type" and "invalid value"
// texts: null, boolean `true`, integer `-1`, floating point `1.5`,
// string "x", sequence, map. A redacted description names the kind only.
std::string describe(const Value& v, bool redact);

// Where a fault about v lies: past a scalar, on the opening bracket of a
// container.
inline std::size_t fault_offset(const Value& v) {
  return (v.kind == Value::Kind::Array || v.kind == Value::Kind::Object) ? v.begin + 1 : v.end;
}

std::unexpected<Fault> invalid_type(const Value& v, std::string_view expected, const Ctx& ctx);
std::unexpected<Fault> invalid_value(const Value& v, std::string_view expected, const Ctx& ctx);
std::unexpected<Fault> invalid_length(std::size_t n, std::string_view expected, std::size_t offset);
std::unexpected<Fault> missing_field(std::string_view key, std::size_t offset);
std::unexpected<Fault> duplicate_field(std::string_view key, std::size_t offset);
std::unexpected<Fault> unknown_variant(std::string_view given, std::string_view expected, std::size_t offset);

// `a`; `a` or `b`; one of `a`, `b`, `c`.
std::string one_of(const std::string_view* names, std::size_t count);

// Offset of the first byte of the value after the one ending at offset
// (skipping white space and one comma).
std::size_t next_value_begin(std::string_view source, std::size_t offset);

// Appends a JSON string: quotation mark, reverse solidus and control
// characters escaped, everything else as UTF-8 (invalid bytes become U+FFFD).
void write_string(std::string& out, std::string_view s);

template <class T, class = void>
struct Codec;

template <>
struct Codec<bool> {
  static Outcome read(const Value& v, bool& out, const Ctx& ctx) {
    if (v.kind != Value::Kind::Bool) return invalid_type(v, "a boolean", ctx);
    out = v.boolean;
    return {};
  }
  static void write(std::string& out, bool b) { out += b ? "true" : "false"; }
};

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Outcome read(const Value& v, T& out, const Ctx& ctx) {
    constexpr auto name = integer_name<T>();
    if (v.kind == Value::Kind::Uint) {
      if (v.uint_value > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return invalid_value(v, name, ctx);
      out = static_cast<T>(v.uint_value);
      return {};
    }
    if (v.kind == Value::Kind::Int) {
      if constexpr (std::is_unsigned_v<T>) {
        return invalid_value(v, name, ctx);
      } else {
        if (v.int_value < static_cast<std::int64_t>(std::numeric_limits<T>::min())) return invalid_value(v, name, ctx);
        out = static_cast<T>(v.int_value);
        return {};
      }
    }
    return invalid_type(v, name, ctx);
  }
  static void write(std::string& out, T n) { out += std::to_string(n); }
};

template <>
struct Codec<std::string> {
  static Outcome read(const Value& v, std::string& out, const Ctx& ctx) {
    if (v.kind != Value::Kind::String) return invalid_type(v, "a string", ctx);
    out = v.text;
    return {};
  }
  static void write(std::string& out, const std::string& s) { write_string(out, s); }
};

template <class T>
struct Codec<std::optional<T>> {
  static Outcome read(const Value& v, std::optional<T>& out, const Ctx& ctx) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    T inner{};
    if (auto r = Codec<T>::read(v, inner, ctx); !r) return r;
    out = std::move(inner);
    return {};
  }
  static void write(std::string& out, const std::optional<T>& o) {
    if (o) Codec<T>::write(out, *o);
    else out += "null";
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static Outcome read(const Value& v, std::vector<T>& out, const Ctx& ctx) {
    if (v.kind != Value::Kind::Array) return invalid_type(v, "a sequence", ctx);
    std::vector<T> items;
    items.reserve(v.items.size());
    for (const auto& item : v.items) {
      T t{};
      if (auto r = Codec<T>::read(item, t, ctx); !r) return r;
      items.push_back(std::move(t));
    }
    out = std::move(items);
    return {};
  }
  static void write(std::string& out, const std::vector<T>& list) {
    out += '[';
    bool first = true;
    for (const auto& item : list) {
      if (!first) out += ',';
      first = false;
      Codec<T>::write(out, item);
    }
    out += ']';
  }
};

// A map from text: a key given twice keeps the later value.
template <class T>
struct Codec<std::map<std::string, T>> {
  static Outcome read(const Value& v, std::map<std::string, T>& out, const Ctx& ctx) {
    if (v.kind != Value::Kind::Object) return invalid_type(v, "a map", ctx);
    std::map<std::string, T> m;
    for (const auto& member : v.members) {
      T t{};
      if (auto r = Codec<T>::read(member.value, t, ctx); !r) return r;
      m.insert_or_assign(member.key, std::move(t));
    }
    out = std::move(m);
    return {};
  }
  static void write(std::string& out, const std::map<std::string, T>& m) {
    out += '{';
    bool first = true;
    for (const auto& [k, t] : m) {
      if (!first) out += ',';
      first = false;
      write_string(out, k);
      out += ':';
      Codec<T>::write(out, t);
    }
    out += '}';
  }
};

template <>
struct Codec<IpAddr> {
  static Outcome read(const Value& v, IpAddr& out, const Ctx& ctx);
  static void write(std::string& out, const IpAddr& a) { write_string(out, a.to_string()); }
};

template <>
struct Codec<IpNetwork> {
  static Outcome read(const Value& v, IpNetwork& out, const Ctx& ctx);
  static void write(std::string& out, const IpNetwork& n) { write_string(out, n.to_string()); }
};

template <>
struct Codec<SocketAddr> {
  static Outcome read(const Value& v, SocketAddr& out, const Ctx& ctx);
  static void write(std::string& out, const SocketAddr& a) { write_string(out, a.to_string()); }
};

}  // namespace qel::records::json
