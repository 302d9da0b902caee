// JSON text to a Value tree. nlohmann's SAX parser does the lexing (strict
// RFC 8259: UTF-8 checked, surrogates paired, no comments); it never
// recurses, and the tree builder below refuses a level beyond max_depth at
// the moment it would be opened. nlohmann reports no offset with its events,
// so the input iterator records how far the lexer has read.

#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "qel-records/json/value.hpp"

namespace qel::records::json {

// Turns a byte offset counted from one (a byte's index plus one) into a line and column by
// rescanning from the start. Columns count bytes, not characters. For "a\nbc" and offset 4, the
// newline at index 1 sets line_start to 2, so the column is 2, pointing at the c. An offset beyond
// the text is cut to its size.
LineColumn line_column(std::string_view text, std::size_t offset) {
  LineColumn lc;
  if (offset > text.size()) offset = text.size();
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++lc.line;
      line_start = i + 1;
    }
  }
  lc.column = offset - line_start;
  return lc;
}

// The source must be the text the fault's offset was measured in; a fault without an offset shows
// its text alone.
std::string fault_display(const Fault& fault, std::string_view source) {
  if (!fault.offset) return fault.text;
  auto lc = line_column(source, *fault.offset);
  return fault.text + " at line " + std::to_string(lc.line) + " column " + std::to_string(lc.column);
}

namespace {

// An input iterator over the text that remembers how many bytes the lexer
// has taken (the lexer reads one byte ahead after a number).
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* base, const char* p, std::size_t* taken, bool* at_end)
      : base_(base), p_(p), taken_(taken), at_end_(at_end) {}

  // Assigns the count from the position instead of adding one, so reading the same byte twice does
  // not count it twice.
  reference operator*() const {
    *taken_ = static_cast<std::size_t>(p_ - base_) + 1;
    return *p_;
  }
  CountingIterator& operator++() {
    ++p_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto old = *this;
    ++p_;
    return old;
  }
  // The lexer compares with the end before every byte: equality is the
  // attempt to read past the last byte.
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) {
    if (a.p_ != b.p_) return false;
    // Only the left operand's flag is raised, so the running iterator has to stand on the left;
    // the end iterator is built with a null flag.
    if (a.at_end_) *a.at_end_ = true;
    return true;
  }

 private:
  const char* base_ = nullptr;
  const char* p_ = nullptr;
  std::size_t* taken_ = nullptr;
  bool* at_end_ = nullptr;
};

bool is_number_byte(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Receives the SAX events and grows one Value tree. A handler that returns false stops the parse.
// The text, the two counters and the check are borrowed and must outlive the builder; the check
// may be null.
class TreeBuilder {
 public:
  using json_t = nlohmann::json;

  TreeBuilder(std::string_view text, const std::size_t* taken, const bool* at_end, EarlyCheck* check)
      : text_(text), taken_(taken), at_end_(at_end), check_(check) {}

  bool null() { put(scalar(Value::Kind::Null, *taken_));
    return true; }
  bool boolean(bool b) {
    auto v = scalar(Value::Kind::Bool, *taken_);
    v.boolean = b;
    return put(std::move(v)) != nullptr;
  }
  bool number_integer(json_t::number_integer_t n) {
    auto v = scalar(Value::Kind::Int, number_end());
    if (n >= 0) {  // "-0"
      // Zero is stored as unsigned, so readers meet Int only with negative numbers.
      v.kind = Value::Kind::Uint;
      v.uint_value = static_cast<std::uint64_t>(n);
    } else {
      v.int_value = n;
    }
    return put(std::move(v)) != nullptr;
  }
  bool number_unsigned(json_t::number_unsigned_t n) {
    auto v = scalar(Value::Kind::Uint, number_end());
    v.uint_value = n;
    return put(std::move(v)) != nullptr;
  }
  bool number_float(json_t::number_float_t f, const std::string&) {
    auto v = scalar(Value::Kind::Float, number_end());
    v.float_value = f;
    return put(std::move(v)) != nullptr;
  }
  // The lexer passes its own buffer by mutable reference, so the text can be moved out instead of
  // copied.
  bool string(std::string& s) {
    auto v = scalar(Value::Kind::String, *taken_);
    v.text = std::move(s);
    return put(std::move(v)) != nullptr;
  }
  // The event interface requires this handler, though JSON text has no binary values.
  bool binary(json_t::binary_t&) { return fail("expected value", *taken_); }
  bool start_object(std::size_t) { return open(Value::Kind::Object); }
  bool start_array(std::size_t) { return open(Value::Kind::Array); }
  bool key(std::string& k) {
    key_ = std::move(k);
    // The event comes before the colon is read, so the count still stands just past the key's
    // closing quote.
    key_end_ = *taken_;
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (done_) {
      // The value is complete; whatever follows is not white space.
      auto f = trailing_fault(text_, *root_);
      return fail(f ? f->text : "trailing characters", f ? *f->offset : text_.size());
    }
    return fail(syntax_text(position, ex), position);
  }

  bool done() const { return done_; }
  std::optional<Value>& root() { return root_; }
  Fault& fault() { return fault_; }
  bool failed() const { return failed_; }

 private:
  static Value scalar(Value::Kind kind, std::size_t end) {
    Value v;
    v.kind = kind;
    v.end = end;
    v.begin = end;  // refined by readers that need the first byte
    return v;
  }

  // The lexer sees that a number is over only by reading the next byte. For "12," three bytes are
  // taken and the comma is dropped, giving 2; for "12" at the end of the text nothing was read
  // ahead and 2 stands.
  std::size_t number_end() const {
    std::size_t n = *taken_;
    if (n > 0 && !is_number_byte(text_[n - 1])) --n;  // the look-ahead byte
    return n;
  }

  bool fail(std::string text, std::size_t offset) {
    // The first fault wins; later ones do not overwrite it.
    if (!failed_) {
      failed_ = true;
      fault_ = Fault{std::move(text), offset};
    }
    return false;
  }

  // Places a value in the tree; null when an early check refused it.
  Value* put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      // A scalar root is complete at once, while an array or object is done only when close()
      // empties the stack.
      if (root_->kind != Value::Kind::Array && root_->kind != Value::Kind::Object) done_ = true;
      if (check_ && root_->kind != Value::Kind::Object) {
        if (auto f = check_->root_not_object(*root_)) return refuse(std::move(*f));
      }
      return &*root_;
    }
    Value* top = stack_.back();
    if (top->kind == Value::Kind::Array) {
      top->items.push_back(std::move(v));
      // A stack of one means a direct child of the root, the only depth the check sees. A nested
      // array or object is shown to it still empty, because open() places it before its contents
      // arrive.
      if (check_ && stack_.size() == 1) {
        if (auto f = check_->root_item(top->items.back(), top->items.size() - 1)) return refuse(std::move(*f));
      }
      return &top->items.back();
    }
    // One pending key is enough: a nested object is placed here, using up its key, before its own
    // keys arrive.
    top->members.push_back(Member{std::move(key_), key_end_, std::move(v)});
    if (check_ && stack_.size() == 1) {
      if (auto f = check_->root_member(top->members.back())) return refuse(std::move(*f));
    }
    return &top->members.back().value;
  }

  Value* refuse(Fault f) {
    // put() marks a scalar root done before the check judges it, so the mark is taken back to keep
    // parse_with from accepting a refused root.
    done_ = false;
    if (!failed_) {
      failed_ = true;
      fault_ = std::move(f);
    }
    return nullptr;
  }

  bool open(Value::Kind kind) {
    // Tested before the container is created: with a limit of 2, the third bracket of "[[[" is
    // refused.
    if (stack_.size() + 1 > max_depth) return fail("recursion limit exceeded", *taken_);
    Value v;
    v.kind = kind;
    // The opening bracket is the last byte taken, so its index is one less than the count.
    v.begin = *taken_ - 1;
    Value* slot = put(std::move(v));
    if (!slot) return false;
    done_ = false;
    stack_.push_back(slot);
    return true;
  }

  bool close() {
    Value* top = stack_.back();
    top->end = *taken_;
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
    return true;
  }

  // Our own texts from the kind of fault nlohmann found; its message (which
  // quotes the input) is matched, never shown.
  std::string syntax_text(std::size_t position, const nlohmann::detail::exception& ex) const {
    const std::string what = ex.what();
    auto has = [&](std::string_view s) { return what.find(s) != std::string::npos; };
    if (ex.id == 406) return "number out of range";
    if (has("invalid string:")) {
      if (has("missing closing quote")) return "EOF while parsing a string";
      if (has("control character")) return "control character (\\u0000-\\u001F) found while parsing a string";
      if (has("surrogate U+D800..U+DBFF")) return "lone leading surrogate in hex escape";
      if (has("ill-formed UTF-8") || has("surrogate")) return "invalid unicode code point";
      return "invalid escape";
    }
    // The flag separates input cut short from wrong input: "tru" runs into the end, while "trux"
    // fails on a byte that is there.
    if (has("invalid number")) return *at_end_ ? "EOF while parsing a value" : "invalid number";
    if (has("invalid literal")) return *at_end_ ? "EOF while parsing a value" : "expected ident";
    if (has("unexpected end of input")) {
      // The innermost open container decides the text, so "[{" is reported as an unfinished
      // object.
      if (stack_.empty()) return "EOF while parsing a value";
      return stack_.back()->kind == Value::Kind::Array ? "EOF while parsing a list" : "EOF while parsing an object";
    }
    const bool closer = position > 0 && position <= text_.size() &&
                        (text_[position - 1] == ']' || text_[position - 1] == '}');
    // Must precede the key test, or a closing brace after a comma would be reported as a bad key.
    // For "[1,]" the position is 4, index 3 is the bracket and index 2 the comma.
    if (closer && after_comma(position)) return "trailing comma";
    if (has("while parsing object key")) return "key must be a string";
    if (has("while parsing object separator")) return "expected `:`";
    if (has("while parsing array")) return "expected `,` or `]`";
    if (has("while parsing object")) return "expected `,` or `}`";
    return "expected value";
  }

  // Whether the byte before the token that ends at position (white space
  // aside) is a comma.
  bool after_comma(std::size_t position) const {
    if (position < 2) return false;
    std::size_t i = position - 1;
    while (i > 0) {
      --i;
      if (!is_space(text_[i])) return text_[i] == ',';
    }
    return false;
  }

  std::string_view text_;
  const std::size_t* taken_;
  const bool* at_end_;
  EarlyCheck* check_;
  std::optional<Value> root_;
  // The open containers, outermost first, as pointers into their parents' vectors. They stay valid
  // because values are added only to the innermost one, so a parent's vector cannot reallocate
  // while a child is open.
  std::vector<Value*> stack_;
  std::string key_;
  std::size_t key_end_ = 0;
  bool done_ = false;
  bool failed_ = false;
  Fault fault_;
};

}  // namespace

namespace {

// With whole set, anything but white space after the value is a fault; otherwise parsing stops
// after the first value.
std::expected<Value, Fault> parse_with(std::string_view text, EarlyCheck* check, bool whole) {
  // The lexer would skip a byte-order mark; a body is plain JSON.
  if (text.starts_with("\xEF\xBB\xBF") || text.starts_with("\xEF")) return std::unexpected(Fault{"expected value", 1});
  std::size_t taken = 0;
  bool at_end = false;
  TreeBuilder builder(text, &taken, &at_end, check);
  CountingIterator first(text.data(), text.data(), &taken, &at_end);
  CountingIterator last(text.data(), text.data() + text.size(), &taken, nullptr);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, whole, false);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || !builder.done() || !builder.root()) {
    if (builder.failed()) return std::unexpected(std::move(builder.fault()));
    // Reached when the run ended without the builder recording a fault of its own.
    return std::unexpected(Fault{"EOF while parsing a value", text.size()});
  }
  return std::move(*builder.root());
}

}  // namespace

std::expected<Value, Fault> parse(std::string_view text, EarlyCheck* check) { return parse_with(text, check, true); }

// For "{} x" this returns the object; read_text judges it first and only then asks trailing_fault
// about the rest.
std::expected<Value, Fault> parse_leading(std::string_view text, EarlyCheck* check) {
  return parse_with(text, check, false);
}

// The root must come from this same text, as its end is the starting index. For "{} x" the end is
// 2, the x is at index 3 and the reported offset is 4.
std::optional<Fault> trailing_fault(std::string_view text, const Value& root) {
  std::size_t i = root.end;
  while (i < text.size() && is_space(text[i])) ++i;
  if (i < text.size()) return Fault{"trailing characters", i + 1};
  return std::nullopt;
}

}  // namespace qel::records::json
