#pragma once
// A pids cgroup of the test's own, for programs run under a task limit:
// the v1 controller where it is mounted, else cgroup v2 where the root
// gives pids to its children; none (usable() false) where neither is.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "file_text.hpp"

namespace qel::test {

class TaskLimit {
 public:
  explicit TaskLimit(const std::string& prefix = "thr") {
    static int counter = 0;
    const auto name = fmt::format("{}-{}-{}", prefix, ::getpid(), counter++);
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::is_directory("/sys/fs/cgroup/pids", ec)) {
      path_ = fs::path("/sys/fs/cgroup/pids") / name;  // the v1 controller
    } else if (file_text("/sys/fs/cgroup/cgroup.subtree_control").find("pids") != std::string::npos) {
      path_ = fs::path("/sys/fs/cgroup") / name;  // v2, pids given to the children
    } else {
      why_ = "neither a cgroup-v1 pids controller nor cgroup v2 with pids for its children is here";
      return;
    }
    if (!fs::create_directory(path_, ec) || ec) {
      why_ = fmt::format("{} could not be made: {}", path_.string(), ec ? ec.message() : "it exists");
      path_.clear();
    }
  }
  ~TaskLimit() {
    if (path_.empty()) return;
    set_unlimited();
    ::rmdir(path_.c_str());
  }
  TaskLimit(const TaskLimit&) = delete;
  TaskLimit& operator=(const TaskLimit&) = delete;

  bool usable() const { return !path_.empty(); }
  // Why no limit can be set, when none can.
  const std::string& why_not() const { return why_; }
  const std::filesystem::path& path() const { return path_; }
  // The file a process writes "0" into to join the group.
  std::filesystem::path procs() const { return path_ / "cgroup.procs"; }
  void set(int tasks) const { std::ofstream(path_ / "pids.max") << tasks; }
  void set_unlimited() const { std::ofstream(path_ / "pids.max") << "max"; }

 private:
  std::filesystem::path path_;
  std::string why_;
};

}  // namespace qel::test
