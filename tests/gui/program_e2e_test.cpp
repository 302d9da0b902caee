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
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "control_plane/test_control_plane.hpp"
#include "harness/harness.hpp"
#include "netns.hpp"
#include "node_pair.hpp"
#include "qel-core/base64.hpp"
#include "qel-gui/link/client_shared.hpp"
#include "qel-gui/link/ipc_client.hpp"
#include "qel-records/wire_error.hpp"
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

// Asks the service on socket to hold the network, as the window does after
// a working connection broke under the kill switch; the run's id.
Result<std::uint64_t> hold_network(std::string const& socket) {
  boost::asio::io_context io;
  ClientShared link(socket, nullptr);
  std::optional<Result<records::Message>> reply;
  boost::asio::co_spawn(
      io,
      [](ClientShared l, std::optional<Result<records::Message>>& out) -> boost::asio::awaitable<void> {
        auto connecting = l.connect_service();
        auto client = co_await std::move(connecting);
        if (!client) {
          out = std::unexpected(std::move(client.error()));
          co_return;
        }
        auto asking = (*client)->request(records::Request{
            records::Request::Hold{records::WireError::from_error(Error("the tunnel failed"))}});
        out = co_await std::move(asking);
      }(link, reply),
      boost::asio::detached);
  auto const limit = std::chrono::steady_clock::now() + 20s;
  while (!reply && std::chrono::steady_clock::now() < limit) io.run_one_for(50ms);
  if (!reply) return fail("the service did not answer the hold");
  if (!*reply) return std::unexpected(std::move(reply->error()));
  auto const* started = std::get_if<records::Message::Started>(&(*reply)->body);
  if (!started) return fail("the service did not start the hold");
  return started->run;
}

// The network held, the window shows the hold and offers its release, and
// the user closes the window: the kill switch lets go before the program
// has ended ("Quitting Lumivex lets go."). Once with no run behind the hold
// (the service stopped under it and started again by hand, which does not
// restore it), once with the hold run the window follows (the close
// question's "Disconnect and quit").
TEST(ProgramEndToEnd, QuittingUnderAHoldLetsTheNetworkGo) {
  QEL_REQUIRE_NETNS();
  NEED_DISPLAY();
  auto screen = XScreen::open();
  ASSERT_TRUE(screen) << "the display has no XTest";
  for (bool const with_run : {false, true}) {
    SCOPED_TRACE(with_run ? "a followed hold" : "a hold with no run");
    auto ns = qel::test::NetNs::create();
    ASSERT_TRUE(ns) << ns.error().display();
    auto const dir = fs::temp_directory_path() / fmt::format("qel-program-quit-{}", ::getpid());
    fs::remove_all(dir);
    struct CleanUp {
      fs::path dir;
      ~CleanUp() {
        std::error_code ec;
        fs::remove_all(dir, ec);
      }
    } clean_up{dir};
    fs::create_directories(dir / "lock");
    fs::create_directories(dir / "gui");
    auto const socket = dir / "service.sock";
    std::vector<std::string> const service_argv{"/usr/sbin/ip", "netns", "exec", (*ns)->name(),
                                                qel::test::client_program(), "service", "--listen", socket.string(),
                                                "--state-dir", (dir / "service").string()};
    auto service = qel::test::RunningProgram::start(service_argv);
    ASSERT_TRUE(service && service->wait_for_err("the service is listening", 20s));
    auto const table_in_place = [&] {
      return (*ns)->exec("nft", {"list", "table", "inet", "qel_kill_switch"}).has_value();
    };
    auto const run = hold_network(socket.string());
    ASSERT_TRUE(run) << run.error().display() << "\n" << service->err();
    ASSERT_TRUE(wait_for(table_in_place, 10s)) << service->err();
    if (!with_run) {
      service->signal(SIGTERM);
      (void)service->finish(15s);
      ASSERT_TRUE(table_in_place()) << "the stop let go of the hold";
      service = qel::test::RunningProgram::start(service_argv);
      ASSERT_TRUE(service && service->wait_for_err("the service is listening", 20s));
    }

    auto const report = dir / "items.txt";
    auto program = Program::start((*ns)->name(), dir / "lock", QEL_GUI_PROGRAM,
                                  program_env(dir, socket.string(), report), dir / "gui.out");
    ASSERT_GT(program.pid, 0);
    auto log = [&] { return read_all(dir / "gui" / "qel.log") + read_all(dir / "gui.out"); };
    Driver ui(*screen, report);
    // The card shows the hold and its way out.
    ASSERT_TRUE(ui.wait_item("home-main-button", 30s)) << log();
    if (with_run) {
      ASSERT_TRUE(wait_for([&] { return log().find("the kill switch holds the network") != std::string::npos; }, 10s))
          << log();
    }
    (void)ui.grab(with_run ? "quit-followed-hold" : "quit-hold-no-run");
    ASSERT_TRUE(table_in_place());

    if (with_run) {
      ASSERT_TRUE(ui.click_until("title-close", [&] { return ui.has("quit-confirm"); })) << log();
      ASSERT_TRUE(ui.click_until("quit-confirm", [&] { return !program.running(); })) << log();
    } else {
      ASSERT_TRUE(ui.click_until("title-close", [&] { return !program.running(); })) << log();
    }
    ASSERT_TRUE(program.wait_end(20s)) << log();
    EXPECT_TRUE(WIFEXITED(*program.status) && WEXITSTATUS(*program.status) == 0) << *program.status << "\n" << log();
    // Gone by the time the program has ended.
    EXPECT_FALSE(table_in_place()) << "the network stays cut off after quitting\n" << log() << service->err();
    service->signal(SIGTERM);
    (void)service->finish(15s);
  }
}

// Closing hides the window at once, but the exit's steps take a while (here
// 5 s: the service never answers the disconnect). A start in that time gets
// no window from the closing copy: it waits for that copy to end, then
// starts and draws its own.
TEST(ProgramEndToEnd, AStartDuringTheLastCopysExitOpensItsWindow) {
  QEL_REQUIRE_NETNS();
  NEED_DISPLAY();
  auto screen = XScreen::open();
  ASSERT_TRUE(screen) << "the display has no XTest";
  auto ns = qel::test::NetNs::create();
  ASSERT_TRUE(ns) << ns.error().display();
  auto const dir = fs::temp_directory_path() / fmt::format("qel-program-reopen-{}", ::getpid());
  fs::remove_all(dir);
  struct CleanUp {
    fs::path dir;
    ~CleanUp() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } clean_up{dir};
  fs::create_directories(dir / "lock");
  fs::create_directories(dir / "gui");
  auto service = service_with_run(false);
  auto log = [&] { return read_all(dir / "gui" / "qel.log") + read_all(dir / "first.out") + read_all(dir / "second.out"); };

  auto const first_report = dir / "first-items.txt";
  auto first = Program::start((*ns)->name(), dir / "lock", QEL_GUI_PROGRAM,
                              program_env(dir, service->path(), first_report), dir / "first.out");
  ASSERT_GT(first.pid, 0);
  Driver ui(*screen, first_report);
  ASSERT_TRUE(ui.wait_item("home-main-button", 30s)) << log();
  ASSERT_TRUE(ui.click_until("title-close", [&] { return ui.has("quit-confirm"); })) << log();
  ASSERT_TRUE(ui.click_until("quit-confirm", [&] { return saw_disconnect(*service, true); })) << log();
  // The window is gone; the exit waits for the service's answer.
  ASSERT_TRUE(first.running()) << log();

  auto const second_report = dir / "second-items.txt";
  auto second = Program::start((*ns)->name(), dir / "lock", QEL_GUI_PROGRAM,
                               program_env(dir, service->path(), second_report), dir / "second.out");
  ASSERT_GT(second.pid, 0);
  Driver reopened(*screen, second_report);
  auto const drawn = reopened.wait_item("home-main-button", 40s);
  ASSERT_TRUE(drawn) << "the second start drew no window\n" << log();
  EXPECT_TRUE(second.running());
  auto const px = reopened.grab("reopened-during-exit");
  EXPECT_GT(px.width, 0);
  EXPECT_GT(text_share(px, drawn), 0.0005) << "the window's main button is not drawn";
  ASSERT_TRUE(first.wait_end(20s)) << log();
  EXPECT_TRUE(WIFEXITED(*first.status) && WEXITSTATUS(*first.status) == 0) << *first.status;
  EXPECT_EQ(log().find("another start asked for the window"), std::string::npos) << log();
  ::kill(second.pid, SIGTERM);
  EXPECT_TRUE(second.wait_end(20s)) << log();
}

// Frames a second the program drew over the span, from its reports.
double frame_rate(fs::path const& report, std::chrono::milliseconds span) {
  auto const first = read_report(report).value_or(Report{}).frame;
  auto const from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(span);
  auto const last = read_report(report).value_or(Report{}).frame;
  return double(last - first) / std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// The window sleeps between its timers' instants: while it watches the plan
// after an order left for later, and while it counts down to the next try
// of a control plane that went away. Idle, it draws at most two frames a
// second (the countdown's own repaint); a window that wakes itself every
// frame draws as many as the machine allows, a few dozen even when loaded.
TEST(ProgramEndToEnd, ThePlanWatchAndTheRetryCountdownLeaveTheWindowIdle) {
  QEL_REQUIRE_NETNS();
  NEED_DISPLAY();
  auto screen = XScreen::open();
  ASSERT_TRUE(screen) << "the display has no XTest";
  auto ns = qel::test::NetNs::create();
  ASSERT_TRUE(ns) << ns.error().display();
  auto const dir = fs::temp_directory_path() / fmt::format("qel-program-idle-{}", ::getpid());
  fs::remove_all(dir);
  struct CleanUp {
    fs::path dir;
    ~CleanUp() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } clean_up{dir};
  fs::create_directories(dir / "lock");
  fs::create_directories(dir / "gui");
  auto service = service_without_runs();
  auto cp_started = (*ns)->run_inside([] { return testcp::TestControlPlane::start(); });
  ASSERT_TRUE(cp_started) << cp_started.error().display();
  auto cp = std::move(*cp_started);
  std::ofstream(dir / "gui" / "control.txt") << cp->address() << "\n";

  auto const report = dir / "items.txt";
  auto const env = program_env(dir, service->path(), report);
  auto program = Program::start((*ns)->name(), dir / "lock", QEL_GUI_PROGRAM, env, dir / "gui.out");
  ASSERT_GT(program.pid, 0);
  auto log = [&] { return read_all(dir / "gui" / "qel.log") + read_all(dir / "gui.out"); };
  Driver ui(*screen, report);

  // An order left for later: the plans page stays, the plan is watched.
  ASSERT_TRUE(ui.wait_item("plan-badge", 30s)) << log();
  ASSERT_TRUE(ui.click_until("plan-badge", [&] { return ui.has("p-1"); })) << log();
  ASSERT_TRUE(ui.click_until("p-1", [&] { return ui.has("card"); })) << log();
  ASSERT_TRUE(ui.click_until("card", [&] { return count(*cp, "POST", "/v1/pay/orders") == 1; })) << log();
  ASSERT_TRUE(ui.click_until("payment-later", [&] { return !ui.has("payment-later"); })) << log();
  ASSERT_TRUE(ui.wait_item("p-1")) << log();
  EXPECT_GT(text_share(ui.grab("idle-plan-watch"), ui.wait_item("p-1")), 0.0005) << "the plans page is not shown";
  std::this_thread::sleep_for(1s);  // the input's own frames pass
  double const watching = frame_rate(report, 3s);
  std::fprintf(stderr, "plans page during the plan watch: %.1f frames/s\n", watching);
  EXPECT_LT(watching, 5.0) << log();

  // The control plane goes away: the next load fails and the home card
  // counts down to the next try.
  ASSERT_TRUE(ui.click_until("settings-close", [&] { return !ui.has("p-1"); })) << log();
  cp.reset();
  auto const retry = ui.wait_item("home-retry", 30s);
  ASSERT_TRUE(retry) << log();
  EXPECT_GT(text_share(ui.grab("idle-retry-countdown"), retry), 0.0005) << "the retry button is not shown";
  std::this_thread::sleep_for(1s);
  double const counting = frame_rate(report, 3s);
  std::fprintf(stderr, "home screen during the retry countdown: %.1f frames/s\n", counting);
  EXPECT_LT(counting, 5.0) << log();

  ::kill(program.pid, SIGTERM);
  EXPECT_TRUE(program.wait_end(20s)) << log();
}

}  // namespace
}  // namespace qel::gui::test
