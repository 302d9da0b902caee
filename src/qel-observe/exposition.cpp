/*
 * Renders metric families as Prometheus text by appending to a caller's string. encode_text writes
 * the two header lines of a family, then passes each series through append_sample, which alone
 * knows the sample line syntax. A histogram series expands into several such lines, using the
 * extra label arguments for its bucket bound. Text from outside goes through one of two escapers,
 * because help text and label values have different rules.
 */
#include "qel-observe/exposition.hpp"

#include <cmath>

#include <fmt/format.h>

namespace qel::observe {
namespace {

// A raw newline would end the HELP line early and leave the rest to be parsed as a sample. Quotes
// stay as they are, since help text is not quoted.
void append_help(std::string& out, std::string_view help) {
  for (char c : help) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
}

// Escapes the double quote too, as it would close the value: a"b is written a\"b.
void append_label_value(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
}

// name{a="x",b="y"[,extra_name="extra_value"]} value
void append_sample(std::string& out, std::string_view name, std::string_view suffix, const std::vector<LabelPair>& labels,
                   std::string_view extra_name, std::string_view extra_value, std::string_view value) {
  out += name;
  out += suffix;
  // Without labels the braces are left out altogether, giving "name value".
  if (!labels.empty() || !extra_name.empty()) {
    out += '{';
    bool first = true;
    for (auto& l : labels) {
      if (!first) out += ',';
      first = false;
      out += l.name;
      out += "=\"";
      append_label_value(out, l.value);
      out += '"';
    }
    if (!extra_name.empty()) {
      if (!first) out += ',';
      out += extra_name;
      out += "=\"";
      append_label_value(out, extra_value);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

std::string_view type_name(MetricKind k) {
  switch (k) {
    case MetricKind::Counter:
      return "counter";
    case MetricKind::Gauge:
      return "gauge";
    case MetricKind::Histogram:
      return "histogram";
  }
  // Reached only by a value outside the enumerators.
  return "untyped";
}

}  // namespace

std::string format_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return "0";  // also for -0
  return fmt::format("{}", v);
}

void encode_text(std::span<const MetricFamily> families, std::string& out) {
  for (auto& f : families) {
    out += "# HELP ";
    out += f.name;
    out += ' ';
    append_help(out, f.help);
    out += '\n';
    out += "# TYPE ";
    out += f.name;
    out += ' ';
    out += type_name(f.kind);
    out += '\n';
    for (auto& m : f.metrics) {
      switch (f.kind) {
        case MetricKind::Counter:
          append_sample(out, f.name, "", m.labels, {}, {}, fmt::format("{}", m.counter));
          break;
        case MetricKind::Gauge:
          append_sample(out, f.name, "", m.labels, {}, {}, fmt::format("{}", m.gauge));
          break;
        case MetricKind::Histogram: {
          // The last cumulative count covers all observations, so it serves both the "+Inf" bucket
          // and _count, which must agree. With bounds {0.5, 2.5} and counts {2, 3, 7}, the lines
          // read 2, 3, then 7 for "+Inf" and 7 for _count.
          std::uint64_t total = m.cumulative_counts.empty() ? 0 : m.cumulative_counts.back();
          // Stops at the shorter vector, so a trailing overflow count without a bound is not
          // indexed here.
          for (std::size_t i = 0; i < m.upper_bounds.size() && i < m.cumulative_counts.size(); ++i) {
            append_sample(out, f.name, "_bucket", m.labels, "le", format_float(m.upper_bounds[i]),
                          fmt::format("{}", m.cumulative_counts[i]));
          }
          append_sample(out, f.name, "_bucket", m.labels, "le", "+Inf", fmt::format("{}", total));
          append_sample(out, f.name, "_sum", m.labels, {}, {}, format_float(m.sum));
          append_sample(out, f.name, "_count", m.labels, {}, {}, fmt::format("{}", total));
          break;
        }
      }
    }
  }
}

}  // namespace qel::observe
