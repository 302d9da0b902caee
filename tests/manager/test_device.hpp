#pragma once
// One device identity for every test of the binary: each makes a key pair.

#include "qel-core/identity.hpp"

namespace qel::client::testing {

inline const core::Identity& device() {
  static const auto id = *core::Identity::generate();
  return id;
}

}  // namespace qel::client::testing
