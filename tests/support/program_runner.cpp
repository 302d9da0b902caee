/*
 * Runs a child process for a test and collects what it writes. start() forks and execs with pipes,
 * or a pseudo-terminal for standard error, and a reader thread in the parent appends both streams
 * to buffers guarded by mu_, waking waiters through cv_. finish() and exits_within() reap the
 * child and pass its status to ended(), which joins the reader before it copies the buffers. Once
 * result_ is set the pid has been reaped, so it is neither signalled nor waited for again.
 */
#include "program_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace qel::test {

std::string client_program() { return QEL_CLIENT_PROGRAM; }
std::string test_node_program() { return QEL_TEST_NODE_PROGRAM; }

std::unique_ptr<RunningProgram> RunningProgram::start(std::vector<std::string> argv, const ProgramOptions& options) {
  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of other programs started meanwhile, which could
  // hold a write end open and delay the end of the stream. The child's dup2 copies on 1 and 2 do
  // not carry the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return nullptr;
  if (options.err_terminal) {
    termios raw{};
    ::cfmakeraw(&raw);  // lines as written, no "\r" added
    if (::openpty(&err[0], &err[1], nullptr, &raw, nullptr) != 0) return nullptr;
    ::fcntl(err[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(err[1], F_SETFD, FD_CLOEXEC);
  } else if (::pipe2(err, O_CLOEXEC) != 0) {
    return nullptr;
  }
  const std::string procs = options.cgroup.empty() ? std::string() : (options.cgroup / "cgroup.procs").native();
  // The pointers refer into argv and env_copy, which must stay unchanged until execve. They are
  // built before the fork because the child of a threaded process must not rely on the allocator.
  std::vector<char*> args, env;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_copy = options.env;
  for (auto& e : env_copy) env.push_back(e.data());
  env.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(0);
    // The test runner may block or ignore signals; the program must not
    // inherit that.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE}) ::signal(s, SIG_DFL);
    // Failed setup ends the child with 126 and a failed execve with 127; the caller sees either as
    // the exit code, not as a null from start().
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    if (!procs.empty()) {
      // The pid in decimal, without allocating after the fork.
      char digits[24];
      char* p = digits + sizeof digits;
      // Digits are filled in from the end: 407 stores '7', '0', '4' and leaves p on the '4'. The
      // first test makes sure that at least one digit is written.
      for (auto v = static_cast<unsigned long>(::getpid()); p == digits + sizeof digits || v > 0; v /= 10)
        *--p = static_cast<char>('0' + v % 10);
      const int fd = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0 || ::write(fd, p, static_cast<std::size_t>(digits + sizeof digits - p)) < 0) ::_exit(126);
      ::close(fd);
    }
    // This follows the cgroup write, which may need the rights given up here. The group changes
    // first, since an ordinary user could no longer change it.
    if (options.uid) {
      if (::setgid(*options.uid) != 0 || ::setuid(*options.uid) != 0) ::_exit(126);
    }
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent's write ends are closed by now; one left open would keep the reader from ever
  // seeing the end.
  return std::unique_ptr<RunningProgram>(new RunningProgram(pid, out[0], err[0]));
}

RunningProgram::RunningProgram(pid_t pid, int out_fd, int err_fd) : pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {
  // Started in the body, not the initializer list, so that the members declared after reader_
  // exist too.
  reader_ = std::thread([this] { read_loop(); });
}

RunningProgram::~RunningProgram() {
  if (!result_) finish(std::chrono::seconds(5));
  if (reader_.joinable()) reader_.join();
  ::close(out_fd_);
  ::close(err_fd_);
}

void RunningProgram::read_loop() {
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    // poll skips a negative descriptor, so a stream that has ended does not wake the loop again
    // and again.
    pollfd p[2] = {{out_open ? out_fd_ : -1, POLLIN, 0}, {err_open ? err_fd_ : -1, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      std::lock_guard lock(mu_);
      // A closed pipe reads as 0, while a pseudo-terminal whose other side is gone gives an error;
      // both count as the end.
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
      } else {
        (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
      }
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  // Lets waiters give up at once when no more output can come.
  closed_ = true;
  cv_.notify_all();
}

void RunningProgram::signal(int number) {
  if (!result_) ::kill(pid_, number);
}

bool RunningProgram::wait_for_err(const std::string& text, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The wait also ends on closed_, so the text is looked for once more to tell the two apart.
  return cv_.wait_for(lock, limit, [&] { return err_.find(text) != std::string::npos || closed_; }) &&
         err_.find(text) != std::string::npos;
}

std::string RunningProgram::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

namespace {
// The rest of every whole line of `text` that begins with the prefix.
std::vector<std::string> lines_after(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    // A last line without its newline is left out, so a polling caller never gets half a value:
    // "pin ab\npin c" yields only "ab" for "pin ".
    if (end == std::string::npos) break;
    std::string_view line(text.data() + start, end - start);
    if (line.starts_with(prefix)) found.emplace_back(line.substr(prefix.size()));
    start = end + 1;
  }
  return found;
}
}  // namespace

std::string RunningProgram::out_line_after(const std::string& prefix) const {
  auto found = out_lines_after(prefix);
  return found.empty() ? std::string() : found.front();
}

std::vector<std::string> RunningProgram::out_lines_after(const std::string& prefix) const {
  std::lock_guard lock(mu_);
  return lines_after(out_, prefix);
}

bool RunningProgram::wait_for_out_lines(const std::string& prefix, std::size_t count,
                                        std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return lines_after(out_, prefix).size() >= count || closed_; }) &&
         lines_after(out_, prefix).size() >= count;
}

bool RunningProgram::exits_within(std::chrono::milliseconds limit) {
  if (result_) return true;
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) != pid_) {
    // Checked after waitpid, so even a zero limit notices a program that has already ended.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ended(status);
  return true;
}

ProgramResult RunningProgram::finish(std::chrono::milliseconds limit) {
  if (result_) return *result_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (true) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ended(status);
  return *result_;
}

void RunningProgram::ended(int status) {
  // Joined before mu_ is taken: the reader needs that lock to finish, and holding it here would
  // deadlock.
  if (reader_.joinable()) reader_.join();
  ProgramResult r;
  // An exit with 3 gives code 3 and signal 0; a kill by SIGKILL gives code -1 and signal 9.
  if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  std::lock_guard lock(mu_);
  r.out = out_;
  r.err = err_;
  result_ = r;
}

ProgramResult run_program(std::vector<std::string> argv, const ProgramOptions& options,
                          std::chrono::milliseconds limit) {
  auto p = RunningProgram::start(std::move(argv), options);
  // A program that could not be started gives code -1 and signal 0, with no output.
  if (!p) return {};
  return p->finish(limit);
}

std::string stacks_of(pid_t pid) {
  if (std::system("command -v gdb >/dev/null 2>&1") != 0) return "(gdb is not installed: no stacks)";
  auto r = run_program({"/usr/bin/gdb", "-p", std::to_string(pid), "-batch", "-nx", "-ex", "thread apply all bt"}, {},
                       std::chrono::seconds(60));
  auto children = run_program({"/usr/bin/ps", "--ppid", std::to_string(pid), "-o", "pid,stat,wchan:32,args"}, {},
                              std::chrono::seconds(10));
  return r.out + r.err + "its children:\n" + children.out;
}

}  // namespace qel::test
