/*
 * Keeps what was shown and opened in call order. One mutex guards both lists, so a test may read
 * them while another thread still calls in.
 */
#include "qel-gui/platform/fake_platform.hpp"

namespace qel::gui::platform {

void FakePlatform::show_error_box(const std::string& text) {
  std::lock_guard g(mu_);
  boxes_.push_back(text);
}

Result<void> FakePlatform::shell_open(const std::string& target) {
  std::lock_guard g(mu_);
  // A refused target is not recorded.
  if (open_fails) return fail("no opener");
  opened_.push_back(target);
  return {};
}

std::vector<std::string> FakePlatform::boxes() const {
  std::lock_guard g(mu_);
  return boxes_;
}

std::vector<std::string> FakePlatform::opened() const {
  std::lock_guard g(mu_);
  return opened_;
}

}  // namespace qel::gui::platform
