#pragma once
// Metric handles. Each handle is a cheap, copyable reference to shared
// storage: a copy made by a long-lived task counts into the same value that
// the registry reports. Updates are single atomic operations with no lock,
// no lookup and no allocation, so they can sit on the packet path.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::observe {

namespace detail {
// One cache line each, so that counters bumped by different threads do not
// share a line.
struct alignas(64) CounterCell {
  std::atomic<std::uint64_t> value{0};
};
struct alignas(64) GaugeCell {
  std::atomic<std::int64_t> value{0};
};
struct HistogramCell {
  explicit HistogramCell(std::vector<double> upper_bounds);
  std::vector<double> bounds;                                  // finite, strictly increasing
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts;        // per bucket, not cumulative; last is +Inf
  alignas(64) std::atomic<double> sum{0.0};
};
struct CounterVecCell;
}  // namespace detail

// 64-bit unsigned count that only grows.
class Counter {
 public:
  Counter();
  void inc() const { cell_->value.fetch_add(1, std::memory_order_relaxed); }
  void inc_by(std::uint64_t v) const { cell_->value.fetch_add(v, std::memory_order_relaxed); }
  std::uint64_t get() const { return cell_->value.load(std::memory_order_relaxed); }
  // Both handles report the same storage.
  bool same_as(const Counter& other) const { return cell_ == other.cell_; }

 private:
  std::shared_ptr<detail::CounterCell> cell_;
};

// 64-bit signed value, set as a whole.
class Gauge {
 public:
  Gauge();
  void set(std::int64_t v) const { cell_->value.store(v, std::memory_order_relaxed); }
  void inc() const { add(1); }
  void dec() const { sub(1); }
  void add(std::int64_t v) const { cell_->value.fetch_add(v, std::memory_order_relaxed); }
  void sub(std::int64_t v) const { cell_->value.fetch_sub(v, std::memory_order_relaxed); }
  std::int64_t get() const { return cell_->value.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<detail::GaugeCell> cell_;
};

// Observations in seconds, counted per upper bound (then +Inf), with a sum.
class Histogram {
 public:
  // The bounds must be finite and strictly increasing; a trailing +Inf is
  // implied. Checked by validate_histogram_bounds at registration.
  explicit Histogram(std::vector<double> upper_bounds);

  // An observation counts in the first bucket whose bound is >= it (and so,
  // cumulatively, in every larger one). NaN is ignored: it would make the
  // sum NaN for the rest of the process.
  void observe(double seconds) const;
  template <class Rep, class Period>
  void observe(std::chrono::duration<Rep, Period> d) const {
    observe(std::chrono::duration<double>(d).count());
  }

  std::span<const double> upper_bounds() const { return cell_->bounds; }
  // Cumulative counts, one per bound and the last for +Inf (= the count).
  std::vector<std::uint64_t> cumulative_counts() const;
  std::uint64_t sample_count() const;
  double sample_sum() const { return cell_->sum.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<detail::HistogramCell> cell_;
};

// Counters keyed by label values. Resolve a child once and keep it; the
// lookup takes a lock.
class CounterVec {
 public:
  explicit CounterVec(std::vector<std::string> label_names);

  // Values in the order of the family's label names. A count that does not
  // match the label names is a programming error and stops the process.
  // Values that are not valid UTF-8 are stored with U+FFFD in place of the
  // faulty bytes, so the exposition stays valid text.
  Counter with_label_values(std::span<const std::string_view> values) const;
  Counter with_label_values(std::initializer_list<std::string_view> values) const {
    return with_label_values(std::span<const std::string_view>(values.begin(), values.size()));
  }

  const std::vector<std::string>& label_names() const;
  struct Child {
    std::vector<std::string> values;  // in the order of label_names()
    Counter counter;
  };
  // Every resolved child, in the order they were first resolved.
  std::vector<Child> children() const;

 private:
  std::shared_ptr<detail::CounterVecCell> cell_;
};

}  // namespace qel::observe
