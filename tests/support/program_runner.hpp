#pragma once
// The qel-client program run as a process: its argument list, a chosen
// environment, its standard input closed; its standard output, standard
// error and how it ended.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qel::test {

struct ProgramOptions {
  // The whole environment, "NAME=value"; nothing is inherited.
  std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "NO_COLOR=1"};
  std::filesystem::path cwd;
  std::optional<uid_t> uid;  // run as this user (and its group)
  // Standard error is a terminal (a raw pseudo-terminal) instead of a pipe.
  bool err_terminal = false;
  // A cgroup folder the program joins before it starts (its limits hold
  // from the first instruction on).
  std::filesystem::path cgroup;
};

struct ProgramResult {
  int code = -1;    // exit code, or -1 when a signal ended it
  int signal = 0;   // the signal that ended it, or 0
  std::string out;  // standard output
  std::string err;  // standard error
};

class RunningProgram {
 public:
  // argv[0] is run by path.
  static std::unique_ptr<RunningProgram> start(std::vector<std::string> argv, const ProgramOptions& options = {});
  ~RunningProgram();

  pid_t pid() const { return pid_; }
  void signal(int number);
  // Whether standard error holds the text within the limit.
  bool wait_for_err(const std::string& text, std::chrono::milliseconds limit);
  // Waits for the end (killing it after the limit) and gives everything.
  ProgramResult finish(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Whether it ended within the limit (then finish() gives its result at
  // once); it is left running otherwise.
  bool exits_within(std::chrono::milliseconds limit);
  std::string err() const;
  // The rest of the first standard-output line that begins with the
  // prefix, or empty.
  std::string out_line_after(const std::string& prefix) const;
  // The rest of every such line, in order.
  std::vector<std::string> out_lines_after(const std::string& prefix) const;
  // Whether standard output holds at least `count` such lines within the
  // limit.
  bool wait_for_out_lines(const std::string& prefix, std::size_t count, std::chrono::milliseconds limit);

 private:
  RunningProgram(pid_t pid, int out_fd, int err_fd);
  void read_loop();
  void ended(int wait_status);

  pid_t pid_;
  int out_fd_;
  int err_fd_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool closed_ = false;
  std::thread reader_;
  std::optional<ProgramResult> result_;
};

// Runs to the end.
ProgramResult run_program(std::vector<std::string> argv, const ProgramOptions& options = {},
                          std::chrono::milliseconds limit = std::chrono::seconds(20));

// The threads' stacks of a running process, by gdb when it is installed:
// what a test prints about a program that did not end.
std::string stacks_of(pid_t pid);

// The programs under test.
std::string client_program();
std::string test_node_program();

}  // namespace qel::test
