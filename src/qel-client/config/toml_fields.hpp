#pragma once
// TOML tables read into structs from one declaration of their fields, as the
// JSON records are. A struct T declares its fields by specialising Table<T>:
//
//   template <> struct toml_fields::Table<PaddingConfig> {
//     static constexpr std::string_view name = "PaddingConfig";  // "struct PaddingConfig"
//     static constexpr auto fields = std::tuple{
//         toml_fields::field("enabled", &PaddingConfig::enabled),
//         toml_fields::field("budget_percent", &PaddingConfig::budget_percent),
//     };
//   };
//
// The member's type picks its reader (Reader<M>, or Table<M> for a nested
// table); a field may name another reader instead. Flags: `required`
// (absent key refused with "missing field `{}`", in declared order),
// `secret` (a wrong value is described by its kind only). Keys are taken in
// file order and the first fault wins; an unknown key is refused with the
// declared keys as the expected ones; an absent key keeps the member's
// default.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "qel-client/config/client_config.hpp"
#include "qel-records/field_tables.hpp"
#include "qel-core/error.hpp"
#include "qel-core/ip.hpp"

namespace qel::client::toml_fields {

enum FieldFlag : unsigned { optional = 0, required = 1, secret = 2 };

template <class T>
struct Table;  // static constexpr std::string_view name; static constexpr auto fields

template <class T>
concept Tabled = requires { Table<T>::fields; };

// Reads one value of type T; specialised per type.
template <class T>
struct Reader;

// Faults, with the reader's texts and the position of the node.
std::unexpected<Error> fault_at(std::string message, const toml::node& n);
std::unexpected<Error> wrong_type(const toml::node& n, std::string_view expected, bool secret = false);
// "`a` or `b`" for two names, "one of `a`, `b`, ..." for more.
std::string expected_names(std::span<const std::string_view> names);

// A table's entries in file order.
struct Entry {
  const toml::key* key;
  const toml::node* value;
};
std::vector<Entry> in_file_order(const toml::table& t);
std::unexpected<Error> unknown_field(const toml::key& key, std::span<const std::string_view> known);
std::unexpected<Error> missing_field(std::string_view field, const toml::node& table);

Result<std::string> read_string(const toml::node& n, bool secret);
Result<std::filesystem::path> read_path(const toml::node& n);
Result<bool> read_bool(const toml::node& n);
Result<std::uint64_t> read_uint(const toml::node& n, std::uint64_t max, std::string_view type_name);
Result<IpNetwork> read_network(const toml::node& n);
Result<IpAddr> read_address(const toml::node& n);
Result<SocketAddr> read_socket_address(const toml::node& n);

// One of the names, as its index into them.
Result<std::size_t> read_name(const toml::node& n, std::span<const std::string_view> names,
                              std::string_view enum_name);

template <class T>
Result<T> read_as(const toml::node& n, bool secret);

template <>
struct Reader<std::string> {
  static Result<std::string> read(const toml::node& n, bool secret) { return read_string(n, secret); }
};
template <>
struct Reader<std::filesystem::path> {
  static Result<std::filesystem::path> read(const toml::node& n, bool) { return read_path(n); }
};
template <>
struct Reader<bool> {
  static Result<bool> read(const toml::node& n, bool) { return read_bool(n); }
};
template <>
struct Reader<IpNetwork> {
  static Result<IpNetwork> read(const toml::node& n, bool) { return read_network(n); }
};
template <>
struct Reader<IpAddr> {
  static Result<IpAddr> read(const toml::node& n, bool) { return read_address(n); }
};
template <>
struct Reader<SocketAddr> {
  static Result<SocketAddr> read(const toml::node& n, bool) { return read_socket_address(n); }
};

// An unsigned number under the name the reader's texts give its type.
template <class T>
struct Unsigned {
  std::string_view type_name;
  Result<T> operator()(const toml::node& n, bool) const {
    auto v = read_uint(n, std::numeric_limits<T>::max(), type_name);
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<T>(*v);
  }
};
// u8, u16, u32, u64.
template <class T>
  requires(std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
struct Reader<T> {
  static constexpr std::string_view kNames[] = {"u8", "u16", "", "u32", "", "", "", "u64"};
  static Result<T> read(const toml::node& n, bool s) { return Unsigned<T>{kNames[sizeof(T) - 1]}(n, s); }
};

template <class T>
struct Reader<std::optional<T>> {
  static Result<std::optional<T>> read(const toml::node& n, bool secret) {
    auto v = read_as<T>(n, secret);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<T>(std::move(*v));
  }
};

template <class T>
struct Reader<std::vector<T>> {
  static Result<std::vector<T>> read(const toml::node& n, bool secret) {
    auto* a = n.as_array();
    if (!a) return wrong_type(n, "a sequence");
    std::vector<T> out;
    out.reserve(a->size());
    for (const toml::node& item : *a) {
      auto r = read_as<T>(item, secret);
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  }
};

// The member's own type picks the reader.
struct ByType {};

template <class Owner, class M, class Read>
struct Field {
  std::string_view key;
  M Owner::*member;
  unsigned flags;
  Read read;
};

template <class Owner, class M>
constexpr Field<Owner, M, ByType> field(std::string_view key, M Owner::*member, unsigned flags = optional) {
  return {key, member, flags, ByType{}};
}
template <class Owner, class M, class Read>
  requires(!std::is_convertible_v<Read, unsigned>)
constexpr Field<Owner, M, Read> field(std::string_view key, M Owner::*member, Read read, unsigned flags = optional) {
  return {key, member, flags, read};
}

namespace detail {

using records::each_field;

template <class T>
constexpr auto keys_of() {
  constexpr auto& fields = Table<T>::fields;
  std::array<std::string_view, std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>> keys{};
  each_field(fields, [&](auto i, const auto& f) { keys[i] = f.key; });
  return keys;
}

template <class F, class T>
Result<void> read_field(const F& f, const toml::node& n, T& out) {
  using M = std::remove_cvref_t<decltype(out.*(f.member))>;
  const bool is_secret = (f.flags & secret) != 0;
  Result<M> value = [&]() -> Result<M> {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(f.read)>, ByType>)
      return read_as<M>(n, is_secret);
    else
      return f.read(n, is_secret);
  }();
  if (!value) return std::unexpected(std::move(value.error()));
  out.*(f.member) = std::move(*value);
  return {};
}

}  // namespace detail

// Reads a table into T, starting from T's defaults.
template <Tabled T>
Result<T> read_table(const toml::node& n) {
  auto* table = n.as_table();
  if (!table) return wrong_type(n, fmt::format("struct {}", Table<T>::name));
  static constexpr auto keys = detail::keys_of<T>();
  std::array<bool, keys.size()> seen{};
  T out{};
  for (const Entry& e : in_file_order(*table)) {
    const auto it = std::find(keys.begin(), keys.end(), e.key->str());
    if (it == keys.end()) return unknown_field(*e.key, keys);
    const auto index = static_cast<std::size_t>(it - keys.begin());
    seen[index] = true;
    Result<void> r;
    detail::each_field(Table<T>::fields, [&](auto i, const auto& f) {
      if (i == index) r = detail::read_field(f, *e.value, out);
    });
    if (!r) return std::unexpected(std::move(r.error()));
  }
  std::optional<std::size_t> absent;
  detail::each_field(Table<T>::fields, [&](auto i, const auto& f) {
    if (!absent && (f.flags & required) && !seen[i]) absent = i;
  });
  if (absent) return missing_field(keys[*absent], n);
  return out;
}

template <class T>
Result<T> read_as(const toml::node& n, bool secret) {
  if constexpr (Tabled<T>)
    return read_table<T>(n);
  else
    return Reader<T>::read(n, secret);
}

}  // namespace qel::client::toml_fields
