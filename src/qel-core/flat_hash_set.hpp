#pragma once
// A small open-addressing hash set of integers for lookups on the packet
// path: one flat array, power-of-two size, linear probing, no erase. A
// lookup costs a multiply and usually one cache line, where a node-based
// set pays a division and a pointer chase.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qel::core {

template <class T, class Hash>
class FlatHashSet {
 public:
  bool insert(const T& value) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    return place(value);
  }

  bool contains(const T& value) const {
    if (size_ == 0) return false;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = Hash{}(value) & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (!s.used) return false;
      if (s.value == value) return true;
    }
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  struct Slot {
    T value{};
    bool used = false;
  };

  bool place(const T& value) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = Hash{}(value) & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (!s.used) {
        s.value = value;
        s.used = true;
        ++size_;
        return true;
      }
      if (s.value == value) return false;
    }
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 8 : old.size() * 2, Slot{});
    size_ = 0;
    for (const Slot& s : old)
      if (s.used) place(s.value);
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

}  // namespace qel::core
