#pragma once
// A collection of metric families and the functions that define a metric,
// register a clone of it and hand back the handle. A bad definition or a
// name registered twice is a programming error: the process stops.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel-observe/metric_types.hpp"

namespace qel::observe {

enum class MetricKind : std::uint8_t { Counter, Gauge, Histogram };

struct LabelPair {
  std::string name;
  std::string value;
  friend bool operator==(const LabelPair&, const LabelPair&) = default;
};

// One series of a family as read at gathering time.
struct MetricSample {
  std::vector<LabelPair> labels = {};  // sorted by label name
  std::uint64_t counter = 0;
  std::int64_t gauge = 0;
  // Histograms: cumulative count per finite bound, then the +Inf count.
  std::vector<double> upper_bounds = {};
  std::vector<std::uint64_t> cumulative_counts = {};
  double sum = 0.0;
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricKind kind = MetricKind::Counter;
  std::vector<MetricSample> metrics;
};

class Collector {
 public:
  virtual ~Collector() = default;
  virtual const std::string& name() const = 0;
  virtual MetricFamily collect() const = 0;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The reason text when the collector's name is already registered.
  std::optional<std::string> register_collector(std::shared_ptr<const Collector> c);

  // Every family with at least one series, sorted by name; the series of a
  // family sorted by their label values (labels in name order), as
  // Prometheus clients gather.
  std::vector<MetricFamily> gather() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const Collector>> collectors_;
};

// The reason a definition is refused, or nothing when it is valid.
std::optional<std::string> validate_definition(std::string_view name, std::string_view help,
                                               std::span<const std::string> label_names);
std::optional<std::string> validate_histogram_bounds(std::span<const double> bounds);

// Stops the process with "<what>: <reason>" on standard error.
[[noreturn]] void metric_programming_error(std::string_view what, std::string_view reason);

// Registers a collector for an already defined handle, stopping the process
// with the fixed failure texts.
void register_or_stop(Registry& registry, std::shared_ptr<const Collector> c);

Counter counter(Registry& registry, std::string_view name, std::string_view help);
Gauge gauge(Registry& registry, std::string_view name, std::string_view help);
CounterVec counter_vec(Registry& registry, std::string_view name, std::string_view help,
                       std::span<const std::string_view> label_names);
inline CounterVec counter_vec(Registry& registry, std::string_view name, std::string_view help,
                              std::initializer_list<std::string_view> label_names) {
  return counter_vec(registry, name, help, std::span<const std::string_view>(label_names.begin(), label_names.size()));
}
// Histograms have no registration function of their own in the metric set;
// this one serves tests and other registries.
Histogram histogram(Registry& registry, std::string_view name, std::string_view help, std::vector<double> bounds);

// The collector of a histogram, for registries that define it themselves.
std::shared_ptr<const Collector> histogram_collector(std::string_view name, std::string_view help,
                                                     const Histogram& h);

}  // namespace qel::observe
