// The QEL program itself, as a user runs it, against the real service and
// the test control plane, as root: the test node in one network namespace;
// the service, the control plane (on that namespace's loopback) and the
// program in the other, the program with a /run/lock of its own so that its
// single-instance lock meets no other test's. The pointer is moved by XTest
// to the controls the program reports through QEL_ITEM_REPORT, and the
// screen is read back, saved and probed.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "control_plane/test_control_plane.hpp"
#include "harness/harness.hpp"
#include "netns.hpp"
#include "node_pair.hpp"
#include "qel-core/base64.hpp"
#include "qel-gui/kit/theme.hpp"
#include "window_service.hpp"
#include "x_input.hpp"

namespace qel::gui::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_all(fs::path const& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

bool wait_for(std::function<bool()> const& done, std::chrono::milliseconds limit) {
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

std::optional<Report> read_report(fs::path const& path) {
  std::istringstream in(read_all(path));
  Report r;
  std::string word;
  bool framed = false;
  while (in >> word) {
    if (word == "frame") {
      framed = bool(in >> r.frame);
    } else if (word == "window") {
      in >> r.x >> r.y >> r.width >> r.height;
    } else if (word == "item") {
      std::string id;
      Report::Item i{};
      int enabled = 0;
      in >> id >> i.x0 >> i.y0 >> i.x1 >> i.y1 >> enabled;
      i.enabled = enabled != 0;
      r.items.emplace(id, i);
    }
  }
  if (!framed) return std::nullopt;
  return r;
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
std::vector<std::string> program_env(fs::path const& dir, std::string const& socket, fs::path const& report) {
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
std::unique_ptr<qel::test::RunningProgram> start_service(qel::test::NodePair const& pair, fs::path const& program,
                                                         fs::path const& socket, fs::path const& state) {
  auto s = qel::test::RunningProgram::start({"/usr/sbin/ip", "netns", "exec", pair.client_ns().name(),
                                             program.string(), "service", "--listen", socket.string(), "--state-dir",
                                             state.string()});
  if (s) wait_for([&] { return fs::exists(socket); }, 10s);
  return s;
}

std::size_t count(testcp::TestControlPlane const& cp, std::string const& method, std::string const& path) {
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
double text_share(window::Pixels const& px, std::optional<Report::Item> const& item) {
  if (!item) return 0;
  int light = 0, all = 0;
  for (int y = item->y0; y < item->y1; ++y)
    for (int x = item->x0; x < item->x1; ++x, ++all) {
      auto const p = px.at(x, y);
      light += p.r + p.g + p.b > 3 * 150;
    }
  return all ? double(light) / all : 0;
}

double connected_tint_share(window::Pixels const& px) {
  auto const c = kit::dark_palette()[15];
  return share_near(px, 200, 0, 400, 2, {c.r, c.g, c.b, 255}, 4);
}

TEST(ProgramEndToEnd, GuestConnectsPurchasesRepairsTheServiceAndQuits) {
  QEL_REQUIRE_TUN();
  NEED_DISPLAY();
  if (fs::exists("/run/systemd/resolve")) GTEST_SKIP() << "systemd-resolved runs: the service would change the host's name servers";
  auto screen = XScreen::open();
  ASSERT_TRUE(screen) << "the display has no XTest";

  auto started = qel::test::NodePair::start();
  ASSERT_TRUE(started) << started.error().display();
  auto& pair = **started;
  auto const etc = fs::path("/etc/netns") / pair.client_ns().name();
  fs::create_directories(etc);
  std::ofstream(etc / "resolv.conf") << "nameserver 192.0.2.53\n";
  auto const dir = fs::temp_directory_path() / fmt::format("qel-program-e2e-{}", ::getpid());
  fs::remove_all(dir);
  struct CleanUp {
    fs::path dir, etc;
    ~CleanUp() {
      std::error_code ec;
      fs::remove_all(dir, ec);
      fs::remove_all(etc, ec);
    }
  } clean_up{dir, etc};
  // The two programs side by side, as installed: the window finds the
  // service program beside itself.
  fs::create_directories(dir / "bin");
  std::pair<fs::path, char const*> const programs[] = {{QEL_GUI_PROGRAM, "QEL"}, {QEL_CLIENT_PROGRAM, "qel-client"}};
  for (auto const& [from, to] : programs) {
    std::error_code ec;
    fs::create_hard_link(from, dir / "bin" / to, ec);
    if (ec) fs::copy_file(from, dir / "bin" / to);
  }
  fs::create_directories(dir / "lock");
  fs::create_directories(dir / "gui");
  auto const socket = dir / "service.sock";

  auto cp_started = pair.client_ns().run_inside([] { return testcp::TestControlPlane::start(); });
  ASSERT_TRUE(cp_started) << cp_started.error().display();
  auto& cp = **cp_started;
  testcp::Account account;
  account.node_host = qel::test::NodePair::kNodeOuter;
  account.node_port = qel::test::NodePair::kNodePort;
  auto const pin = base64_decode(pair.pin());
  ASSERT_TRUE(pin);
  account.node_pin = base64url_encode(*pin);
  account.node_sni = "qel-test-node";
  cp.set_account(account);
  std::ofstream(dir / "gui" / "control.txt") << cp.address() << "\n";

  auto service = start_service(pair, dir / "bin" / "qel-client", socket, dir / "service");
  ASSERT_TRUE(service && fs::exists(socket)) << (service ? service->err() : "");

  // The installer's stand-in records how it was run.
  auto const elevator = dir / "elevate";
  std::ofstream(elevator) << "#!/bin/sh\necho \"$@\" > " << (dir / "elevated").string() << "\n";
  fs::permissions(elevator, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);

  auto const report = dir / "items.txt";
  auto env = program_env(dir, socket.string(), report);
  env.push_back("QEL_ELEVATOR=" + elevator.string());
  auto program = Program::start(pair.client_ns().name(), dir / "lock", dir / "bin" / "QEL", env, dir / "gui.out");
  ASSERT_GT(program.pid, 0);
  // On a failure: the program's log, the control plane's requests and the
  // controls of the last frame.
  auto log = [&] {
    std::string text = read_all(dir / "gui" / "qel.log") + read_all(dir / "gui.out") + "requests:";
    for (auto const& r : cp.requests()) text += " " + r.method + " " + r.target;
    text += "\ncontrols:";
    if (auto r = read_report(report))
      for (auto const& [id, item] : r->items) text += " " + id;
    return text;
  };
  Driver ui(*screen, report);

  // Signed in as a guest at start; the node list shows the node's region.
  ASSERT_TRUE(ui.wait_item("region-1-lo", 30s)) << log();
  EXPECT_EQ(count(cp, "POST", "/v1/auth/guest"), 1u);
  ui.grab("signed-in");

  // Connect by the node list: the region's row opens it and connects to
  // its best node.
  ASSERT_TRUE(ui.click_until("region-1-lo", [&] { return count(cp, "POST", "/v1/connect") > 0; })) << log();
  ASSERT_TRUE(wait_for([&] { return connected_tint_share(ui.grab("connected")) > 0.9; }, 40s))
      << log() << service->err();
  EXPECT_EQ(count(cp, "POST", "/v1/connect"), 1u);
  // Packets cross the service's run both ways: out by its uplink, the
  // replies in by its downlink on a loop of its own.
  auto const ping = pair.client_ns().exec("ping", {"-c", "3", "-i", "0.2", "-W", "2", "-w", "10",
                                                   qel::test::NodePair::kNodeInner});
  EXPECT_TRUE(ping) << (ping ? "" : ping.error().display()) << service->err();

  // The plan badge opens the plans; an offer opens the purchase window; a
  // payment method places the order.
  ASSERT_TRUE(ui.click_until("plan-badge", [&] { return ui.has("p-1"); })) << log();
  ASSERT_TRUE(ui.click_until("p-1", [&] { return ui.has("card"); })) << log();
  auto const card = ui.wait_item("card");
  auto const purchase = ui.grab("purchase");
  EXPECT_GT(text_share(purchase, card), 0.0005) << "the purchase window is not on the screen";
  ASSERT_TRUE(ui.click_until("card", [&] { return count(cp, "POST", "/v1/pay/orders") == 1; })) << log();
  ASSERT_TRUE(ui.click_until("payment-later", [&] { return !ui.has("payment-later"); })) << log();
  ASSERT_TRUE(ui.click_until("settings-close", [&] { return ui.has("region-1-lo"); })) << log();

  // The service stops: the banner offers the repair, which runs the
  // installer's stand-in with the service program beside the window's.
  service->signal(SIGTERM);
  service->finish(15s);
  // The run is gone with it; the window's own attempt to connect again
  // waits a while for the service, then finds it missing.
  ASSERT_TRUE(wait_for([&] { return connected_tint_share(ui.grab("service-stopping")) < 0.1; }, 20s)) << log();
  if (!ui.wait_item("banner-button", 15s)) {
    ASSERT_TRUE(ui.click_until("home-main-button", [&] { return ui.has("banner-button"); })) << log();
  }
  auto const shown = ui.wait_item("banner-button");
  ASSERT_TRUE(shown) << log();
  auto const banner = *shown;
  // The banner's fill along its top, left of its button (which sits 4
  // points inside it): warmer than the background above the banner. The
  // report of a frame can come before the frame is on the screen, so the
  // screen is read again until it shows.
  auto banner_shown = [&] {
    auto const stopped = ui.grab("service-stopped");
    int warm = 0, all = 0;
    for (int x = banner.x0 - 200; x < banner.x0 - 10; ++x, ++all) {
      auto const in = stopped.at(x, banner.y0 - 1), out = stopped.at(x, banner.y0 - 12);
      warm += in.r - in.b > out.r - out.b + 3;
    }
    return warm > all / 2;
  };
  EXPECT_TRUE(wait_for(banner_shown, 5s)) << "no warning banner where the button is";
  // Counted before the repair: the window may connect again as soon as the
  // service answers, before the banner is seen to go.
  auto const connects = count(cp, "POST", "/v1/connect");
  ASSERT_TRUE(ui.click_until("banner-button", [&] { return fs::exists(dir / "elevated"); }))
      << "the installer was not run\n" << log();
  EXPECT_EQ(read_all(dir / "elevated"), (dir / "bin" / "qel-client").string() + " install-service\n");

  // What the installation would bring back: the service answers again and
  // the banner goes.
  service = start_service(pair, dir / "bin" / "qel-client", socket, dir / "service");
  ASSERT_TRUE(service && fs::exists(socket));
  ASSERT_TRUE(ui.wait_gone("banner-button", 30s)) << log();

  // Connected again (by the window itself, or else by the main button),
  // then closed: the close question's "Disconnect and quit".
  if (!wait_for([&] { return count(cp, "POST", "/v1/connect") > connects; }, 5s)) {
    ASSERT_TRUE(ui.click_until("home-main-button", [&] { return count(cp, "POST", "/v1/connect") > connects; }))
        << log();
  }
  ASSERT_TRUE(wait_for([&] { return connected_tint_share(ui.grab("connected-again")) > 0.9; }, 40s))
      << log() << service->err();
  ASSERT_TRUE(ui.click_until("title-close", [&] { return ui.has("quit-confirm"); })) << log();
  // The question is drawn: its confirm button is in the frame's report.
  ASSERT_TRUE(ui.wait_item("quit-confirm")) << log();
  (void)ui.grab("close-question");
  ASSERT_TRUE(ui.click_until("quit-confirm", [&] { return !program.running(); })) << log();
  ASSERT_TRUE(program.wait_end(20s)) << log();
  EXPECT_TRUE(WIFEXITED(*program.status) && WEXITSTATUS(*program.status) == 0) << *program.status << "\n" << log();
  // The quit ended the service's run.
  EXPECT_TRUE(wait_for([&] { return service->err().find("ended run=") != std::string::npos; }, 10s)) << service->err();

  // The purchase click went out with the queued events on exit.
  std::string events;
  for (auto const& r : cp.requests())
    if (r.method == "POST" && r.target.starts_with("/v1/events")) events += r.body;
  EXPECT_NE(events.find(R"("name":"purchase")"), std::string::npos) << events;
  EXPECT_NE(events.find(R"("paytype":"card")"), std::string::npos) << events;
  service->signal(SIGTERM);
  service->finish(15s);
}

// Frames a second the program drew over the span, from its reports.
double frame_rate(fs::path const& report, std::chrono::milliseconds span) {
  auto const first = read_report(report).value_or(Report{}).frame;
  auto const from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(span);
  auto const last = read_report(report).value_or(Report{}).frame;
  return double(last - first) / std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// The program in a namespace of its own against the test control plane
// there, its state in a folder of its own (removed after), low graphics,
// driven through the items it reports.
struct ProgramOnControlPlane {
  std::unique_ptr<XScreen> screen;
  std::unique_ptr<qel::test::NetNs> ns;
  fs::path dir;
  std::unique_ptr<qel::test::FakeService> service;
  std::unique_ptr<testcp::TestControlPlane> cp;
  fs::path report;
  std::optional<Program> program;
  std::optional<Driver> ui;

  // Empty when the program runs, else what failed.
  std::string start(std::string_view name) {
    screen = XScreen::open();
    if (!screen) return "the display has no XTest";
    auto made = qel::test::NetNs::create();
    if (!made) return made.error().display();
    ns = std::move(*made);
    dir = fs::temp_directory_path() / fmt::format("qel-program-{}-{}", name, ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir / "lock");
    fs::create_directories(dir / "gui");
    service = service_without_runs();
    auto started = ns->run_inside([] { return testcp::TestControlPlane::start(); });
    if (!started) return started.error().display();
    cp = std::move(*started);
    std::ofstream(dir / "gui" / "control.txt") << cp->address() << "\n";
    report = dir / "items.txt";
    program.emplace(Program::start(ns->name(), dir / "lock", QEL_GUI_PROGRAM,
                                   program_env(dir, service->path(), report), dir / "gui.out"));
    if (program->pid <= 0) return "the program did not start";
    ui.emplace(*screen, report);
    return {};
  }
  std::string log() const { return read_all(dir / "gui" / "qel.log") + read_all(dir / "gui.out"); }

  // An order left for later from the plans page: the page stays and the
  // plan is watched. silence: what to do to the control plane before Later.
  ::testing::AssertionResult leave_an_order_for_later(std::function<void()> const& silence = {}) {
    auto fail = [&](char const* what) { return ::testing::AssertionFailure() << what << "\n" << log(); };
    if (!ui->wait_item("plan-badge", 30s)) return fail("no plan badge");
    if (!ui->click_until("plan-badge", [&] { return ui->has("p-1"); })) return fail("no plans page");
    if (!ui->click_until("p-1", [&] { return ui->has("card"); })) return fail("no purchase window");
    if (!ui->click_until("card", [&] { return count(*cp, "POST", "/v1/pay/orders") == 1; })) return fail("no order");
    if (silence) silence();
    if (!ui->click_until("payment-later", [&] { return !ui->has("payment-later"); })) return fail("Later did nothing");
    return ::testing::AssertionSuccess();
  }

  ~ProgramOnControlPlane() {
    if (program && program->running()) {
      ::kill(program->pid, SIGTERM);
      program->wait_end(20s);
    }
    program.reset();
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

// The window sleeps between its timers' instants: while it watches the plan
// after an order left for later, and while it counts down to the next try
// of a control plane that went away. Idle, it draws at most two frames a
// second (the countdown's own repaint) and the plans page's spinner turns
// at its few frames a second in low graphics; a window that wakes itself
// every frame draws as many as the machine allows, a few dozen even when
// loaded.
TEST(ProgramEndToEnd, ThePlanWatchAndTheRetryCountdownLeaveTheWindowIdle) {
  QEL_REQUIRE_NETNS();
  NEED_DISPLAY();
  ProgramOnControlPlane p;
  auto const why = p.start("idle");
  ASSERT_TRUE(why.empty()) << why;
  auto& ui = *p.ui;
  ASSERT_TRUE(p.leave_an_order_for_later());
  ASSERT_TRUE(ui.wait_item("p-1")) << p.log();
  EXPECT_GT(text_share(ui.grab("idle-plan-watch"), ui.wait_item("p-1")), 0.0005) << "the plans page is not shown";
  std::this_thread::sleep_for(1s);  // the input's own frames pass
  double const watching = frame_rate(p.report, 3s);
  std::fprintf(stderr, "plans page during the plan watch: %.1f frames/s\n", watching);
  EXPECT_LT(watching, 5.0) << p.log();

  // The control plane goes away: the next load fails and the home card
  // counts down to the next try.
  ASSERT_TRUE(ui.click_until("settings-close", [&] { return !ui.has("p-1"); })) << p.log();
  p.cp.reset();
  auto const retry = ui.wait_item("home-retry", 30s);
  ASSERT_TRUE(retry) << p.log();
  EXPECT_GT(text_share(ui.grab("idle-retry-countdown"), retry), 0.0005) << "the retry button is not shown";
  std::this_thread::sleep_for(1s);
  double const counting = frame_rate(p.report, 3s);
  std::fprintf(stderr, "home screen during the retry countdown: %.1f frames/s\n", counting);
  EXPECT_LT(counting, 5.0) << p.log();

  ::kill(p.program->pid, SIGTERM);
  EXPECT_TRUE(p.program->wait_end(20s)) << p.log();
}

// Pixels that differ between two grabs of the same rectangle.
int changed_pixels(window::Pixels const& a, window::Pixels const& b, Report::Item const& r) {
  int n = 0;
  for (int y = r.y0; y < r.y1; ++y)
    for (int x = r.x0; x < r.x1; ++x) {
      auto const p = a.at(x, y), q = b.at(x, y);
      n += std::abs(p.r - q.r) + std::abs(p.g - q.g) + std::abs(p.b - q.b) > 30;
    }
  return n;
}

// A control plane that takes connections and never answers, during a plan
// watch: the loads hang one after the other. Every spinner turns at one
// rate of its own, a few frames a second in low graphics, on the plans
// page and on the home card's status line alike: not a frame every 16 ms,
// and not one a second that leaves it looking stuck.
TEST(ProgramEndToEnd, ASilentControlPlaneTurnsEverySpinnerAtItsOwnRate) {
  QEL_REQUIRE_NETNS();
  NEED_DISPLAY();
  ProgramOnControlPlane p;
  auto const why = p.start("spin");
  ASSERT_TRUE(why.empty()) << why;
  auto& ui = *p.ui;
  ASSERT_TRUE(p.leave_an_order_for_later([&] { p.cp->script_all(testcp::Reply{.mode = testcp::Reply::Mode::BlackHole}); }));

  auto expect_turning = [&](char const* where) {
    auto const spinner = ui.wait_item("spinner", 40s);
    ASSERT_TRUE(spinner) << where << ": no spinner\n" << p.log();
    std::this_thread::sleep_for(1s);  // the input's own frames pass
    double const rate = frame_rate(p.report, 3s);
    std::fprintf(stderr, "%s, loads hanging: %.1f frames/s\n", where, rate);
    EXPECT_LT(rate, 6.0) << where << ": the spinner keeps the window busy";
    EXPECT_GT(rate, 1.5) << where << ": the spinner looks stuck";
    auto const at = ui.wait_item("spinner", 5s);
    ASSERT_TRUE(at) << where;
    auto const first = ui.grab(std::string("spinner-a-") + where);
    std::this_thread::sleep_for(300ms);
    auto const later = ui.grab(std::string("spinner-b-") + where);
    EXPECT_GT(changed_pixels(first, later, *at), 4) << where << ": the spinner did not move";
  };
  expect_turning("plans-page");

  // Home: once the first load has given up, the status line says so and
  // the next load of the watch turns its spinner.
  ASSERT_TRUE(ui.click_until("settings-close", [&] { return !ui.has("p-1"); })) << p.log();
  ASSERT_TRUE(wait_for([&] { return p.log().find("loading the account failed") != std::string::npos; }, 40s))
      << "the first load never failed\n" << p.log();
  expect_turning("home");

  ::kill(p.program->pid, SIGTERM);
  EXPECT_TRUE(p.program->wait_end(20s)) << p.log();
}

}  // namespace
}  // namespace qel::gui::test
