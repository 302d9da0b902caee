/*
 * Keeps path records in an ordered map and numbers them by walking the keys until one differs from
 * the running count: keys 0, 1 and 3 give 2, an empty table gives 0.
 */
#include "qel-client/manager/path_table.hpp"

namespace qel::client {

std::uint32_t PathTable::add(transport::TransportKind kind, std::uint8_t direction, std::uint32_t fail_threshold,
                             std::uint32_t recover_threshold) {
  std::uint32_t n = 0;
  for (const auto& [number, _] : paths_) {
    if (number != n) break;
    ++n;
  }
  paths_.insert_or_assign(n, PathHealth{kind, direction, core::PathEstimator(fail_threshold, recover_threshold)});
  return n;
}

const PathHealth* PathTable::find(std::uint32_t number) const {
  auto it = paths_.find(number);
  return it == paths_.end() ? nullptr : &it->second;
}

}  // namespace qel::client
