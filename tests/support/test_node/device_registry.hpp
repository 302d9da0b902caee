#pragma once
// The node's memory of enrolled devices, shared by every connection whose
// script holds it: a sound ENROLL_REQUEST with an accepted token enrolls
// its key, and AUTH_REQUEST needs an enrolled key. Tests make the node
// forget its devices to see the client enroll again. Thread-safe.

#include <cstddef>
#include <mutex>
#include <vector>

#include "qel-core/identity.hpp"

namespace qel::testnode {

class DeviceRegistry {
 public:
  void enroll(const core::PublicKey& key);
  bool knows(const core::PublicKey& key) const;
  // The node restarted without its enrollments.
  void forget_all();
  std::size_t size() const;
  // While set, every ENROLL_REQUEST is turned away (CLOSE AuthFailed).
  void refuse_enrollments(bool refuse);
  bool refuses_enrollments() const;

 private:
  mutable std::mutex mu_;
  std::vector<core::PublicKey> keys_;
  bool refusing_ = false;
};

}  // namespace qel::testnode
