/*
 * Builds the typed errors that firewall backends report, and tells by the recorded step whether
 * the filtering engine could not be opened.
 */
#include "qel-client/firewall/backend.hpp"

#include <fmt/format.h>

namespace qel::client::firewall {

// Code 5 reads "failed: 0x00000005"; an empty detail counts as none.
Error firewall_failure(std::string_view step, std::uint32_t code, std::optional<std::string> detail) {
  std::string text = fmt::format("{} failed: 0x{:08x}", step, code);
  FirewallFailure failure{std::string(step), code};
  if (detail && !detail->empty()) return Error(std::move(*detail)).context_typed(std::move(failure), std::move(text));
  return Error::typed(std::move(failure), std::move(text));
}

bool is_engine_failure(const Error& e) {
  const auto* f = e.find<FirewallFailure>();
  return f && f->step == kStepOpenEngine;
}

}  // namespace qel::client::firewall
