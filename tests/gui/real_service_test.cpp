#include "qel-platform/coro_warnings.hpp"
// The window's link against the real service program, as root: the test
// node in one network namespace, `qel-client service` in another, joined
// by a veth pair. A link connection is started, followed to connected and
// ended by the user's disconnect; the window's logic meets the service
// stopping under it and coming back; and split tunnelling set in the
// window keeps its networks in the tunnel under the node's own route.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <GLFW/glfw3.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "node_pair.hpp"
#include "qel-core/identity.hpp"
#include "connection_bench.hpp"
#include "frame_support.hpp"
#include "harness/harness.hpp"
#include "qel-gui/kit/items.hpp"
#include "qel-gui/screens/home.hpp"
#include "qel-gui/app/handover.hpp"
#include "qel-gui/link/errors.hpp"
#include "qel-gui/screens/banners.hpp"
#include "qel-gui/screens/details.hpp"
#include "qel-gui/screens/settings_widgets.hpp"
#include "qel-gui/kit/theme.hpp"
#include "qel-gui/connection/follow.hpp"
#include "qel-gui/connection/outcome.hpp"
#include "qel-gui/connection/start.hpp"
#include "qel-gui/link/connection_tasks.hpp"
#include "qel-gui/link/requests.hpp"
#include "run_sync.hpp"

namespace qel::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The test node in one namespace, the service program in another, and
// the link that reaches the node.
struct RealService {
  std::unique_ptr<qel::test::NodePair> pair;
  fs::path dir, etc;
  std::string socket;
  std::string link;
  std::unique_ptr<qel::test::RunningProgram> service;
  std::vector<std::string> argv;

  // False (with a failure recorded) when something could not be set up.
  // With `routes`, the node pushes those in ROUTE (and a DNS after it).
  bool start(bool managed = false, std::vector<std::string> routes = {}) {
    auto started = routes.empty() ? qel::test::NodePair::start()
                                  : qel::test::NodePair::start({"--dns", "198.51.100.53"}, std::move(routes));
    EXPECT_TRUE(started) << started.error().display();
    if (!started) return false;
    pair = std::move(*started);
    const auto& client_ns = pair->client_ns();
    // The service's name-server changes stay in the namespace's own file.
    etc = "/etc/netns/" + client_ns.name();
    fs::create_directories(etc);
    std::ofstream(etc / "resolv.conf") << "nameserver 192.0.2.53\n";

    dir = fs::temp_directory_path() / fmt::format("qel-gui-service-{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    socket = (dir / "service.sock").string();
    argv = service_argv(managed);
    auto s = qel::test::RunningProgram::start(argv);
    if (!s) return false;
    service = std::move(s);
    for (int i = 0; i < 500 && !fs::exists(socket); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(fs::exists(socket)) << service->err();
    link = pair->link();
    return fs::exists(socket);
  }
  // Stops the service with sig and waits for the process to end.
  void stop(int sig) {
    service->signal(sig);
    (void)service->finish(15s);
  }
  // The same service program again, on the same socket and state; true
  // once it listens.
  bool restart() {
    service = qel::test::RunningProgram::start(argv);
    if (!service) return false;
    return service->wait_for_err("the service is listening", 20s);
  }
  // The service program on the same socket and state, started by hand or
  // as its unit starts it (no --listen, no --state-dir, systemd's
  // variables: it restores its kill switch at start).
  std::vector<std::string> service_argv(bool managed) const {
    const auto& ns = pair->client_ns().name();
    const auto state = (dir / "state").string();
    if (!managed)
      return {"/usr/sbin/ip", "netns", "exec", ns, qel::test::client_program(), "service", "--listen", socket,
              "--state-dir", state};
    return {"/usr/sbin/ip", "netns", "exec", ns, "/usr/bin/env", "INVOCATION_ID=qel-gui-test",
            "STATE_DIRECTORY=" + state, "QEL_SERVICE_ENDPOINT=" + socket, qel::test::client_program(), "service"};
  }
  bool restart_as(bool managed) {
    argv = service_argv(managed);
    return restart();
  }
  ~RealService() {
    if (service) {
      service->signal(SIGTERM);
      service->finish(15s);
    }
    if (!dir.empty()) fs::remove_all(dir);
    if (!etc.empty()) fs::remove_all(etc);
  }
};

bool resolved_runs() { return fs::exists("/run/systemd/resolve"); }

TEST(RealService, ALinkConnectionIsFollowedToConnectedAndEnded) {
  QEL_REQUIRE_TUN();
  RealService real;
  ASSERT_TRUE(real.start());

  auto identity = core::Identity::generate();
  ASSERT_TRUE(identity);
  records::Options options;
  options.keep_dns = true;  // this window leaves the name servers alone
  records::Connect connect{records::Target{records::Target::Link{real.link, identity->to_base64()}}, options, false,
                           false};

  boost::asio::io_context io;
  ClientShared shared(real.socket, nullptr);
  CardStatus card;
  StopHandle stop;
  stop.release->store(true);
  bool seen_connected = false;
  std::optional<Result<void>> result;
  boost::asio::co_spawn(
      io,
      [](TaskContext ctx, records::Connect c, std::optional<Result<void>>& out) -> boost::asio::awaitable<void> {
        auto running = connection_supervisor(std::move(ctx), std::move(c));
        out = co_await std::move(running);
      }(TaskContext{shared, card, stop, nullptr}, connect, result),
      boost::asio::detached);
  auto limit = std::chrono::steady_clock::now() + 40s;
  while (!result && std::chrono::steady_clock::now() < limit) {
    io.run_one_for(50ms);
    if (!seen_connected && std::holds_alternative<records::phase::Connected>(card.status.current().phase)) {
      seen_connected = true;
      stop.token.cancel();
    }
  }
  ASSERT_TRUE(result.has_value()) << "no end within the bound\n" << real.service->err();
  EXPECT_TRUE(seen_connected) << real.service->err();
  EXPECT_TRUE(*result) << result->error().display() << "\n" << real.service->err();
  EXPECT_TRUE(std::holds_alternative<records::phase::Idle>(card.status.current().phase));
}

bool connected(const std::optional<ActiveConnection>& c) {
  return c && std::holds_alternative<records::phase::Connected>(c->card.status.current().phase);
}

// One window starts a connection from its settings; a second window opens,
// adopts the run the service has, and its user disconnects: both end cleanly.
TEST(RealService, AWindowStartsAConnectionAndASecondOneAdoptsAndEndsIt) {
  QEL_REQUIRE_TUN();
  if (resolved_runs()) GTEST_SKIP() << "systemd-resolved runs: the service would change the host's name servers";
  RealService real;
  ASSERT_TRUE(real.start());

  testing::FakeHost first(real.socket, core::system_clock());
  first.link_value = " " + real.link + " ";
  start_connection(first.fields, first);
  ASSERT_TRUE(first.fields.connection) << first.fields.connection_notice.value_or(Worded{}).in({});

  auto run_both = [&](testing::FakeHost* second, const std::function<bool()>& done) {
    auto limit = std::chrono::steady_clock::now() + 40s;
    while (!done() && std::chrono::steady_clock::now() < limit) {
      first.io.run_one_for(10ms);
      if (second) second->io.run_one_for(10ms);
    }
    return done();
  };
  ASSERT_TRUE(run_both(nullptr, [&] { return connected(first.fields.connection) || first.fields.connection->task.is_finished(); }))
      << real.service->err();
  ASSERT_TRUE(connected(first.fields.connection)) << real.service->err();

  testing::FakeHost second(real.socket, core::system_clock());
  std::optional<Result<records::Status>> status;
  boost::asio::co_spawn(
      second.io,
      [](ClientShared link, std::optional<Result<records::Status>>& out) -> boost::asio::awaitable<void> {
        auto connecting = link.connect_service();
        auto client = co_await std::move(connecting);
        if (!client) {
          out = std::unexpected(std::move(client.error()));
          co_return;
        }
        auto asking = request_status(*client);
        out = co_await std::move(asking);
      }(second.link, status),
      boost::asio::detached);
  ASSERT_TRUE(run_both(&second, [&] { return status.has_value(); }));
  ASSERT_TRUE(*status) << (*status).error().display();
  ASSERT_EQ((*status)->runs.size(), 1u);
  follow_running_connection(second.fields, second, (*status)->runs);
  ASSERT_TRUE(second.fields.connection);
  EXPECT_TRUE(second.fields.connection->connected_at);
  EXPECT_FALSE(second.fields.hold_notice);

  second.fields.connection->stop.token.cancel();
  ASSERT_TRUE(run_both(&second, [&] {
    return first.fields.connection->task.is_finished() && second.fields.connection->task.is_finished();
  })) << real.service->err();
  poll_connection_task(first.fields, first);
  poll_connection_task(second.fields, second);
  EXPECT_FALSE(first.fields.connection);
  EXPECT_FALSE(second.fields.connection);
  EXPECT_FALSE(first.fields.connection_notice) << first.fields.connection_notice->in({});
  EXPECT_FALSE(second.fields.connection_notice) << second.fields.connection_notice->in({});
  EXPECT_FALSE(first.fields.hold_notice);
  EXPECT_EQ(first.fields.service_state, 255);
}

}  // namespace
}  // namespace qel::gui

namespace qel::gui {
namespace {

// The window's per-frame logic on a clock of its own against the real
// service, which keeps real time: the window's waits (the service checks
// 5 s apart, the 60 s reconnection window) pass when the test moves the
// clock, the socket's traffic in real time.
struct WindowOnService {
  explicit WindowOnService(const std::string& socket)
      : host(socket, clock), app(testing::FrameBench::start_values(host)) {}

  // What the socket brought for a moment, then one frame of the logic.
  void frame() {
    if (host.io.run_for(20ms) == 0) std::this_thread::sleep_for(5ms);
    host.io.restart();
    (void)app::run_frame_logic(app, host);
    host.io.poll();
    host.io.restart();
  }
  // Frames until done(), with step() before each; false after the bound.
  bool frames_until(const std::function<bool()>& done, const std::function<void()>& step = [] {},
                    std::chrono::seconds bound = 60s) {
    const auto limit = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      step();
      frame();
    }
    return true;
  }
  // The window's time moves on only between service checks, so that the
  // time-outs of a check under way never fire early.
  void tick(core::Clock::Duration step = 1s) {
    if (!app.connection.check_task) clock.advance(step);
  }

  core::ManualClock clock;
  testing::FakeFrameHost host;
  testing::ImGuiScope imgui;
  app::App app;
};

std::vector<observe::CapturedEvent> gui_logged(std::string_view message) {
  std::vector<observe::CapturedEvent> out;
  for (auto& e : testing::link_log().events())
    if (e.target == kGuiTarget && e.message == message) out.push_back(e);
  return out;
}

// The window's and the link's log lines so far, one a line, for a failure's message.
std::string logged_lines() {
  std::string out;
  for (auto& e : testing::link_log().events()) {
    out += e.target + ": " + e.message;
    for (const auto& [k, v] : e.fields) out += " " + k + "=" + v;
    out += "\n";
  }
  return out;
}

// A connection whose task has not yet reached the service.
bool idle(const std::optional<ActiveConnection>& c) {
  return c && std::holds_alternative<records::phase::Idle>(c->card.status.current().phase);
}

// Connected, and a frame of the window has seen it so.
bool seen_up(const std::optional<ActiveConnection>& c) { return connected(c) && c->connected_at; }

bool service_banner(const app::App& a) {
  for (const auto& b : screens::build_banners(a))
    if (b.kind == screens::BannerKind::service) return true;
  return false;
}

// The service stops under a working connection, as an update or a restart
// of its unit stops it (SIGTERM) or as a crash does (SIGKILL). The window
// connects again at once, and that attempt waits a while for the service.
// Back 2 s later, it is met; back 8 or 20 s later, the attempt has found it
// missing (the banner says so), and the window connects again by itself
// within a service check of its return, with no click. Back only after
// 70 s, the 60 s of the reconnection are over: the window gives up with its
// line and stays disconnected.
TEST(RealService, TheWindowConnectsAgainWhenTheStoppedServiceComesBack) {
  QEL_REQUIRE_TUN();
  if (resolved_runs()) GTEST_SKIP() << "systemd-resolved runs: the service would change the host's name servers";
  struct Case {
    const char* name;
    int signal;
  };
  const std::string given_up = "the earlier connection was not made again by itself";
  for (const auto c : {Case{"SIGTERM", SIGTERM}, Case{"SIGKILL", SIGKILL}}) {
    SCOPED_TRACE(c.name);
    RealService real;
    ASSERT_TRUE(real.start());
    WindowOnService w(real.socket);
    auto& f = w.app.connection;
    w.host.link_value = real.link;
    app::start_next_connection(w.app, w.host);
    ASSERT_TRUE(f.connection) << f.connection_notice.value_or(Worded{}).in({});
    ASSERT_TRUE(w.frames_until([&] { return seen_up(f.connection) || !f.connection; })) << real.service->err();
    ASSERT_TRUE(seen_up(f.connection)) << f.connection_notice.value_or(Worded{}).in({}) << "\n" << real.service->err();

    for (const auto down : {2s, 8s, 20s, 70s}) {
      SCOPED_TRACE(fmt::format("back after {} s", down.count()));
      testing::link_log().clear();
      bool banner_seen = false, missing_seen = false;
      const auto watch_banner = [&] {
        banner_seen = banner_seen || service_banner(w.app);
        missing_seen = missing_seen || f.service_state == static_cast<std::uint8_t>(ServiceCode::Unavailable);
      };
      real.stop(c.signal);
      // The window's clock stands still here: the socket's end decides.
      ASSERT_TRUE(w.frames_until([&] { return !gui_logged("connecting again, as before").empty(); }, watch_banner,
                                 30s));
      auto ended = gui_logged("the connection ended");
      ASSERT_EQ(ended.size(), 1u);
      EXPECT_EQ(ended[0].field("error"), "the service stopped");
      EXPECT_TRUE(f.connection) << "no attempt right after the loss";
      EXPECT_FALSE(banner_seen) << "the loss raised the banner";
      EXPECT_EQ(f.service_state, 255);

      const auto stopped_at = w.clock.now();
      ASSERT_TRUE(w.frames_until([&] { return w.clock.now() - stopped_at >= down; }, [&] {
        watch_banner();
        w.tick();
      }));
      if (down > 2s) {
        // The attempt found the service missing and said so; the window
        // still means to connect again.
        EXPECT_TRUE(banner_seen);
        EXPECT_TRUE(missing_seen);
        EXPECT_FALSE(f.connection);
      }
      EXPECT_EQ(gui_logged(given_up).size(), down > 60s ? 1u : 0u);
      if (down > 2s) {
        EXPECT_EQ(f.reconnect_since.has_value(), down < 60s) << "armed while the service is away";
      }
      ASSERT_TRUE(real.restart()) << (real.service ? real.service->err() : "");
      const auto back_at = w.clock.now();
      if (down > 60s) {
        // Too late: the service check finds it, and nothing more happens.
        ASSERT_TRUE(w.frames_until([&] { return f.service_state == 255 && !f.check_task; }, [&] { w.tick(); }));
        for (int i = 0; i < 20; ++i) {
          w.tick();
          w.frame();
        }
        EXPECT_FALSE(f.connection) << "connected again after the 60 s";
        EXPECT_EQ(gui_logged("connecting again, as before").size(), 1u);
        EXPECT_EQ(gui_logged(given_up).size(), 1u);
        EXPECT_FALSE(service_banner(w.app));
        // Connected again by hand.
        app::start_next_connection(w.app, w.host);
        ASSERT_TRUE(w.frames_until([&] { return seen_up(f.connection) || !f.connection; })) << real.service->err();
        EXPECT_TRUE(seen_up(f.connection)) << f.connection_notice.value_or(Worded{}).in({}) << "\n" << real.service->err();
      } else {
        // The window's time moves on until an attempt has the service, then
        // the socket's traffic decides. No click on the way. Small steps: the
        // greeting takes real time, which is window time here too.
        ASSERT_TRUE(w.frames_until([&] { return f.connection && !idle(f.connection); }, [&] {
          watch_banner();
          w.tick(100ms);
        }));
        EXPECT_LE(w.clock.now() - back_at, 6s) << "not within a service check of the return\n" << logged_lines();
        ASSERT_TRUE(w.frames_until([&] { return seen_up(f.connection) || !f.connection; }, watch_banner))
            << real.service->err();
        EXPECT_TRUE(seen_up(f.connection)) << f.connection_notice.value_or(Worded{}).in({}) << "\n" << real.service->err();
        EXPECT_EQ(gui_logged("connecting again, as before").size(), down > 2s ? 2u : 1u)
            << "one attempt now and one when the service is back, not one per frame";
        if (down == 2s) {
          EXPECT_FALSE(banner_seen) << "a banner while the service restarted";
          EXPECT_FALSE(missing_seen);
        } else {
          EXPECT_EQ(gui_logged("the service answers again").size(), 1u);
        }
        EXPECT_TRUE(gui_logged(given_up).empty());
      }
      EXPECT_EQ(f.service_state, 255);
      EXPECT_FALSE(f.reconnect_since);
      EXPECT_FALSE(f.connection_notice);
      EXPECT_FALSE(service_banner(w.app));
    }
    f.connection->stop.token.cancel();
    ASSERT_TRUE(w.frames_until([&] { return !f.connection; }));
    EXPECT_FALSE(f.connection_notice) << f.connection_notice->in({});
  }
}

}  // namespace
}  // namespace qel::gui

namespace qel::gui {
namespace {

// The connection panel's status line, as the window draws it.
std::string status_line(const app::App& a) { return phase_text(screens::connection_view(a), {}); }

bool table_in_place(const qel::test::NodePair& pair) {
  return pair.client_ns().exec("nft", {"list", "table", "inet", "qel_kill_switch"}).has_value();
}

// The kill switch holds a working connection's network when the service is
// stopped under it (SIGTERM, as a restart of its unit stops it); the
// window's clock runs 100 s before it comes back, once as its unit starts
// it (it restores its kill switch) and once by hand (it does not). The
// card tells a user whose network is blocked so at every step.
TEST(RealService, TheCardSaysTheKillSwitchHoldsWhileTheServiceIsAwayAndAfter) {
  QEL_REQUIRE_TUN();
  if (resolved_runs()) GTEST_SKIP() << "systemd-resolved runs: the service would change the host's name servers";
  const std::string held = "Network cut off (kill switch): ";
  const auto stopped_text = connection_error_message(service_stopped(), {});
  for (const bool unit : {true, false}) {
    SCOPED_TRACE(unit ? "back as its unit starts it" : "back by hand");
    RealService real;
    ASSERT_TRUE(real.start());
    WindowOnService w(real.socket);
    auto& f = w.app.connection;
    w.host.link_value = real.link;
    w.host.link_settings.kill_switch = true;
    app::start_next_connection(w.app, w.host);
    ASSERT_TRUE(w.frames_until([&] { return seen_up(f.connection) || !f.connection; })) << real.service->err();
    ASSERT_TRUE(seen_up(f.connection)) << f.connection_notice.value_or(Worded{}).in({}) << "\n" << real.service->err();
    // The run puts the table in place as it brings the tunnel up.
    EXPECT_TRUE(w.frames_until([&] { return table_in_place(*real.pair); }, [] {}, 10s)) << real.service->err();

    testing::link_log().clear();
    real.stop(SIGTERM);
    // The network is held, and the window tries again at once under the
    // hold.
    ASSERT_TRUE(w.frames_until([&] { return f.hold_notice.has_value() || f.parked_hold.has_value(); }, [] {}, 30s));
    EXPECT_EQ(gui_logged("connecting again, as before; the kill switch holds until the tunnel is up").size(), 1u);

    // 100 s away. That attempt gives up after 5 s and the hold comes back;
    // the hold request gives up after 15 s; the card keeps the hold all
    // along but for the attempt, and the table blocks the host all along.
    const auto stopped_at = w.clock.now();
    std::vector<std::string> other_lines;
    ASSERT_TRUE(w.frames_until([&] { return w.clock.now() - stopped_at >= 100s && !f.check_task; },
                               [&] {
                                 w.tick();
                                 if (f.parked_hold) return;
                                 if (auto line = status_line(w.app); line != held + stopped_text)
                                   other_lines.push_back(std::move(line));
                               }));
    EXPECT_TRUE(other_lines.empty()) << other_lines.front();
    EXPECT_TRUE(gui_logged("the new tunnel did not come up; the kill switch keeps holding").size() == 1u);
    EXPECT_FALSE(f.connection);
    EXPECT_EQ(f.stray_hold, Worded::of([](TextLanguage l) { return connection_error_message(service_stopped(), l); }));
    EXPECT_EQ(f.service_state, static_cast<std::uint8_t>(ServiceCode::Unavailable));
    EXPECT_TRUE(service_banner(w.app));
    EXPECT_TRUE(table_in_place(*real.pair));

    ASSERT_TRUE(real.restart_as(unit)) << (real.service ? real.service->err() : "");
    const auto back_at = w.clock.now();
    if (unit) {
      // The restored hold is followed, then the connection is made again
      // under it within one service check.
      ASSERT_TRUE(w.frames_until([&] { return f.parked_hold.has_value() || seen_up(f.connection); },
                                 [&] {
                                   w.tick();
                                   if (f.connection && f.hold_notice) {
                                     EXPECT_EQ(status_line(w.app), held + "the connection was interrupted");
                                   }
                                 }));
      EXPECT_LE(w.clock.now() - back_at, 6s);
      // Once right after the loss, once now.
      EXPECT_EQ(gui_logged("connecting again, as before; the kill switch holds until the tunnel is up").size(), 2u);
      ASSERT_TRUE(w.frames_until([&] { return seen_up(f.connection) && !f.parked_hold; }, [&] { w.tick(); }))
          << real.service->err();
      EXPECT_EQ(status_line(w.app), "Protected");
      EXPECT_TRUE(table_in_place(*real.pair));
    } else {
      // Engaged with no run: the card shows the hold and the way out.
      const auto no_run = held + held_without_run_text({});
      ASSERT_TRUE(w.frames_until([&] { return f.service_state == 255 && status_line(w.app) == no_run; },
                                 [&] { w.tick(); }))
          << status_line(w.app);
      EXPECT_FALSE(f.connection) << "the earlier connection is more than 60 s old";
      EXPECT_TRUE(table_in_place(*real.pair));
      // What Disconnect on the card does: the kill switch lets go.
      release_stray_hold(f, w.host);
      ASSERT_TRUE(w.frames_until([&] { return !table_in_place(*real.pair); }, [] {}, 20s)) << real.service->err();
      for (int i = 0; i < 20; ++i) w.frame();
      EXPECT_EQ(status_line(w.app), "Not connected");
      EXPECT_FALSE(f.stray_hold);
    }
    // Notices that held while the service was away are gone.
    EXPECT_FALSE(f.connection_notice) << f.connection_notice->in({});
    EXPECT_FALSE(service_banner(w.app));
    if (f.connection) {
      f.connection->stop.token.cancel();
      ASSERT_TRUE(w.frames_until([&] { return !f.connection; }));
    }
  }
}

// The service restarts under a working connection in the real window, as
// an update or its unit restarts it (SIGTERM). Back at once, the window
// connects again by itself and no frame shows the service banner; away
// for longer, the banner says what the window's attempt found until the
// service answers again, and then the window connects again by itself.
TEST(RealService, AServiceRestartUnderTheWindowShowsNoBanner) {
  QEL_REQUIRE_TUN();
  NEED_DISPLAY();
  if (resolved_runs()) GTEST_SKIP() << "systemd-resolved runs: the service would change the host's name servers";
  RealService real;
  ASSERT_TRUE(real.start());
  test::Harness h({}, {.service_endpoint = real.socket});
  auto& f = h.app().connection;
  h.run(2);
  // The user pastes the link and presses Connect.
  h.key(GLFW_KEY_TAB);
  h.run(3);
  h.text(real.link);
  h.run(2);
  ASSERT_EQ(h.app().link, real.link);
  const auto& r = screens::last_home_rects();
  h.click((r.button_min.x + r.button_max.x) / 2, (r.button_min.y + r.button_max.y) / 2);
  h.mouse_to(-100, -100);
  ASSERT_TRUE(f.connection);
  ASSERT_TRUE(test::frames_until(h, [&] { return seen_up(f.connection) || !f.connection; }, 40s))
      << real.service->err();
  ASSERT_TRUE(seen_up(f.connection)) << f.connection_notice.value_or(Worded{}).in({}) << "\n" << real.service->err();
  h.save("service-restart-connected");

  bool banner_drawn = false;
  const auto frame_shows = [&] { banner_drawn = banner_drawn || kit::find_item("banner-button").has_value(); };
  for (const bool at_once : {true, false}) {
    SCOPED_TRACE(at_once ? "back at once" : "back after 12 s");
    testing::link_log().clear();
    banner_drawn = false;
    real.service->signal(SIGTERM);
    ASSERT_TRUE(test::frames_until(h, [&] {
      frame_shows();
      return !gui_logged("connecting again, as before").empty();
    }, 30s));
    EXPECT_FALSE(banner_drawn) << "the loss raised the banner";
    (void)real.service->finish(15s);
    if (at_once) {
      ASSERT_TRUE(real.restart()) << (real.service ? real.service->err() : "");
      ASSERT_TRUE(test::frames_until(h, [&] {
        frame_shows();
        return seen_up(f.connection) || !f.connection;
      }, 40s));
      EXPECT_TRUE(seen_up(f.connection)) << f.connection_notice.value_or(Worded{}).in({}) << "\n" << real.service->err();
      EXPECT_FALSE(banner_drawn) << "a banner while the service restarted";
      h.save("service-restart-connected-again");
      continue;
    }
    // The attempt waits a while, then finds the service missing.
    const auto until = std::chrono::steady_clock::now() + 12s;
    ASSERT_TRUE(test::frames_until(h, [&] { return std::chrono::steady_clock::now() >= until; }, 20s));
    EXPECT_FALSE(f.connection);
    ASSERT_TRUE(kit::find_item("banner-button"));
    const auto banners = screens::build_banners(h.app());
    ASSERT_FALSE(banners.empty());
    EXPECT_EQ(banners[0].text, "The background service of Lumivex is not installed or not running; connecting needs it.");
    h.save("service-restart-missing");
    ASSERT_TRUE(real.restart()) << (real.service ? real.service->err() : "");
    ASSERT_TRUE(test::frames_until(h, [&] { return !kit::find_item("banner-button"); }, 20s));
    EXPECT_EQ(f.service_state, 255);
    // Within the minute: connected again by itself, with no click.
    ASSERT_TRUE(test::frames_until(h, [&] { return seen_up(f.connection); }, 40s))
        << f.connection_notice.value_or(Worded{}).in({}) << "\n" << real.service->err();
    EXPECT_EQ(gui_logged("connecting again, as before").size(), 2u);
    h.run(3);
    h.save("service-restart-answers-again");
  }
}

// The middle of a control the last frame drew, a kit item by id or a
// settings widget by label, pressed and released; a frame for it to act.
// False when no such control was drawn.
bool press(test::Harness& h, std::string_view name) {
  h.run(1);
  std::optional<std::pair<float, float>> at;
  if (const auto item = kit::find_item(name)) at = {{(item->min.x + item->max.x) / 2, (item->min.y + item->max.y) / 2}};
  for (const auto& w : screens::widgets_drawn())
    if (!at && (w.label == name || w.id == name)) at = {{(w.min.x + w.max.x) / 2, (w.min.y + w.max.y) / 2}};
  if (!at) return false;
  h.click(at->first, at->second);
  h.mouse_to(2, 670);
  h.run(1);
  return true;
}

// A user sends only one network through the tunnel ("Only listed
// networks" in the settings) and connects to a node that carries
// everything: its ROUTE pushes 0.0.0.0/0 in place of the plan. The listed
// network stays on the service's tunnel device and is reached through it.
TEST(RealService, OnlyListedNetworksStayInTheTunnelUnderANodesFullTunnelRoute) {
  QEL_REQUIRE_TUN();
  NEED_DISPLAY();
  RealService real;
  ASSERT_TRUE(real.start(false, {"0.0.0.0/0"}));
  const auto& client = real.pair->client_ns();
  test::Harness h({}, {.service_endpoint = real.socket});
  auto& a = h.app();
  auto& f = a.connection;
  h.mouse_to(2, 670);
  h.run(2);

  ASSERT_TRUE(press(h, "menu-button"));
  ASSERT_TRUE(press(h, "menu-item-2"));
  ASSERT_TRUE(a.settings_open);
  ASSERT_TRUE(press(h, "Split tunneling"));
  ASSERT_TRUE(press(h, "Only listed networks"));
  ASSERT_TRUE(press(h, "Networks, one per line (CIDR), e.g. 1.1.1.0/24"));
  h.text("198.51.100.0/25");
  h.run(2);
  h.save("real-service-only-listed-settings");
  EXPECT_EQ(a.settings.split, shell::SplitMode::Include);
  EXPECT_EQ(a.settings.split_networks_text, "198.51.100.0/25");
  ASSERT_TRUE(press(h, "settings-close"));
  ASSERT_FALSE(a.settings_open);

  // The link pasted, Connect pressed.
  h.key(GLFW_KEY_TAB);
  h.run(3);
  h.text(real.link);
  h.run(2);
  ASSERT_EQ(a.link, real.link);
  ASSERT_TRUE(press(h, "home-main-button"));
  ASSERT_TRUE(f.connection);
  ASSERT_TRUE(test::frames_until(h, [&] { return seen_up(f.connection) || !f.connection; }, 40s))
      << real.service->err();
  ASSERT_TRUE(seen_up(f.connection)) << f.connection_notice.value_or(Worded{}).in({}) << "\n" << real.service->err();
  // The node's DNS comes after its ROUTE: the route plan is applied.
  ASSERT_TRUE(real.service->wait_for_err("the server names its resolver", 20s)) << real.service->err();

  const auto routes = client.ip({"route", "show", "dev", "QEL"});
  ASSERT_TRUE(routes) << routes.error().display();
  EXPECT_NE(routes->find("198.51.100.0/25"), std::string::npos) << *routes << real.service->err();
  EXPECT_EQ(routes->find("default"), std::string::npos) << *routes;
  const auto via = client.ip({"route", "get", qel::test::NodePair::kNodeInner});
  ASSERT_TRUE(via) << via.error().display();
  EXPECT_NE(via->find("dev QEL"), std::string::npos) << *via;
  const auto ping = client.exec("ping", {"-c", "3", "-i", "0.2", "-W", "2", "-w", "10", qel::test::NodePair::kNodeInner});
  EXPECT_TRUE(ping) << (ping ? "" : ping.error().display()) << real.service->err();
  EXPECT_EQ(real.service->err().find("ignoring pushed route outside allowed_ips"), std::string::npos)
      << real.service->err();

  // The card says so: the server row's dot in the connected colour.
  const auto px = h.run(3);
  h.save("real-service-only-listed-connected");
  const auto row = kit::find_item("server-row");
  ASSERT_TRUE(row);
  const auto dot = px.at(int(row->min.x + 5), int((row->min.y + row->max.y) / 2));
  const auto green = kit::palette()[7];
  EXPECT_EQ(dot, (window::Pixels::Rgba{green.r, green.g, green.b, 255}));

  f.connection->stop.token.cancel();
  ASSERT_TRUE(test::frames_until(h, [&] { return !f.connection; }, 20s)) << real.service->err();
}

}  // namespace
}  // namespace qel::gui
