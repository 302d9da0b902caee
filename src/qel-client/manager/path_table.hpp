#pragma once
// The health records of a session's paths, keyed by a 32-bit path number.
// Kept in the session record copy; only the session's task touches it.

#include <cstdint>
#include <map>
#include <optional>

#include "qel-core/path_estimator.hpp"
#include "qel-transport/tunnel.hpp"

namespace qel::client {

struct PathHealth {
  transport::TransportKind kind = transport::TransportKind::Quic;
  std::uint8_t direction = 0;
  core::PathEstimator estimator{1, 1};
};

class PathTable {
 public:
  // Stores a new record under the lowest free number and returns it.
  // Thresholds of 0 count as 1.
  std::uint32_t add(transport::TransportKind kind, std::uint8_t direction, std::uint32_t fail_threshold,
                    std::uint32_t recover_threshold);
  void remove(std::uint32_t number) { paths_.erase(number); }

  const PathHealth* find(std::uint32_t number) const;
  std::size_t size() const { return paths_.size(); }

 private:
  std::map<std::uint32_t, PathHealth> paths_;
};

}  // namespace qel::client
