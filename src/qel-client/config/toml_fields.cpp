// Reading TOML values, and the texts of the faults. toml++ keeps tables as
// maps ordered by key, so every table's keys are first put back into file
// order by their source position; that is what makes "the first fault wins"
// hold.

#include "qel-client/config/toml_fields.hpp"

namespace qel::client::toml_fields {
namespace {

using Pos = std::optional<SourcePosition>;

Pos position_of(const toml::source_region& r) {
  if (r.begin.line == 0) return std::nullopt;
  return SourcePosition{static_cast<std::uint32_t>(r.begin.line), static_cast<std::uint32_t>(r.begin.column)};
}

Error read_fault(std::string message, Pos pos) {
  // A copy, because the message itself is still needed for ConfigReadError.
  std::string text = message;
  if (pos) text += fmt::format(" at line {} column {}", pos->line, pos->column);
  return Error::typed(ConfigReadError{std::move(message), pos}, std::move(text));
}

}  // namespace

std::unexpected<Error> fault_at(std::string message, const toml::node& n) {
  return std::unexpected(read_fault(std::move(message), position_of(n.source())));
}

namespace {

std::string quoted_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Where char is signed, UTF-8 bytes are negative and would pass the test for being below 0x20;
    // the unsigned copy prevents that.
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", u);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// Keeps a whole float distinct from an integer: 1.0 is formatted as "1" and gets ".0" back. The
// searched letters leave "1e+20", "inf" and "nan" as they are.
std::string float_text(double d) {
  std::string t = fmt::format("{}", d);
  if (t.find_first_of(".eEna") == std::string::npos) t += ".0";
  return t;
}

// The reader's description of a value. For a secret key the value itself is
// left out, only its kind is named.
std::string describe(const toml::node& n, bool secret = false) {
  // Sequences and maps are named without their contents, so only the scalar cases have to look at
  // `secret`.
  switch (n.type()) {
    case toml::node_type::string:
      return secret ? "string" : "string " + quoted_string(n.as_string()->get());
    case toml::node_type::integer:
      return secret ? "integer" : fmt::format("integer `{}`", n.as_integer()->get());
    case toml::node_type::floating_point:
      return secret ? "floating point" : fmt::format("floating point `{}`", float_text(n.as_floating_point()->get()));
    case toml::node_type::boolean:
      return secret ? "boolean" : fmt::format("boolean `{}`", n.as_boolean()->get());
    case toml::node_type::array: return "sequence";
    case toml::node_type::table: return "map";
    // Covers the three toml++ types date, time and date-time.
    default: return "datetime";
  }
}

}  // namespace

// An integer 5 where text is wanted gives "invalid type: integer `5`, expected a string"; with
// `secret` set, the `5` is dropped.
std::unexpected<Error> wrong_type(const toml::node& n, std::string_view expected, bool secret) {
  return fault_at(fmt::format("invalid type: {}, expected {}", describe(n, secret), expected), n);
}

// "`a` or `b`" for two names, "one of `a`, `b`, ..." for more.
std::string expected_names(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::vector<Entry> in_file_order(const toml::table& t) {
  std::vector<Entry> entries;
  entries.reserve(t.size());
  for (auto&& [k, v] : t) entries.push_back({&k, &v});
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    const auto& pa = a.key->source().begin;
    const auto& pb = b.key->source().begin;
    if (pa.line != pb.line) return pa.line < pb.line;
    if (pa.column != pb.column) return pa.column < pb.column;
    // Keys without a source position all compare equal by line and column; the name then settles
    // the order, which std::sort alone would leave unspecified.
    return a.key->str() < b.key->str();
  });
  return entries;
}

// The position is that of the key, not of its value, since the name is what is wrong.
std::unexpected<Error> unknown_field(const toml::key& key, std::span<const std::string_view> known) {
  return std::unexpected(read_fault(fmt::format("unknown field `{}`, expected {}", key.str(), expected_names(known)),
                                    position_of(key.source())));
}

// An absent key has no position of its own, so the fault points at the table that lacks it.
std::unexpected<Error> missing_field(std::string_view field, const toml::node& table) {
  return fault_at(fmt::format("missing field `{}`", field), table);
}

Result<std::string> read_string(const toml::node& n, bool secret) {
  if (auto* s = n.as_string()) return s->get();
  return wrong_type(n, "a string", secret);
}

Result<std::filesystem::path> read_path(const toml::node& n) {
  if (auto* s = n.as_string()) return std::filesystem::path(s->get());
  return wrong_type(n, "path string");
}

Result<bool> read_bool(const toml::node& n) {
  if (auto* b = n.as_boolean()) return b->get();
  return wrong_type(n, "a boolean");
}

// `type_name` serves only the fault texts; the range comes from `max`. For u8, 255 is accepted,
// while 256 gives "invalid value: integer `256`, expected u8".
Result<std::uint64_t> read_uint(const toml::node& n, std::uint64_t max, std::string_view type_name) {
  auto* i = n.as_integer();
  if (!i) return wrong_type(n, type_name);
  std::int64_t v = i->get();
  // The sign is tested first: cast to unsigned, -1 would be 2^64 - 1 and pass the check for u64.
  if (v < 0 || static_cast<std::uint64_t>(v) > max)
    return fault_at(fmt::format("invalid value: integer `{}`, expected {}", v, type_name), n);
  return static_cast<std::uint64_t>(v);
}

// A value that is not a string is a type fault naming what was expected; a string that fails to
// parse is a syntax fault. The two address readers below follow the same split.
Result<IpNetwork> read_network(const toml::node& n) {
  auto* s = n.as_string();
  if (!s) return wrong_type(n, "IP network");
  if (auto net = IpNetwork::parse(s->get())) return *net;
  return fault_at("invalid IP address syntax", n);
}

Result<IpAddr> read_address(const toml::node& n) {
  auto* s = n.as_string();
  if (!s) return wrong_type(n, "IP address");
  if (auto a = IpAddr::parse(s->get())) return *a;
  return fault_at("invalid IP address syntax", n);
}

Result<SocketAddr> read_socket_address(const toml::node& n) {
  auto* s = n.as_string();
  if (!s) return wrong_type(n, "socket address");
  if (auto a = SocketAddr::parse(s->get())) return *a;
  return fault_at("invalid socket address syntax", n);
}

// Returns the position within `names`, so whoever turns it into an enum depends on the order of
// that list. The comparison is exact, including case: with names `auto` and `udp`, "udp" gives 1
// and "UDP" is an unknown variant.
Result<std::size_t> read_name(const toml::node& n, std::span<const std::string_view> names,
                              std::string_view enum_name) {
  auto* s = n.as_string();
  if (!s) return wrong_type(n, fmt::format("enum {}", enum_name));
  for (std::size_t i = 0; i < names.size(); ++i)
    if (s->get() == names[i]) return i;
  return fault_at(fmt::format("unknown variant `{}`, expected {}", s->get(), expected_names(names)), n);
}

}  // namespace qel::client::toml_fields
