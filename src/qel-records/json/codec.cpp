// Texts of the record readers and the scalar codecs that need a source file.

#include "qel-records/json/codec.hpp"

#include <fmt/format.h>

#include "qel-core/utf8.hpp"

namespace qel::records::json {

std::string describe(const Value& v, bool redact) {
  switch (v.kind) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return redact ? "boolean" : fmt::format("boolean `{}`", v.boolean ? "true" : "false");
    case Value::Kind::Int:
      return redact ? "integer" : fmt::format("integer `{}`", v.int_value);
    case Value::Kind::Uint:
      return redact ? "integer" : fmt::format("integer `{}`", v.uint_value);
    case Value::Kind::Float:
      if (redact) return "floating point";
      {
        // Integral values keep a decimal point so they read as floating.
        std::string f = fmt::format("{}", v.float_value);
        // 1.0 may format as "1" and then becomes "1.0". Texts like "1e+30", "inf" and "nan"
        // contain one of the searched characters and stay as they are.
        if (f.find_first_of(".eEni") == std::string::npos) f += ".0";
        return fmt::format("floating point `{}`", f);
      }
    case Value::Kind::String: {
      if (redact) return "string";
      std::string out = "string ";
      write_string(out, v.text);
      return out;
    }
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::Object:
      return "map";
  }
  return "value";
}

std::unexpected<Fault> invalid_type(const Value& v, std::string_view expected, const Ctx& ctx) {
  return std::unexpected(Fault{fmt::format("invalid type: {}, expected {}", describe(v, ctx.redact), expected), fault_offset(v)});
}

// For a value of the right kind that does not fit: 300 read as u8 gives "invalid value: integer
// `300`, expected u8".
std::unexpected<Fault> invalid_value(const Value& v, std::string_view expected, const Ctx& ctx) {
  return std::unexpected(Fault{fmt::format("invalid value: {}, expected {}", describe(v, ctx.redact), expected), fault_offset(v)});
}

// Has only a count and no Value to take a position from, so the caller supplies the offset.
std::unexpected<Fault> invalid_length(std::size_t n, std::string_view expected, std::size_t offset) {
  return std::unexpected(Fault{fmt::format("invalid length {}, expected {}", n, expected), offset});
}

std::unexpected<Fault> missing_field(std::string_view key, std::size_t offset) {
  return std::unexpected(Fault{fmt::format("missing field `{}`", key), offset});
}

std::unexpected<Fault> duplicate_field(std::string_view key, std::size_t offset) {
  return std::unexpected(Fault{fmt::format("duplicate field `{}`", key), offset});
}

// expected goes in as it stands, so it must bring its own backticks, as the text from one_of does.
// given is shown in full, with no redaction.
std::unexpected<Fault> unknown_variant(std::string_view given, std::string_view expected, std::size_t offset) {
  return std::unexpected(Fault{fmt::format("unknown variant `{}`, expected {}", given, expected), offset});
}

// names must point at count entries; with a count of 0 it is not read.
std::string one_of(const std::string_view* names, std::size_t count) {
  if (count == 0) return "nothing";
  if (count == 1) return fmt::format("`{}`", names[0]);
  if (count == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// In "[1 , 2]" the value 1 ends at offset 2: the space, the comma and the second space are skipped
// and 5 is returned. With no value left the result is the closing bracket or the end of the
// source, so check it before indexing.
std::size_t next_value_begin(std::string_view source, std::size_t offset) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::size_t i = offset;
  while (i < source.size() && space(source[i])) ++i;
  if (i < source.size() && source[i] == ',') ++i;
  while (i < source.size() && space(source[i])) ++i;
  return i;
}

void write_string(std::string& out, std::string_view s) {
  // Declared outside the if because s may become a view into it and is read until the end of the
  // function.
  std::string repaired;
  if (!utf8_valid(s)) {
    repaired = utf8_lossy(s);
    s = repaired;
  }
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    // Where char is signed, bytes of multi-byte UTF-8 would be negative, fall below 0x20 and be
    // escaped as control characters.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// out is written only on success, so a failed read leaves the caller's value alone. The syntax
// fault does not quote the text, so it needs no look at ctx.redact.
Outcome Codec<IpAddr>::read(const Value& v, IpAddr& out, const Ctx& ctx) {
  if (v.kind != Value::Kind::String) return invalid_type(v, "IP address", ctx);
  auto a = IpAddr::parse(v.text);
  if (!a) return std::unexpected(Fault{"invalid IP address syntax", v.end});
  out = *a;
  return {};
}

Outcome Codec<IpNetwork>::read(const Value& v, IpNetwork& out, const Ctx& ctx) {
  if (v.kind != Value::Kind::String) return invalid_type(v, "IPv4 or IPv6 network address", ctx);
  auto n = IpNetwork::parse(v.text);
  // An IPv4 prefix length has one or two digits.
  if (n && n->is_v4()) {
    auto slash = v.text.rfind('/');
    if (v.text.size() - slash - 1 > 2) n.reset();
  }
  if (!n) return std::unexpected(Fault{"invalid IP address syntax", v.end});
  out = *n;
  return {};
}

// A value of another kind is reported as a type fault that describes it; a string that does not
// parse gets the fixed syntax text, placed just past the string.
Outcome Codec<SocketAddr>::read(const Value& v, SocketAddr& out, const Ctx& ctx) {
  if (v.kind != Value::Kind::String) return invalid_type(v, "socket address", ctx);
  auto a = SocketAddr::parse(v.text);
  if (!a) return std::unexpected(Fault{"invalid socket address syntax", v.end});
  out = *a;
  return {};
}

}  // namespace qel::records::json

#include "qel-records/json/record.hpp"

namespace qel::records::json {

// The Error carries the fault twice: as a ReadError for code to inspect and as display text.
// source must be the text the offset was measured in, or the line and column will be wrong. A
// fault without an offset leaves the position unset.
Error read_error(const Fault& fault, std::string_view source) {
  ReadError e{fault.text, std::nullopt};
  if (fault.offset) e.at = line_column(source, *fault.offset);
  return Error::typed(std::move(e), fault_display(fault, source));
}

}  // namespace qel::records::json
