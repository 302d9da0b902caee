#pragma once
// A desktop platform for tests: fixed answers, and a record of the boxes
// shown and the targets opened.

#include <mutex>
#include <vector>

#include "qel-gui/platform/desktop_platform.hpp"

namespace qel::gui::platform {

class FakePlatform final : public DesktopPlatform {
 public:
  std::filesystem::path folder = "qel-state";
  std::optional<std::string> language;
  MachineLockOutcome machine_lock = MachineLockOutcome::Acquired;
  bool open_fails = false;

  std::filesystem::path state_folder() override { return folder; }
  std::optional<std::string> preferred_language() override { return language; }
  MachineLockOutcome acquire_machine_lock() override { return machine_lock; }
  void show_error_box(const std::string& text) override;
  Result<void> shell_open(const std::string& target) override;

  std::vector<std::string> boxes() const;
  std::vector<std::string> opened() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> boxes_;
  std::vector<std::string> opened_;
};

}  // namespace qel::gui::platform
