#pragma once
// A worker pool for a test's fixture. A refused thread is the test
// machine's limit, not the code's: it ends the test with the system's error.

#include <cstddef>
#include <memory>
#include <stdexcept>

#include "qel-core/async/worker_pool.hpp"

namespace qel::test {

inline std::unique_ptr<core::WorkerPool> started_pool(std::size_t threads) {
  auto pool = core::WorkerPool::start(threads);
  if (!pool) throw std::runtime_error("starting a worker pool: " + pool.error().display());
  return std::move(*pool);
}

}  // namespace qel::test
