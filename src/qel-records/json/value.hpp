#pragma once
// A parsed JSON text kept as a tree with the byte offsets of every value, so
// that record readers can name the place of a fault after the parse. Objects
// keep their members in arrival order, duplicates included: whether a key
// may repeat is the record's decision, not the parser's.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::records::json {

// Deepest nesting of arrays and objects a text may hold; one more level is
// refused before it is entered.
inline constexpr std::size_t max_depth = 127;

struct Member;

struct Value {
  enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Float, String, Array, Object };

  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t int_value = 0;    // Int: negative integers
  std::uint64_t uint_value = 0;  // Uint: integers from 0 to 2^64-1
  double float_value = 0;        // Float: fractions, exponents, integers beyond 64 bits
  std::string text;              // String, unescaped
  std::vector<Value> items;      // Array
  std::vector<Member> members;   // Object, in arrival order

  // Byte offsets into the source text: begin of the first byte, end past the
  // last byte (for arrays and objects past the closing bracket).
  std::size_t begin = 0;
  std::size_t end = 0;

  bool is_null() const { return kind == Kind::Null; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_string() const { return kind == Kind::String; }
};

struct Member {
  std::string key;
  std::size_t key_end = 0;  // past the key's closing quote
  Value value;
};

// Where a reading fault lies: a message and, when known, the byte offset at
// which reading stopped.
struct Fault {
  std::string text;
  std::optional<std::size_t> offset;
};

// 1-based line and the column counted in bytes consumed on that line, for a
// byte offset into text.
struct LineColumn {
  std::size_t line = 1;
  std::size_t column = 0;
};
LineColumn line_column(std::string_view text, std::size_t offset);

// The fault's text with " at line {} column {}" when it has an offset.
std::string fault_display(const Fault& fault, std::string_view source);

// Checks a reader makes while the text is still being parsed, so that its
// faults come in text order with the syntax faults (a union's tag is judged
// the moment it is read, before whatever follows it).
class EarlyCheck {
 public:
  virtual ~EarlyCheck() = default;
  // The outermost value is not an object (a container has no members yet).
  virtual std::optional<Fault> root_not_object(const Value& v) = 0;
  // A member of the outermost object was read (a container value is empty).
  virtual std::optional<Fault> root_member(const Member& m) = 0;
  // An element of the outermost array was read, at position index.
  virtual std::optional<Fault> root_item(const Value&, std::size_t) { return std::nullopt; }
};

// Parses one JSON value with nothing but JSON white space after it. Syntax
// faults, nesting deeper than max_depth and trailing characters come back
// with their offset. The text is never echoed in a fault.
std::expected<Value, Fault> parse(std::string_view text, EarlyCheck* check = nullptr);

// Parses the JSON value at the start of text and leaves what follows it
// unread, for readers that judge the value before its tail.
std::expected<Value, Fault> parse_leading(std::string_view text, EarlyCheck* check = nullptr);

// "trailing characters" when anything but white space follows root.
std::optional<Fault> trailing_fault(std::string_view text, const Value& root);

}  // namespace qel::records::json
