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

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "control_plane/test_control_plane.hpp"
#include "harness/harness.hpp"
#include "netns.hpp"
#include "node_pair.hpp"
#include "program_driver.hpp"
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
  for (bool const with_run : {false, true}) {
    SCOPED_TRACE(with_run ? "a followed hold" : "a hold with no run");
    auto stage = program_stage("qel-program-quit");
    ASSERT_TRUE(stage.why_not.empty()) << stage.why_not;
    auto const& ns = stage.ns;
    auto const& screen = stage.screen;
    auto const& dir = stage.folder->dir;
    auto const socket = dir / "service.sock";
    std::vector<std::string> const service_argv{"/usr/sbin/ip", "netns", "exec", ns->name(),
                                                qel::test::client_program(), "service", "--listen", socket.string(),
                                                "--state-dir", (dir / "service").string()};
    auto service = qel::test::RunningProgram::start(service_argv);
    ASSERT_TRUE(service && service->wait_for_err("the service is listening", 20s));
    auto const table_in_place = [&] {
      return ns->exec("nft", {"list", "table", "inet", "qel_kill_switch"}).has_value();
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
    auto program = Program::start(ns->name(), dir / "lock", QEL_GUI_PROGRAM,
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
  auto stage = program_stage("qel-program-reopen");
  ASSERT_TRUE(stage.why_not.empty()) << stage.why_not;
  auto const& ns = stage.ns;
  auto const& screen = stage.screen;
  auto const& dir = stage.folder->dir;
  auto service = service_with_run(false);
  auto log = [&] { return read_all(dir / "gui" / "qel.log") + read_all(dir / "first.out") + read_all(dir / "second.out"); };

  auto const first_report = dir / "first-items.txt";
  auto first = Program::start(ns->name(), dir / "lock", QEL_GUI_PROGRAM,
                              program_env(dir, service->path(), first_report), dir / "first.out");
  ASSERT_GT(first.pid, 0);
  Driver ui(*screen, first_report);
  ASSERT_TRUE(ui.wait_item("home-main-button", 30s)) << log();
  ASSERT_TRUE(ui.click_until("title-close", [&] { return ui.has("quit-confirm"); })) << log();
  ASSERT_TRUE(ui.click_until("quit-confirm", [&] { return saw_disconnect(*service, true); })) << log();
  // The window is gone; the exit waits for the service's answer.
  ASSERT_TRUE(first.running()) << log();

  auto const second_report = dir / "second-items.txt";
  auto second = Program::start(ns->name(), dir / "lock", QEL_GUI_PROGRAM,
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

// The program in a namespace of its own against the test control plane
// there, its state in a folder of its own (removed after), low graphics,
// driven through the items it reports.
struct ProgramOnControlPlane {
  ProgramStage stage;
  fs::path dir;
  std::unique_ptr<qel::test::FakeService> service;
  std::unique_ptr<testcp::TestControlPlane> cp;
  fs::path report;
  std::optional<Program> program;
  std::optional<Driver> ui;

  // Empty when the program runs, else what failed.
  std::string start(std::string_view name) {
    stage = program_stage(fmt::format("qel-program-{}", name));
    if (!stage.why_not.empty()) return stage.why_not;
    dir = stage.folder->dir;
    service = service_without_runs();
    auto started = stage.ns->run_inside([] { return testcp::TestControlPlane::start(); });
    if (!started) return started.error().display();
    cp = std::move(*started);
    std::ofstream(dir / "gui" / "control.txt") << cp->address() << "\n";
    report = dir / "items.txt";
    program.emplace(Program::start(stage.ns->name(), dir / "lock", QEL_GUI_PROGRAM,
                                   program_env(dir, service->path(), report), dir / "gui.out"));
    if (program->pid <= 0) return "the program did not start";
    ui.emplace(*stage.screen, report);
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
