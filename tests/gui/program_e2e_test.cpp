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

#include "control_plane/test_control_plane.hpp"
#include "harness/harness.hpp"
#include "netns.hpp"
#include "node_pair.hpp"
#include "program_driver.hpp"
#include "qel-core/base64.hpp"
#include "qel-gui/kit/theme.hpp"
#include "window_service.hpp"
#include "x_input.hpp"

namespace qel::gui::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace program;

std::unique_ptr<qel::test::RunningProgram> start_service(qel::test::NodePair const& pair, fs::path const& program,
                                                         fs::path const& socket, fs::path const& state) {
  auto s = qel::test::RunningProgram::start({"/usr/sbin/ip", "netns", "exec", pair.client_ns().name(),
                                             program.string(), "service", "--listen", socket.string(), "--state-dir",
                                             state.string()});
  if (s) wait_for([&] { return fs::exists(socket); }, 10s);
  return s;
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

// The window sleeps between its timers' instants: while it watches the plan
// after an order left for later, and while it counts down to the next try
// of a control plane that went away. Idle, it draws at most two frames a
// second (the countdown's own repaint); a window that wakes itself every
// frame draws as many as the machine allows, a few dozen even when loaded.
TEST(ProgramEndToEnd, ThePlanWatchAndTheRetryCountdownLeaveTheWindowIdle) {
  QEL_REQUIRE_NETNS();
  NEED_DISPLAY();
  auto stage = program_stage("qel-program-idle");
  ASSERT_TRUE(stage.why_not.empty()) << stage.why_not;
  auto const& dir = stage.folder->dir;
  auto service = service_without_runs();
  auto cp_started = stage.ns->run_inside([] { return testcp::TestControlPlane::start(); });
  ASSERT_TRUE(cp_started) << cp_started.error().display();
  auto cp = std::move(*cp_started);
  std::ofstream(dir / "gui" / "control.txt") << cp->address() << "\n";

  auto const report = dir / "items.txt";
  auto const env = program_env(dir, service->path(), report);
  auto program = Program::start(stage.ns->name(), dir / "lock", QEL_GUI_PROGRAM, env, dir / "gui.out");
  ASSERT_GT(program.pid, 0);
  auto log = [&] { return read_all(dir / "gui" / "qel.log") + read_all(dir / "gui.out"); };
  Driver ui(*stage.screen, report);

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
