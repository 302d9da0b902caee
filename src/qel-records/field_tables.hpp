#pragma once
// Walking a table of field declarations (a std::tuple), as the JSON records
// and the TOML configuration tables declare their fields.

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

namespace qel::records {

namespace field_tables_detail {
template <class Tuple, class F, std::size_t... I>
constexpr void each_field(const Tuple& t, F&& f, std::index_sequence<I...>) {
  (f(std::integral_constant<std::size_t, I>{}, std::get<I>(t)), ...);
}
}  // namespace field_tables_detail

// Calls f(index, field) for each field in declared order; the index is an
// integral_constant, so it can pick a type or an array slot.
template <class Tuple, class F>
constexpr void each_field(const Tuple& t, F&& f) {
  field_tables_detail::each_field(t, std::forward<F>(f),
                                  std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<Tuple>>>{});
}

}  // namespace qel::records
