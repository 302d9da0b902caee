/*
 * Keeps a list of public keys and a refusal flag, both guarded by one mutex; enroll does not
 * consult the flag, so a caller has to ask for it first.
 */
#include "test_node/device_registry.hpp"

#include <algorithm>

namespace qel::testnode {

void DeviceRegistry::enroll(const core::PublicKey& key) {
  std::lock_guard lock(mu_);
  // A key already in the list is left alone, so size() counts distinct keys.
  if (std::find(keys_.begin(), keys_.end(), key) == keys_.end()) keys_.push_back(key);
}

bool DeviceRegistry::knows(const core::PublicKey& key) const {
  std::lock_guard lock(mu_);
  return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
}

void DeviceRegistry::forget_all() {
  std::lock_guard lock(mu_);
  keys_.clear();
}

std::size_t DeviceRegistry::size() const {
  std::lock_guard lock(mu_);
  return keys_.size();
}

void DeviceRegistry::refuse_enrollments(bool refuse) {
  std::lock_guard lock(mu_);
  refusing_ = refuse;
}

bool DeviceRegistry::refuses_enrollments() const {
  std::lock_guard lock(mu_);
  return refusing_;
}

}  // namespace qel::testnode
