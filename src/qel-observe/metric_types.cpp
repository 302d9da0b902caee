/*
 * Implements the shared cells behind the metric handles and the operations too long for the
 * header. A handle owns its cell jointly with its copies, so a copy keeps counting into the same
 * value however long the other handles live. A histogram puts an observation into a single bucket
 * and leaves the adding up to the reader. A labelled family finds or creates a child under its
 * mutex and returns a handle that counts without that mutex from then on.
 */
#include "qel-observe/metric_types.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "qel-core/utf8.hpp"

namespace qel::observe {

namespace detail {

// counts takes its size from the member bounds, which is declared first and so already filled;
// upper_bounds has been moved from by then.
HistogramCell::HistogramCell(std::vector<double> upper_bounds)
    : bounds(std::move(upper_bounds)), counts(new std::atomic<std::uint64_t>[bounds.size() + 1]) {
  for (std::size_t i = 0; i <= bounds.size(); ++i) counts[i].store(0, std::memory_order_relaxed);
}

struct CounterVecCell {
  std::vector<std::string> label_names;
  mutable std::mutex mu;
  std::map<std::vector<std::string>, Counter> by_values;
  // Map iterators stay valid while other entries are inserted, so this keeps first-resolved order
  // without copying keys. Erasing from by_values would leave dangling entries here.
  std::vector<std::map<std::vector<std::string>, Counter>::const_iterator> in_order;
};

}  // namespace detail

Counter::Counter() : cell_(std::make_shared<detail::CounterCell>()) {}

Gauge::Gauge() : cell_(std::make_shared<detail::GaugeCell>()) {}

Histogram::Histogram(std::vector<double> upper_bounds)
    : cell_(std::make_shared<detail::HistogramCell>(std::move(upper_bounds))) {}

void Histogram::observe(double seconds) const {
  if (std::isnan(seconds)) return;
  const auto& b = cell_->bounds;
  // With bounds 0.001 and 0.002, a value of 0.002 gives index 1, and 0.003 gives index 2, the +Inf
  // slot.
  auto index = static_cast<std::size_t>(std::lower_bound(b.begin(), b.end(), seconds) - b.begin());
  cell_->counts[index].fetch_add(1, std::memory_order_relaxed);
  cell_->sum.fetch_add(seconds, std::memory_order_relaxed);
}

std::vector<std::uint64_t> Histogram::cumulative_counts() const {
  std::vector<std::uint64_t> out(cell_->bounds.size() + 1);
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Bucket counts 2, 0, 3 come out as 2, 2, 5.
    running += cell_->counts[i].load(std::memory_order_relaxed);
    out[i] = running;
  }
  return out;
}

std::uint64_t Histogram::sample_count() const { return cumulative_counts().back(); }

CounterVec::CounterVec(std::vector<std::string> label_names) : cell_(std::make_shared<detail::CounterVecCell>()) {
  cell_->label_names = std::move(label_names);
}

Counter CounterVec::with_label_values(std::span<const std::string_view> values) const {
  if (values.size() != cell_->label_names.size()) {
    std::fprintf(stderr, "label values match the family's labels: %zu given, %zu expected\n", values.size(),
                 cell_->label_names.size());
    std::abort();
  }
  std::vector<std::string> key;
  key.reserve(values.size());
  for (auto v : values) key.push_back(utf8_valid(v) ? std::string(v) : utf8_lossy(v));
  std::lock_guard lock(cell_->mu);
  // An existing key keeps its counter, and the copy returned shares its cell. Values that differ
  // only before the UTF-8 replacement meet in one child.
  auto [it, inserted] = cell_->by_values.try_emplace(std::move(key));
  if (inserted) cell_->in_order.push_back(it);
  return it->second;
}

const std::vector<std::string>& CounterVec::label_names() const { return cell_->label_names; }

std::vector<CounterVec::Child> CounterVec::children() const {
  std::lock_guard lock(cell_->mu);
  std::vector<Child> out;
  out.reserve(cell_->in_order.size());
  for (auto it : cell_->in_order) out.push_back({it->first, it->second});
  return out;
}

}  // namespace qel::observe
