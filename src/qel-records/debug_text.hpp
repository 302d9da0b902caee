#pragma once
// One-line debug texts of the pipe records, for log lines ("cause" of the
// hold warning) and errors such as "the service answered unexpectedly: {}".
// Built from the same field
// declarations the JSON reader uses, so a new field shows up in both. A
// secret field (the session token) always reads Secret(…).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "qel-records/json/record.hpp"
#include "qel-records/message.hpp"
#include "qel-records/wire_error.hpp"
#include "qel-core/text.hpp"

namespace qel::records {

inline constexpr std::string_view kSecretText = "Secret(\u2026)";

// "plan_ended" -> "PlanEnded".
std::string camel_name(std::string_view snake);

// Where a connection's set-up failed, in words: setup_step_text.

template <class T>
void render(std::string& out, const T& value);

namespace debug_detail {

template <class A>
concept FlattenedStatus = std::is_base_of_v<Status, A> && !std::is_same_v<A, Status>;
template <class A>
concept FlattenedTraffic = std::is_base_of_v<Traffic, A> && !std::is_same_v<A, Traffic>;

template <class R>
void render_fields(std::string& out, const R& r) {
  bool first = true;
  each_field(json::Record<R>::fields, [&](auto, const auto& f) {
    out += first ? " { " : ", ";
    first = false;
    out += f.key;
    out += ": ";
    if (f.flags & json::secret) out += kSecretText;
    else render(out, r.*(f.member));
  });
  out += first ? "" : " }";
}

// A union alternative under the name its tag gives it.
template <class A>
void render_alternative(std::string& out, std::string_view tag_name, const A& a) {
  out += camel_name(tag_name);
  if constexpr (FlattenedStatus<A>) {
    out += '(';
    render(out, static_cast<const Status&>(a));
    out += ')';
  } else if constexpr (FlattenedTraffic<A>) {
    out += '(';
    render(out, static_cast<const Traffic&>(a));
    out += ')';
  } else if constexpr (json::Recorded<A>) {
    render_fields(out, a);
  }
}

}  // namespace debug_detail

template <class T>
void render(std::string& out, const T& value) {
  using namespace json;
  if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, TransportKind> || std::is_same_v<T, DisconnectReason>) {
    // Texts on the wire, shown as such.
    append_quoted(out, enum_name(value));
  } else if constexpr (Enumerated<T>) {
    out += camel_name(enum_name(value));
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    append_quoted(out, value);
  } else if constexpr (requires { typename T::value_type; value.has_value(); }) {
    if (!value) {
      out += "None";
    } else {
      out += "Some(";
      render(out, *value);
      out += ')';
    }
  } else if constexpr (requires { value.begin(); value.size(); }) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ", ";
      first = false;
      render(out, item);
    }
    out += ']';
  } else if constexpr (Wrapped<T>) {
    render(out, value.body);
  } else if constexpr (Tagged<T>) {
    std::visit(
        [&](const auto& alt) { debug_detail::render_alternative(out, Union<T>::names[value.index()], alt); }, value);
  } else if constexpr (Recorded<T>) {
    out += Record<T>::name;
    debug_detail::render_fields(out, value);
  } else {
    static_assert(sizeof(T) == 0, "no rendering for this type");
  }
}

template <class T>
std::string render_text(const T& value) {
  std::string out;
  render(out, value);
  return out;
}

}  // namespace qel::records
