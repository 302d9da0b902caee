#pragma once
// Records and tagged unions declared once, read and written from that
// declaration.
//
// A record R declares its fields, in declared order, by specialising
// Record<R>:
//
//   template <> struct json::Record<Device> {
//     static constexpr std::string_view name = "Device";   // "struct Device"
//     static constexpr bool array_form = true;             // also read [..]
//     static constexpr auto fields = std::tuple{
//         json::field("id", &Device::id),                  // required
//         json::field("online", &Device::online, json::optional | json::tail),
//     };
//   };
//
// Flags: `required` (absent key refused with "missing field `{}`"),
// `optional` (absent key keeps the member's default; a std::optional member
// is also null-able, any other member refuses null), `tail` (the array form
// may end before this field), `secret` (a wrong value is described by its
// kind only). The writer puts every field, in order, compact; the reader
// takes keys in any order, skips unknown keys, refuses a repeated field.
//
// A tagged union (a std::variant of records) specialises Union<V> with its
// tag key, its name for texts and the tag names in alternative order; the
// tag is written first and may stand anywhere when read. Optional members:
// `array_form` (also read [tag, field values...]) and `field_positions`
// (faults in the fields keep their place in the text; without it only the
// faults of the object and its tag have one, as the service's request
// reader reports them). An alternative whose Record says `flattened` is one
// whole record carried in the union's object, named as that record in texts.
//
// Entry points: read_text<T>(text) for a whole body (faults end with
// " at line {} column {}"), read_value<T>(value) for a buffered value
// (no position), write_text(t).

#include <array>
#include <memory>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "qel-records/field_tables.hpp"
#include "qel-records/json/codec.hpp"
#include "qel-records/json/enum.hpp"
#include "qel-records/json/value.hpp"
#include "qel-core/error.hpp"

namespace qel::records::json {

enum FieldFlag : unsigned { required = 0, optional = 1, tail = 2, secret = 4 };

template <class Owner, class M>
struct Field {
  std::string_view key;
  M Owner::*member;
  unsigned flags;
  using type = M;
};

template <class Owner, class M>
constexpr Field<Owner, M> field(std::string_view key, M Owner::*member, unsigned flags = required) {
  return Field<Owner, M>{key, member, flags};
}

template <class R>
struct Record;

template <class R>
concept Recorded = requires { Record<R>::fields; };

template <class V>
struct Union;  // static constexpr std::string_view name, tag; names; bool accept_index

template <class V>
concept Tagged = requires { Union<V>::tag; };

namespace detail {

using records::each_field;

template <class R>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(Record<R>::fields)>>;
}

template <class R>
constexpr bool has_array_form() {
  if constexpr (requires { Record<R>::array_form; }) return Record<R>::array_form;
  else return false;
}

template <class R>
constexpr bool is_flattened() {
  if constexpr (requires { Record<R>::flattened; }) return Record<R>::flattened;
  else return false;
}

inline std::string elements(std::size_t n) { return fmt::format("{} element{}", n, n == 1 ? "" : "s"); }

// The expectation of a too-short array form: "struct Status with 4
// elements", or for an alternative of union `variant_of` "struct variant
// Message::Hello with 3 elements".
template <class R>
std::string struct_with(std::size_t n, std::string_view variant_of = {}) {
  if (variant_of.empty() || is_flattened<R>()) return fmt::format("struct {} with {}", Record<R>::name, elements(n));
  return fmt::format("struct variant {}::{} with {}", variant_of, Record<R>::name, elements(n));
}

// Where a surplus value of an array form begins: the first value after the
// one ending at prev_end.
inline std::size_t surplus_offset(const Ctx& ctx, std::size_t prev_end) {
  return next_value_begin(ctx.source, prev_end) + 1;
}

template <class V>
constexpr bool union_array_form() {
  if constexpr (requires { Union<V>::array_form; }) return Union<V>::array_form;
  else return false;
}

template <class V>
constexpr bool union_field_positions() {
  if constexpr (requires { Union<V>::field_positions; }) return Union<V>::field_positions;
  else return false;
}

template <class F, class R>
Outcome read_field(const F& f, const Value& v, R& out, const Ctx& ctx) {
  Ctx inner = ctx;
  inner.redact = ctx.redact || (f.flags & secret);
  return Codec<typename F::type>::read(v, out.*(f.member), inner);
}

}  // namespace detail

// Reads the fields of R from an object's members, leaving out the member at
// skip (a union's tag). end is the object's end offset for "missing field".
template <Recorded R>
Outcome read_members(const std::vector<Member>& members, std::size_t skip, std::size_t end, R& out, const Ctx& ctx) {
  constexpr std::size_t n = detail::field_count<R>();
  std::array<bool, n + 1> seen{};
  for (std::size_t m = 0; m < members.size(); ++m) {
    if (m == skip) continue;
    const Member& member = members[m];
    Outcome result;
    bool matched = false;
    detail::each_field(Record<R>::fields, [&](auto index, const auto& f) {
      if (matched || f.key != member.key) return;
      matched = true;
      if (seen[index] && !ctx.stored) result = duplicate_field(f.key, member.key_end);
      else {
        seen[index] = true;
        result = detail::read_field(f, member.value, out, ctx);
      }
    });
    if (!result) return result;
  }
  Outcome result;
  detail::each_field(Record<R>::fields, [&](auto index, const auto& f) {
    if (result && !seen[index] && !(f.flags & optional)) result = missing_field(f.key, end);
  });
  return result;
}

// Reads the array form: one value per field in declared order, from the
// element at first on (a union's tag stands before its fields).
template <Recorded R>
Outcome read_sequence(const Value& v, std::size_t first, R& out, const Ctx& ctx, std::string_view variant_of = {}) {
  constexpr std::size_t n = detail::field_count<R>();
  const std::size_t given = v.items.size() - first;
  Outcome result;
  detail::each_field(Record<R>::fields, [&](auto index, const auto& f) {
    if (!result) return;
    if (index < given) result = detail::read_field(f, v.items[first + index], out, ctx);
    else if (!(f.flags & tail)) result = invalid_length(index, detail::struct_with<R>(n, variant_of), v.end);
  });
  if (!result) return result;
  if (given > n) {
    const std::size_t at = detail::surplus_offset(ctx, (first + n) ? v.items[first + n - 1].end : v.begin + 1);
    if (ctx.from_text) return std::unexpected(Fault{"trailing characters", at});
    if (ctx.stored) return invalid_length(given, "fewer elements in array", at);
    return invalid_length(given, detail::elements(n) + " in sequence", at);
  }
  return {};
}

template <Recorded R>
  requires(!Tagged<R>)
struct Codec<R> {
  static Outcome read(const Value& v, R& out, const Ctx& ctx) {
    R r{};
    if (v.kind == Value::Kind::Object) {
      if (auto res = read_members(v.members, static_cast<std::size_t>(-1), v.end, r, ctx); !res) return res;
    } else if (detail::has_array_form<R>() && v.kind == Value::Kind::Array) {
      if (auto res = read_sequence(v, 0, r, ctx); !res) return res;
    } else {
      return invalid_type(v, fmt::format("struct {}", Record<R>::name), ctx);
    }
    out = std::move(r);
    return {};
  }

  // The members without braces: for records flattened into another object.
  static void write_members(std::string& out, const R& r, bool first) {
    detail::each_field(Record<R>::fields, [&](auto, const auto& f) {
      if (!first) out += ',';
      first = false;
      write_string(out, f.key);
      out += ':';
      Codec<typename std::remove_cvref_t<decltype(f)>::type>::write(out, r.*(f.member));
    });
  }
  static void write(std::string& out, const R& r) {
    out += '{';
    write_members(out, r, true);
    out += '}';
  }
};

// Fields of a union alternative; an alternative without a Record has none.
template <class A>
struct AlternativeFields {
  static void write(std::string& out, const A& a) {
    if constexpr (Recorded<A>) Codec<A>::write_members(out, a, false);
  }
  static Outcome read(const Value& obj, std::size_t tag, A& out, const Ctx& ctx) {
    if constexpr (Recorded<A>) return read_members(obj.members, tag, obj.end, out, ctx);
    else return {};
  }
  // The array form: the values after the tag at position 0.
  static Outcome read_sequence(const Value& arr, std::string_view union_name, A& out, const Ctx& ctx) {
    if constexpr (Recorded<A>) {
      return json::read_sequence(arr, 1, out, ctx, union_name);
    } else {
      if (arr.items.size() == 1) return {};
      return invalid_length(arr.items.size() - 1, "0 elements in sequence", detail::surplus_offset(ctx, arr.items[0].end));
    }
  }
};

template <Tagged V>
struct Codec<V> {
  using U = Union<V>;
  static constexpr std::size_t count = std::variant_size_v<V>;

  // Reads alternative `which` from an object (tag: the tag member's
  // position) or from an array form (tag at position 0).
  template <std::size_t... I>
  static Outcome read_alternative(std::size_t which, const Value& v, std::size_t tag, V& out, const Ctx& ctx,
                                  std::index_sequence<I...>) {
    Outcome result;
    (void)((which == I ? (result = [&] {
              using A = std::variant_alternative_t<I, V>;
              A alt{};
              auto r = v.is_object() ? AlternativeFields<A>::read(v, tag, alt, ctx)
                                     : AlternativeFields<A>::read_sequence(v, U::name, alt, ctx);
              if (r) out.template emplace<I>(std::move(alt));
              return r;
            }(),
            true)
                       : false) ||
           ...);
    return result;
  }

  static std::string expected_union() { return fmt::format("internally tagged enum {}", U::name); }

  // The alternative a tag value names, or why it names none.
  static std::expected<std::size_t, Fault> tag_value(const Value& t, const Ctx& ctx) {
    if (t.kind == Value::Kind::String) {
      for (std::size_t i = 0; i < count; ++i)
        if (U::names[i] == t.text) return i;
      return unknown_variant(t.text, one_of(U::names.data(), count), t.end);
    }
    if (U::accept_index && (t.kind == Value::Kind::Uint || t.kind == Value::Kind::Int)) {
      if (t.kind != Value::Kind::Uint || t.uint_value >= count)
        return invalid_value(t, fmt::format("variant index 0 <= i < {}", count), ctx);
      return static_cast<std::size_t>(t.uint_value);
    }
    return invalid_type(t, "variant identifier", ctx);
  }

  static std::expected<std::size_t, Fault> tag_of(const Member& member, bool seen_before, const Ctx& ctx) {
    if (seen_before) return duplicate_field(U::tag, member.key_end);
    return tag_value(member.value, ctx);
  }

  // Whether v has a shape this union may come in.
  static bool takes_shape(const Value& v) {
    return v.kind == Value::Kind::Object || (detail::union_array_form<V>() && v.kind == Value::Kind::Array);
  }

  static Outcome read(const Value& v, V& out, const Ctx& ctx) {
    if (!takes_shape(v)) return invalid_type(v, expected_union(), ctx);
    std::size_t tag = static_cast<std::size_t>(-1);
    std::size_t which = 0;
    if (v.is_object()) {
      for (std::size_t m = 0; m < v.members.size(); ++m) {
        const Member& member = v.members[m];
        if (member.key != U::tag) continue;
        auto index = tag_of(member, tag != static_cast<std::size_t>(-1), ctx);
        if (!index) return std::unexpected(std::move(index.error()));
        which = *index;
        tag = m;
      }
      if (tag == static_cast<std::size_t>(-1)) return missing_field(U::tag, v.end);
    } else {
      if (v.items.empty()) return missing_field(U::tag, v.end);
      auto index = tag_value(v.items.front(), ctx);
      if (!index) return std::unexpected(std::move(index.error()));
      which = *index;
    }
    // The fields are read from buffered values, as the variant was not known
    // when they were parsed: a too-long array form is an invalid length
    // there. The union that buffered them says whether their faults keep
    // their place in the text.
    Ctx buffered = ctx;
    buffered.from_text = false;
    auto result = read_alternative(which, v, tag, out, buffered, std::make_index_sequence<count>{});
    if (!result && ctx.from_text && !detail::union_field_positions<V>()) result.error().offset.reset();
    return result;
  }

  static void write(std::string& out, const V& value) {
    out += '{';
    write_string(out, U::tag);
    out += ':';
    write_string(out, U::names[value.index()]);
    std::visit([&](const auto& alt) { AlternativeFields<std::remove_cvref_t<decltype(alt)>>::write(out, alt); }, value);
    out += '}';
  }
};

// A record holding its tagged union in `body` reads and writes as that union.
template <class W>
concept Wrapped = requires(W w) {
  typename W::Body;
  w.body;
} && Tagged<typename W::Body>;

template <Wrapped W>
struct Codec<W> {
  static Outcome read(const Value& v, W& out, const Ctx& ctx) { return Codec<typename W::Body>::read(v, out.body, ctx); }
  static void write(std::string& out, const W& w) { Codec<typename W::Body>::write(out, w.body); }
};

// The typed root of a reading failure.
struct ReadError {
  std::string text;
  std::optional<LineColumn> at;
};

Error read_error(const Fault& fault, std::string_view source);

// The tag of a union body judged while the text is parsed.
template <Tagged V>
class TagCheck final : public EarlyCheck {
 public:
  explicit TagCheck(std::string_view source) : ctx_{source, true, false} {}
  std::optional<Fault> root_not_object(const Value& v) override {
    if (Codec<V>::takes_shape(v)) return std::nullopt;
    return invalid_type(v, Codec<V>::expected_union(), ctx_).error();
  }
  std::optional<Fault> root_item(const Value& item, std::size_t index) override {
    if (index != 0) return std::nullopt;
    auto r = Codec<V>::tag_value(item, ctx_);
    if (!r) return r.error();
    return std::nullopt;
  }
  std::optional<Fault> root_member(const Member& m) override {
    if (m.key != Union<V>::tag) return std::nullopt;
    auto r = Codec<V>::tag_of(m, seen_, ctx_);
    seen_ = true;
    if (!r) return r.error();
    return std::nullopt;
  }

 private:
  Ctx ctx_;
  bool seen_ = false;
};

template <class T>
struct EarlyCheckFor {
  static std::unique_ptr<EarlyCheck> make(std::string_view) { return nullptr; }
};
template <Tagged T>
struct EarlyCheckFor<T> {
  static std::unique_ptr<EarlyCheck> make(std::string_view s) { return std::make_unique<TagCheck<T>>(s); }
};
template <Wrapped T>
struct EarlyCheckFor<T> {
  static std::unique_ptr<EarlyCheck> make(std::string_view s) { return std::make_unique<TagCheck<typename T::Body>>(s); }
};

// A whole body: one value and nothing but white space after it. The value
// is judged before what follows it, so a fault inside it is reported ahead
// of trailing characters.
template <class T>
Result<T> read_text(std::string_view text) {
  auto check = EarlyCheckFor<T>::make(text);
  auto value = parse_leading(text, check.get());
  if (!value) return std::unexpected(read_error(value.error(), text));
  T out{};
  Ctx ctx{text, true, false};
  if (auto r = Codec<T>::read(*value, out, ctx); !r) return std::unexpected(read_error(r.error(), text));
  if (auto f = trailing_fault(text, *value)) return std::unexpected(read_error(*f, text));
  return out;
}

// A value already parsed and buffered: faults carry no position, and an array
// form too long is an invalid length.
template <class T>
Result<T> read_value(const Value& value, std::string_view source = {}) {
  T out{};
  Ctx ctx{source, false, false};
  if (auto r = Codec<T>::read(value, out, ctx); !r) {
    Fault f = r.error();
    f.offset.reset();
    return std::unexpected(read_error(f, source));
  }
  return out;
}

// A value from a file of our own, read as read_value but with the stored
// rules of Ctx.
template <class T>
Result<T> read_stored(const Value& value) {
  T out{};
  Ctx ctx{{}, false, false, true};
  if (auto r = Codec<T>::read(value, out, ctx); !r) {
    Fault f = r.error();
    f.offset.reset();
    return std::unexpected(read_error(f, {}));
  }
  return out;
}

template <class T>
std::string write_text(const T& value) {
  std::string out;
  out.reserve(128);
  Codec<T>::write(out, value);
  return out;
}

}  // namespace qel::records::json
