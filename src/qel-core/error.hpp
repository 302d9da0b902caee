#pragma once
// Errors are values: a root cause with an optional typed payload, wrapped in
// context layers as it travels outwards. Display is the chain, outermost
// first, joined with ": ".

#include <any>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace qel {

class Error {
 public:
  struct Layer {
    std::string text;
    std::any payload;  // typed value of this layer, empty for plain text
  };

  Error() : Error(std::string("unknown error")) {}
  explicit Error(std::string text) { layers_.push_back({std::move(text), {}}); }

  // A root cause carrying a typed value so callers can match it after
  // context has been added.
  template <class T>
  static Error typed(T value, std::string text) {
    Error e(std::move(text));
    e.layers_.front().payload = std::move(value);
    return e;
  }

  // Wrap in one more context layer (outermost).
  // Returns by value so that `e = std::move(e).context(...)` is safe.
  Error context(std::string text) && {
    layers_.push_back({std::move(text), {}});
    return std::move(*this);
  }
  Error& context(std::string text) & {
    layers_.push_back({std::move(text), {}});
    return *this;
  }
  template <class T>
  Error context_typed(T value, std::string text) && {
    layers_.push_back({std::move(text), std::any(std::move(value))});
    return std::move(*this);
  }

  // Texts, outermost first.
  std::vector<std::string> chain() const {
    std::vector<std::string> out;
    out.reserve(layers_.size());
    for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) out.push_back(it->text);
    return out;
  }
  // Layers, innermost (root) first.
  const std::vector<Layer>& layers() const { return layers_; }
  const std::string& root_text() const { return layers_.front().text; }
  const std::string& text() const { return layers_.back().text; }

  std::string display() const {
    std::string out;
    for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
      if (!out.empty()) out += ": ";
      out += it->text;
    }
    return out;
  }

  // The typed value of the root, if it holds a T.
  template <class T>
  const T* root_as() const {
    return std::any_cast<T>(&layers_.front().payload);
  }
  // The innermost layer holding a T.
  template <class T>
  const T* find() const {
    for (const auto& l : layers_)
      if (auto* p = std::any_cast<T>(&l.payload)) return p;
    return nullptr;
  }
  template <class T>
  bool is() const {
    return root_as<T>() != nullptr;
  }

 private:
  std::vector<Layer> layers_;  // root first
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
template <class T>
std::unexpected<Error> fail_typed(T value, std::string text) {
  return std::unexpected(Error::typed(std::move(value), std::move(text)));
}

// Adds a context layer to a failed result; passes a success through.
template <class T>
Result<T> with_context(Result<T> r, std::string_view text) {
  if (!r) return std::unexpected(std::move(r.error()).context(std::string(text)));
  return r;
}

}  // namespace qel

template <>
struct fmt::formatter<qel::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qel::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.display(), ctx);
  }
};
