#pragma once
// Driving the real QEL program from a test: the program as a child in a
// network namespace of the test, the controls it reports through
// QEL_ITEM_REPORT after each frame, the XTest pointer and keys over them,
// and its part of the screen read back and saved.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "control_plane/test_control_plane.hpp"
#include "harness/harness.hpp"
#include "netns.hpp"
#include "x_input.hpp"

namespace qel::gui::test::program {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string read_all(fs::path const& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline bool wait_for(std::function<bool()> const& done, std::chrono::milliseconds limit) {
  auto const until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// What the program reported after its last frame.
struct Report {
  std::uint64_t frame = 0;
  int x = 0, y = 0, width = 0, height = 0;  // the window on the screen
  struct Item {
    int x0, y0, x1, y1;
    bool enabled;
  };
  std::map<std::string, Item> items;  // the first of each id
};

// Each "item" line: the id (which may hold blanks), its rectangle and
// whether it is enabled, the last five words.
inline std::optional<Report> read_report(fs::path const& path) {
  std::istringstream in(read_all(path));
  Report r;
  bool framed = false;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word == "frame") {
      framed = bool(words >> r.frame);
    } else if (word == "window") {
      words >> r.x >> r.y >> r.width >> r.height;
    } else if (word == "item") {
      std::vector<std::string> parts;
      for (std::string w; words >> w;) parts.push_back(w);
      if (parts.size() < 6) continue;
      std::string id = parts[0];
      for (std::size_t i = 1; i + 5 < parts.size(); ++i) id += " " + parts[i];
      auto const n = parts.size();
      Report::Item i{std::stoi(parts[n - 5]), std::stoi(parts[n - 4]), std::stoi(parts[n - 3]), std::stoi(parts[n - 2]),
                     parts[n - 1] != "0"};
      r.items.emplace(id, i);
    }
  }
  if (!framed) return std::nullopt;
  return r;
}

// A folder of the test's own for the program's runs, removed at the end:
// "lock" (mounted as its /run/lock) and "gui" (its state folder).
struct ProgramFolder {
  explicit ProgramFolder(std::string const& name)
      : dir(fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    fs::remove_all(dir);
    fs::create_directories(dir / "lock");
    fs::create_directories(dir / "gui");
  }
  ~ProgramFolder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  ProgramFolder(ProgramFolder const&) = delete;
  ProgramFolder& operator=(ProgramFolder const&) = delete;
  fs::path dir;
};

// Where a program test runs the program: the XTest pointer and keys, a
// network namespace and a folder of the test's own; why_not says what is
// missing.
struct ProgramStage {
  std::unique_ptr<XScreen> screen;
  std::unique_ptr<qel::test::NetNs> ns;
  std::unique_ptr<ProgramFolder> folder;
  std::string why_not;
};
inline ProgramStage program_stage(std::string const& folder_name) {
  ProgramStage s;
  s.folder = std::make_unique<ProgramFolder>(folder_name);
  s.screen = XScreen::open();
  if (!s.screen) {
    s.why_not = "the display has no XTest";
    return s;
  }
  auto ns = qel::test::NetNs::create();
  if (!ns) s.why_not = ns.error().display();
  else s.ns = std::move(*ns);
  return s;
}

// The program as a child: inside the network namespace, with a private
// mount of the lock folder; standard output and error into a file.
struct Program {
  pid_t pid = 0;
  std::optional<int> status;

  Program() = default;
  // The moved-from one no longer owns the child.
  Program(Program&& o) noexcept : pid(std::exchange(o.pid, 0)), status(o.status) {}

  static Program start(std::string const& netns, fs::path const& lock_dir, fs::path const& program,
                       std::vector<std::string> const& env, fs::path const& output) {
    // Everything the child uses is made before the fork.
    std::string const ns_path = "/run/netns/" + netns;
    std::string const lock = lock_dir.string(), prog = program.string(), out = output.string();
    std::vector<char*> envp;
    for (auto const& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(prog.c_str()), nullptr};
    Program p;
    p.pid = ::fork();
    if (p.pid == 0) {
      int const ns = ::open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(120);
      if (::unshare(CLONE_NEWNS) != 0) ::_exit(121);
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(122);
      if (::mount(lock.c_str(), "/run/lock", nullptr, MS_BIND, nullptr) != 0) ::_exit(123);
      int const fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    return p;
  }
  bool running() {
    if (status) return false;
    int s = 0;
    if (::waitpid(pid, &s, WNOHANG) == pid) status = s;
    return !status;
  }
  bool wait_end(std::chrono::milliseconds limit) {
    return wait_for([&] { return !running(); }, limit);
  }
  ~Program() {
    if (pid > 0 && running()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// The program's whole environment: its state in dir/gui, the service on
// the socket, its controls reported to report, English, low graphics.
inline std::vector<std::string> program_env(fs::path const& dir, std::string const& socket, fs::path const& report) {
  return {
      "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
      std::string("DISPLAY=") + std::getenv("DISPLAY"),
      "HOME=" + dir.string(),
      "LANGUAGE=en",
      "QEL_STATE_DIR=" + (dir / "gui").string(),
      "QEL_SERVICE_ENDPOINT=" + socket,
      "QEL_ITEM_REPORT=" + report.string(),
      "QEL_LOW_GFX=1",
      // The GL driver, loaded with dlopen and gone at exit, leaves a few
      // allocations the leak checker cannot name; the window's own code is
      // checked for leaks in the window tests' processes.
      "ASAN_OPTIONS=detect_leaks=0",
  };
}

// The service program in the client namespace, on its socket.
inline std::size_t count(testcp::TestControlPlane const& cp, std::string const& method, std::string const& path) {
  std::size_t n = 0;
  for (auto const& r : cp.requests()) n += r.method == method && r.target.starts_with(path);
  return n;
}

class Driver {
 public:
  Driver(XScreen& screen, fs::path report) : screen_(screen), report_(std::move(report)) {}

  // The first report with the item, after the frame last acted on.
  std::optional<Report::Item> wait_item(std::string const& id, std::chrono::milliseconds limit = 20s) {
    std::optional<Report::Item> found;
    wait_for(
        [&] {
          auto r = read_report(report_);
          if (!r || r->frame <= seen_) return false;
          last_ = *r;
          auto it = r->items.find(id);
          if (it == r->items.end()) return false;
          found = it->second;
          return true;
        },
        limit);
    return found;
  }
  bool wait_gone(std::string const& id, std::chrono::milliseconds limit = 20s) {
    return wait_for(
        [&] {
          auto r = read_report(report_);
          if (!r || r->frame <= seen_) return false;
          last_ = *r;
          return !r->items.contains(id);
        },
        limit);
  }
  // Press and release over the middle of the control.
  ::testing::AssertionResult click(std::string const& id, std::chrono::milliseconds limit = 20s) {
    auto item = wait_item(id, limit);
    if (!item) return ::testing::AssertionFailure() << "no control " << id << " was drawn";
    if (!item->enabled) {
      // A disabled control may come alive in a later frame.
      if (!wait_for(
              [&] {
                auto r = read_report(report_);
                if (!r) return false;
                auto it = r->items.find(id);
                if (it == r->items.end() || !it->second.enabled) return false;
                last_ = *r;
                item = it->second;
                return true;
              },
              limit))
        return ::testing::AssertionFailure() << "control " << id << " stayed disabled";
    }
    int const x = last_.x + (item->x0 + item->x1) / 2, y = last_.y + (item->y0 + item->y1) / 2;
    screen_.move(x, y);
    frame_after();
    screen_.button(true);
    frame_after();
    screen_.button(false);
    frame_after();
    screen_.move(last_.x + 5, last_.y + last_.height - 5);  // off the controls, so no tip covers the next one
    seen_ = frame_after();
    return ::testing::AssertionSuccess();
  }
  // Clicks until the effect shows: a click in the frame that a new answer
  // of the control plane lays out anew can miss its control.
  ::testing::AssertionResult click_until(std::string const& id, std::function<bool()> const& effect) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (auto r = click(id); !r) return r;
      if (wait_for(effect, 5s)) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "a click on " << id << " changed nothing";
  }
  // Keys to the control that holds the keyboard (the last one clicked).
  void type(std::string_view text) {
    screen_.type(text);
    seen_ = frame_after();
  }
  // Press on the control, move by (dx, dy) in a few steps, release.
  ::testing::AssertionResult drag(std::string const& id, int dx, int dy) {
    auto item = wait_item(id);
    if (!item) return ::testing::AssertionFailure() << "no control " << id << " was drawn";
    int const x = last_.x + item->x0 + 20, y = last_.y + (item->y0 + item->y1) / 2;
    screen_.move(x, y);
    frame_after();
    screen_.button(true);
    frame_after();
    for (int step = 1; step <= 4; ++step) {
      screen_.move(x + dx * step / 4, y + dy * step / 4);
      frame_after();
    }
    screen_.button(false);
    seen_ = frame_after();
    return ::testing::AssertionSuccess();
  }
  bool has(std::string const& id) {
    auto r = read_report(report_);
    return r && r->items.contains(id);
  }
  // The window's part of the screen, once the frame last reported is on
  // it: the report is written before the frame is shown.
  window::Pixels grab(std::string const& name) {
    auto const reported = last_.frame;
    wait_for(
        [&] {
          auto r = read_report(report_);
          return r && r->frame > reported;
        },
        4s);
    auto const all = screen_.grab();
    window::Pixels px;
    px.width = last_.width;
    px.height = last_.height;
    px.rgba.resize(std::size_t(px.width) * std::size_t(px.height) * 4);
    for (int y = 0; y < px.height; ++y)
      for (int x = 0; x < px.width; ++x) {
        int const sx = last_.x + x, sy = last_.y + y;
        if (sx < 0 || sy < 0 || sx >= all.width || sy >= all.height) continue;
        std::copy_n(&all.rgba[(std::size_t(sy) * std::size_t(all.width) + std::size_t(sx)) * 4], 4,
                    &px.rgba[(std::size_t(y) * std::size_t(px.width) + std::size_t(x)) * 4]);
      }
    write_png(screenshots() / ("program-e2e-" + name + ".png"), px);
    return px;
  }
  Report const& last() const { return last_; }

 private:
  // Waits for the program to draw a frame after the input; its number.
  std::uint64_t frame_after() {
    auto const before = read_report(report_).value_or(Report{}).frame;
    std::uint64_t now = before;
    wait_for(
        [&] {
          auto r = read_report(report_);
          if (!r || r->frame <= before) return false;
          last_ = *r;
          now = r->frame;
          return true;
        },
        3s);
    return now;
  }

  XScreen& screen_;
  fs::path report_;
  Report last_;
  std::uint64_t seen_ = 0;
};

// Share of light pixels (text) in a control's rectangle.
inline double text_share(window::Pixels const& px, std::optional<Report::Item> const& item) {
  if (!item) return 0;
  int light = 0, all = 0;
  for (int y = item->y0; y < item->y1; ++y)
    for (int x = item->x0; x < item->x1; ++x, ++all) {
      auto const p = px.at(x, y);
      light += p.r + p.g + p.b > 3 * 150;
    }
  return all ? double(light) / all : 0;
}


}  // namespace qel::gui::test::program
