/*
 * Turns an error's chain, outermost message first, into printable text, and relies on the chain
 * holding at least one message.
 */
#include "qel-client/cli/failure_report.hpp"

#include <fmt/format.h>

namespace qel::client::cli {
namespace {

// The text with every line after the first indented.
std::string indent_continuations(std::string_view text, std::string_view indent) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    auto end = text.find('\n', start);
    // A start above 0 means a newline was passed, so text ending in one gets a last line of indent
    // alone.
    if (start > 0) out += indent;
    out += text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string failure_report(const Error& error) {
  const auto chain = error.chain();
  std::string out = fmt::format("Error: {}\n", chain.front());
  if (chain.size() == 1) return out;
  out += "\nCaused by:\n";
  if (chain.size() == 2) {
    out += fmt::format("    {}\n", indent_continuations(chain[1], "    "));
    return out;
  }
  // Right-aligning in five columns plus ": " makes a prefix of seven characters, matching the
  // seven-space indent of continuation lines.
  for (std::size_t i = 1; i < chain.size(); ++i)
    out += fmt::format("{:>5}: {}\n", i - 1, indent_continuations(chain[i], "       "));
  return out;
}

}  // namespace qel::client::cli
