#pragma once
// Prometheus text exposition, format version 0.0.4.

#include <span>
#include <string>
#include <string_view>

#include "qel-observe/metric_families.hpp"

namespace qel::observe {

// The content type the exporter serves the exposition with.
inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4";

// Appends "# HELP", "# TYPE" and one sample line per series for each family,
// in the given order. Histograms give cumulative `_bucket` lines with an
// `le` label, "+Inf" last, then `_sum` and `_count`. Only allocation can
// fail (std::bad_alloc); out then holds what was written so far.
void encode_text(std::span<const MetricFamily> families, std::string& out);

// A sample value or bound as the format writes it: shortest text that reads
// back exactly, "+Inf", "-Inf", "NaN".
std::string format_float(double v);

}  // namespace qel::observe
