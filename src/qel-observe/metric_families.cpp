/*
 * Defines metrics, keeps their collectors and reads them out as sorted families. A defining
 * function checks the name, help and labels, creates a handle, registers a collector holding a
 * copy of it and returns the handle to the caller. Counting goes through the caller's copy and
 * gathering through the collector's, so the scheme depends on copies sharing one value. The
 * validators and the registry report a refusal as text, and the defining functions turn that text
 * into a process stop.
 */
#include "qel-observe/metric_families.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>

#include <fmt/format.h>

namespace qel::observe {
namespace {

// Accepts ASCII letters, digits, '_' and ':', with no digit in first place: "h2_total" passes,
// "2h_total" does not. The explicit ranges keep the result independent of the locale.
bool valid_metric_name(std::string_view n) {
  if (n.empty()) return false;
  for (std::size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
    bool digit = c >= '0' && c <= '9';
    if (!alpha && !(digit && i > 0)) return false;
  }
  return true;
}

// Stricter than metric names: no ':' and no leading "__". A single underscore is fine, so "_a"
// passes and "__a" is refused.
bool valid_label_name(std::string_view n) {
  if (n.empty() || n.starts_with("__")) return false;
  for (std::size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!alpha && !(digit && i > 0)) return false;
  }
  return true;
}

class CounterCollector final : public Collector {
 public:
  CounterCollector(std::string_view name, std::string_view help, Counter c) : name_(name), help_(help), c_(std::move(c)) {}
  const std::string& name() const override { return name_; }
  MetricFamily collect() const override {
    MetricFamily f{name_, help_, MetricKind::Counter, {}};
    // The labels stay empty and the fields of other kinds keep their defaults; the family's kind
    // tells a reader which field counts.
    f.metrics.push_back(MetricSample{.counter = c_.get()});
    return f;
  }

 private:
  std::string name_, help_;
  Counter c_;
};

class GaugeCollector final : public Collector {
 public:
  GaugeCollector(std::string_view name, std::string_view help, Gauge g) : name_(name), help_(help), g_(std::move(g)) {}
  const std::string& name() const override { return name_; }
  MetricFamily collect() const override {
    MetricFamily f{name_, help_, MetricKind::Gauge, {}};
    f.metrics.push_back(MetricSample{.gauge = g_.get()});
    return f;
  }

 private:
  std::string name_, help_;
  Gauge g_;
};

class HistogramCollector final : public Collector {
 public:
  HistogramCollector(std::string_view name, std::string_view help, Histogram h)
      : name_(name), help_(help), h_(std::move(h)) {}
  const std::string& name() const override { return name_; }
  MetricFamily collect() const override {
    MetricFamily f{name_, help_, MetricKind::Histogram, {}};
    MetricSample s;
    // Bounds are copied so that the sample stays usable on its own. Their positions match those of
    // the cumulative counts, so neither list may be reordered alone.
    s.upper_bounds.assign(h_.upper_bounds().begin(), h_.upper_bounds().end());
    s.cumulative_counts = h_.cumulative_counts();
    s.sum = h_.sample_sum();
    f.metrics.push_back(std::move(s));
    return f;
  }

 private:
  std::string name_, help_;
  Histogram h_;
};

// Turns the children of a labelled counter into samples. The label order is worked out once in the
// constructor and reused by collect, which relies on the label names staying as they were.
class CounterVecCollector final : public Collector {
 public:
  CounterVecCollector(std::string_view name, std::string_view help, CounterVec v)
      : name_(name), help_(help), v_(std::move(v)) {
    // Series carry their labels sorted by name, whatever the family's order.
    const auto& names = v_.label_names();
    order_.resize(names.size());
    // order_ holds positions, not names. For the names {"transport", "result"} it starts as {0, 1}
    // and is sorted to {1, 0}, as "result" comes first.
    std::iota(order_.begin(), order_.end(), std::size_t{0});
    // Label names are unique within a family, so a plain sort is stable enough.
    std::sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
  }
  const std::string& name() const override { return name_; }
  MetricFamily collect() const override {
    MetricFamily f{name_, help_, MetricKind::Counter, {}};
    const auto& names = v_.label_names();
    for (auto& child : v_.children()) {
      MetricSample s;
      // The same index picks name and value, which keeps the pairs together: with the order {1,
      // 0}, values {"a", "b"} give result="b", transport="a".
      for (auto i : order_) s.labels.push_back({names[i], child.values[i]});
      s.counter = child.counter.get();
      f.metrics.push_back(std::move(s));
    }
    return f;
  }

 private:
  std::string name_, help_;
  CounterVec v_;
  std::vector<std::size_t> order_;
};

}  // namespace

// The scan and the insertion share one lock, so two threads cannot both register the same name. c
// must not be null, as its name is read here and its collect is called by gather.
std::optional<std::string> Registry::register_collector(std::shared_ptr<const Collector> c) {
  std::lock_guard lock(mu_);
  for (auto& existing : collectors_) {
    if (existing->name() == c->name()) return fmt::format("duplicate metrics collector registration attempted: {}", c->name());
  }
  collectors_.push_back(std::move(c));
  return std::nullopt;
}

std::vector<MetricFamily> Registry::gather() const {
  // The list is copied under the lock and collected after it is released. A slow collector then
  // does not hold up registration, and the shared pointers keep the collectors alive meanwhile.
  std::vector<std::shared_ptr<const Collector>> collectors;
  {
    std::lock_guard lock(mu_);
    collectors = collectors_;
  }
  std::vector<MetricFamily> out;
  out.reserve(collectors.size());
  for (auto& c : collectors) {
    auto f = c->collect();
    // A labelled counter without children yields no samples and is left out. The plain counter,
    // gauge and histogram collectors yield exactly one.
    if (f.metrics.empty()) continue;
    // Each series has its own label values, so no two compare equal.
    std::sort(f.metrics.begin(), f.metrics.end(), [](const MetricSample& a, const MetricSample& b) {
      // Comparing values by position is enough because the samples of a family list the same label
      // names in the same order.
      return std::lexicographical_compare(a.labels.begin(), a.labels.end(), b.labels.begin(), b.labels.end(),
                                          [](const LabelPair& x, const LabelPair& y) { return x.value < y.value; });
    });
    out.push_back(std::move(f));
  }
  std::sort(out.begin(), out.end(), [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
  return out;
}

std::optional<std::string> validate_definition(std::string_view name, std::string_view help,
                                               std::span<const std::string> label_names) {
  if (!valid_metric_name(name)) return fmt::format("'{}' is not a valid metric name", name);
  if (help.empty()) return std::string("help is empty");
  for (std::size_t i = 0; i < label_names.size(); ++i) {
    if (!valid_label_name(label_names[i])) return fmt::format("'{}' is not a valid label name", label_names[i]);
    // Compares with the earlier names only, so a repeated name is reported at its second
    // occurrence.
    for (std::size_t j = 0; j < i; ++j) {
      if (label_names[j] == label_names[i]) return fmt::format("duplicate label name {}", label_names[i]);
    }
  }
  return std::nullopt;
}

std::optional<std::string> validate_histogram_bounds(std::span<const double> bounds) {
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    if (!std::isfinite(bounds[i])) return std::string("histogram bounds must be finite");
    // Written as a negated "less than" so that equal neighbours fail too: {0.1, 0.5} passes, {0.1,
    // 0.1} does not. An empty list is valid.
    if (i > 0 && !(bounds[i - 1] < bounds[i])) return std::string("histogram bounds must be in increasing order");
  }
  return std::nullopt;
}

void metric_programming_error(std::string_view what, std::string_view reason) {
  auto text = fmt::format("{}: {}\n", what, reason);
  std::fwrite(text.data(), 1, text.size(), stderr);
  // abort need not flush stdio streams, so the text is pushed out first.
  std::fflush(stderr);
  std::abort();
}

void register_or_stop(Registry& registry, std::shared_ptr<const Collector> c) {
  // Covers only the duplicate name. The definition has to be validated by the caller beforehand.
  if (auto reason = registry.register_collector(std::move(c))) metric_programming_error("metric registered once", *reason);
}

namespace {
void check_or_stop(std::string_view name, std::string_view help, std::span<const std::string> labels) {
  if (auto reason = validate_definition(name, help, labels)) metric_programming_error("valid metric definition", *reason);
}
}  // namespace

Counter counter(Registry& registry, std::string_view name, std::string_view help) {
  check_or_stop(name, help, {});
  Counter c;
  register_or_stop(registry, std::make_shared<CounterCollector>(name, help, c));
  return c;
}

Gauge gauge(Registry& registry, std::string_view name, std::string_view help) {
  check_or_stop(name, help, {});
  Gauge g;
  register_or_stop(registry, std::make_shared<GaugeCollector>(name, help, g));
  return g;
}

CounterVec counter_vec(Registry& registry, std::string_view name, std::string_view help,
                       std::span<const std::string_view> label_names) {
  // Owned copies, since the views may refer to text that ends with the call. They are checked
  // before the move into the family empties them.
  std::vector<std::string> names(label_names.begin(), label_names.end());
  check_or_stop(name, help, names);
  CounterVec v(std::move(names));
  register_or_stop(registry, std::make_shared<CounterVecCollector>(name, help, v));
  return v;
}

std::shared_ptr<const Collector> histogram_collector(std::string_view name, std::string_view help,
                                                     const Histogram& h) {
  return std::make_shared<HistogramCollector>(name, help, h);
}

Histogram histogram(Registry& registry, std::string_view name, std::string_view help, std::vector<double> bounds) {
  check_or_stop(name, help, {});
  // Bounds are checked before they are moved into the histogram, so a bad list stops the process
  // before a handle exists.
  if (auto reason = validate_histogram_bounds(bounds)) metric_programming_error("valid metric definition", *reason);
  Histogram h(std::move(bounds));
  register_or_stop(registry, histogram_collector(name, help, h));
  return h;
}

}  // namespace qel::observe
