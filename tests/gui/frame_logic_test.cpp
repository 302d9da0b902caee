// The frame's own duties: the update start, the other-VPN check, the
// diagnostics job, the traffic rate, the repaint and the screens' requests.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "frame_support.hpp"

namespace qel::gui::testing {
namespace {

using namespace std::chrono_literals;


TEST(FrameLogic, AWaitingInstallerIsStartedAndTheWindowCloses) {
  FrameBench b;
  b.host.use_accounts("session");
  // A space, both kinds of quote and a $ name: a shell would change such a path, so finding it
  // equal below shows that it was passed on as it stands.
  const std::filesystem::path installer = "/tmp/QEL update/it's \"new\" $HOME.run";
  b.host.waiting_installer = installer;
  link_log().clear();
  b.frame();
  EXPECT_EQ(b.host.installers, std::vector<std::filesystem::path>{installer}) << "the path unchanged";
  EXPECT_TRUE(b.app.quit_confirmed);
  EXPECT_EQ(b.host.closes, 1);
  auto lines = logged("updating");
  // Guards lines[0], and also shows that the start is logged once.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("installer"), installer.string());
  // The test does not withdraw the installer itself, so a second frame has to leave it alone
  // without help.
  b.frame();
  EXPECT_EQ(b.host.installers.size(), 1u) << "once per installer";
}

TEST(FrameLogic, AFailedInstallerStartLeavesTheWindowOpenWithTheError) {
  FrameBench b;
  b.host.use_accounts("session");
  b.host.waiting_installer = "/tmp/x.run";
  // Makes the start fail. The window must then stay, because closing it would take the only place
  // where the error can be read.
  b.host.installer_error = "Permission denied (os error 13)";
  b.frame();
  EXPECT_FALSE(b.app.quit_confirmed);
  EXPECT_EQ(b.host.closes, 0);
  ASSERT_TRUE(b.app.connection.connection_notice);
  EXPECT_EQ(b.app.connection.connection_notice->in({}), "The update could not be started: Permission denied (os error 13)");
  EXPECT_EQ(b.app.connection.connection_notice->in({2, true}), "無法啟動更新程式: Permission denied (os error 13)");
  EXPECT_EQ(app::update_start_failed_text({2, true}, "e"), "無法啟動更新程式: e");
  // The number alone does not pick the language: {2, false} still gives English, and {2, true}
  // gives Chinese.
  EXPECT_EQ(app::update_start_failed_text({2, false}, "e"), "The update could not be started: e");
}

TEST(FrameLogic, TheInstallerStartsByArgvWithItsPathInTheEnvironment) {
  // The process id keeps test runs at the same time out of each other's folder. Leftovers under
  // the same id are removed before it is made.
  const auto folder = std::filesystem::temp_directory_path() / ("qel-frame-installer-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder / "with space");
  const auto program = folder / "with space" / "it's \"the\" installer.sh";
  const auto out = folder / "out.txt";
  {
    std::ofstream f(program);
    // The script writes its path, the variable and its argument count to a temporary name and then
    // renames it. The wait below looks for the final name, so it cannot read a half-written file.
    f << "#!/bin/sh\nprintf '%s\\n%s\\n%s\\n' \"$0\" \"$QEL_INSTALLER\" \"$#\" > '" << out.string() << ".tmp'\nmv '"
      << out.string() << ".tmp' '" << out.string() << "'\n";
  }
  // No execute permission is given, yet the launch must succeed, so launch_installer() has to cope
  // with a file that was merely downloaded or copied.
  std::filesystem::permissions(program, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_TRUE(app::launch_installer(program));
  // The launch does not wait for the program to finish, so its output is awaited for at most 500 x
  // 10 ms = 5 s.
  for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(10ms);
  std::ifstream in(out);
  std::string arg0, env, argc;
  std::getline(in, arg0);
  std::getline(in, env);
  std::getline(in, argc);
  EXPECT_EQ(arg0, program.string());
  EXPECT_EQ(env, program.string());
  // $# leaves out the program's own name, so 0 means that the path came as $0 and in the variable,
  // but not as an argument.
  EXPECT_EQ(argc, "0");
  auto missing = app::launch_installer(folder / "missing");
  ASSERT_FALSE(missing);
  // Error 2 is "no such file or directory". It has to come back from the launch itself and not get
  // lost in a started process.
  EXPECT_NE(missing.error().display().find("os error 2"), std::string::npos) << missing.error().display();
  std::filesystem::remove_all(folder);

  // The other platform's command names the variable, never the path.
  EXPECT_EQ(app::installer_powershell_args(),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command",
                                      "Start-Process -FilePath $env:QEL_INSTALLER"}));
}

TEST(FrameLogic, TheOtherVpnCheckRunsEvery20SecondsWhileIdleAndLogsOnlyChanges) {
  FrameBench b;
  // One result for each check, in order: nothing, WireGuard twice, nothing. That gives one
  // appearance, one repeat and one disappearance.
  b.host.vpn_results = {{}, {"WireGuard"}, {"WireGuard"}, {}};
  link_log().clear();
  b.frame();  // t0: started
  EXPECT_EQ(b.host.vpn_checks, 1);
  b.advance(19s);
  b.frame();  // collected (no change); not due yet
  EXPECT_EQ(b.host.vpn_checks, 1);
  EXPECT_TRUE(logged("another VPN is up on this computer").empty());
  // With the first check at 0 s, the rounds start checks at 20, 40 and 60 s and collect them at
  // 39, 59 and 79 s, which makes four in all.
  for (int t = 0; t < 3; ++t) {
    b.advance(1s);
    b.frame();  // due: started
    b.advance(19s);
    b.frame();  // collected
  }
  EXPECT_EQ(b.host.vpn_checks, 4);
  auto up = logged("another VPN is up on this computer");
  ASSERT_EQ(up.size(), 1u) << "the second finding of the same list is silent";
  EXPECT_EQ(up[0].field("vpns"), "WireGuard");
  // The last check came back empty, and this change is logged once as well.
  EXPECT_EQ(logged("no other VPN is up any more").size(), 1u);
  EXPECT_TRUE(b.app.other_vpns.empty());

  // A check started before a connection is still collected; none starts during it.
  b.host.vpn_results = {{"OpenVPN"}};
  b.advance(1s);
  b.frame();
  EXPECT_EQ(b.host.vpn_checks, 5);
  b.app.connection.connection = stood_up(b.host, "", quic_up());
  b.advance(30s);
  b.frame();
  EXPECT_EQ(b.app.other_vpns, std::vector<std::string>{"OpenVPN"});
  // Now 60 s have passed since the fifth check began, three times the interval, and still no sixth
  // one starts beside the connection.
  b.advance(30s);
  b.frame();
  EXPECT_EQ(b.host.vpn_checks, 5);
}

// Wraps a finished result as a job, so a test can choose how the diagnostics end. The parameter is
// taken by value because the coroutine runs later and must own what it returns.
boost::asio::awaitable<Result<std::filesystem::path>> written(Result<std::filesystem::path> r) { co_return r; }

TEST(FrameLogic, TheDiagnosticsJobIsCollectedAndShown) {
  FrameBench b;
  link_log().clear();
  b.app.connection.connection = stood_up(b.host, "", quic_up());
  b.app.diagnostics_task = core::spawn(b.host.io, written(std::filesystem::path("/home/u/Desktop/QEL-diagnostics.zip")));
  // Called straight after the job was spawned, before the io context has had a turn, so the job is
  // certainly pending. The wake-up is then 300 instead of the 500 that a connection alone gives.
  EXPECT_EQ(app::run_frame_logic(b.app, b.host), app::Repaint(300)) << "while it runs";
  b.frame();
  EXPECT_FALSE(b.app.diagnostics_task);
  ASSERT_TRUE(b.app.diagnostics_result);
  // Two layers are opened here: the optional that says a job has ended, and the result that holds
  // its path.
  EXPECT_EQ(**b.app.diagnostics_result, "/home/u/Desktop/QEL-diagnostics.zip");
  EXPECT_EQ(b.host.shown_files, std::vector<std::filesystem::path>{"/home/u/Desktop/QEL-diagnostics.zip"});

  b.app.diagnostics_task = core::spawn(b.host.io, written(fail("/tmp/x.zip: disk full")));
  b.frame();
  b.frame();
  ASSERT_TRUE(b.app.diagnostics_result);
  EXPECT_EQ(b.app.diagnostics_result->error(), "/tmp/x.zip: disk full");
  // Still the one file from the first job, as a failed job has nothing to show.
  EXPECT_EQ(b.host.shown_files.size(), 1u);
  EXPECT_EQ(logged("the diagnostics package could not be written").size(), 1u);
}

TEST(FrameLogic, TrafficIsSampledAtMostOncePerSecondAndKeeps60) {
  FrameBench b;
  b.app.connection.connection = stood_up(b.host, "", quic_up());
  auto& traffic = b.host.link.watches()->traffic;
  traffic.send(TrafficCounters{1000, 2000});
  // Set by hand because no service message arrives in this test; counters that are not known are
  // not taken as a reference.
  b.host.link.watches()->traffic_known = true;
  b.frame();  // the reference
  EXPECT_TRUE(b.app.connection.rate_samples.empty());
  traffic.send(TrafficCounters{1500, 3000});
  b.advance(999ms);
  b.frame();
  EXPECT_TRUE(b.app.connection.rate_samples.empty()) << "less than 1 s";
  // Makes 2 s since the reference. The frame at 999 ms took no sample and did not move the
  // reference either, so the rate covers the whole time.
  b.advance(1001ms);
  b.frame();
  ASSERT_EQ(b.app.connection.rate_samples.size(), 1u);
  // The counters are given as sent, received, but a sample is received, sent: (3000 - 2000) / 2 =
  // 500 and (1500 - 1000) / 2 = 250.
  EXPECT_FLOAT_EQ(b.app.connection.rate_samples[0].first, 500.0f) << "received per second over 2 s";
  EXPECT_FLOAT_EQ(b.app.connection.rate_samples[0].second, 250.0f);
  traffic.send(TrafficCounters{10, 20});  // a new run counts from zero
  b.advance(1s);
  b.frame();
  // Counters lower than the last ones give a rate of 0. They are unsigned, so a plain 10 - 1500
  // would wrap round to a huge number.
  EXPECT_EQ(b.app.connection.rate_samples.back(), std::make_pair(0.0f, 0.0f));
  // These 59 samples follow the first one and the zero one, 61 together, so the oldest with 500
  // and 250 drops out. Each step receives 100 more in 1 s.
  for (int i = 0; i < 59; ++i) {
    traffic.send(TrafficCounters{10, 20 + std::uint64_t(i + 1) * 100});
    b.advance(1s);
    b.frame();
  }
  ASSERT_EQ(b.app.connection.rate_samples.size(), 60u) << "61 samples taken";
  EXPECT_EQ(b.app.connection.rate_samples.front(), std::make_pair(0.0f, 0.0f)) << "the first one is gone";
  EXPECT_FLOAT_EQ(b.app.connection.rate_samples.back().first, 100.0f);
}

// Takes sent before received, the same order as TrafficCounters.
records::Message traffic_message(std::uint64_t tx, std::uint64_t rx) {
  records::Message::Traffic t;
  t.tx = tx;
  t.rx = rx;
  return records::Message{t};
}

// The service's counters are its process's totals: a window that opened, or
// came back to a restarted service, knows none until the first traffic
// message, and that one is where the connection's figures start.
TEST(FrameLogic, TheFirstCountersHeardAreTheConnectionsBaseline) {
  FrameBench b;
  auto& watches = *b.host.link.watches();
  RunRegistry runs;
  watches.traffic.send(TrafficCounters{400000, 900000});  // kept from an earlier service process
  // Marks the counters above as stale. The values alone could not show that, as they look like any
  // others.
  watches.traffic_known = false;
  b.app.connection.connection = stood_up(b.host, "", quic_up());
  reset_traffic_history(b.app.connection, b.host.link);
  EXPECT_FALSE(b.app.connection.traffic_baseline) << "stale counters are no baseline";
  b.frame();
  b.advance(1s);
  b.frame();
  EXPECT_TRUE(b.app.connection.rate_samples.empty());
  EXPECT_FALSE(b.app.connection.traffic_baseline);

  // Goes through the same function that handles messages, which also marks the counters as known,
  // so the flag is not set by hand here.
  apply_message(watches, runs, traffic_message(60000, 199700));  // 259.7 KB since the service started
  b.frame();
  ASSERT_TRUE(b.app.connection.traffic_baseline);
  EXPECT_EQ(b.app.connection.traffic_baseline->rx, 199700u);
  EXPECT_TRUE(b.app.connection.rate_samples.empty()) << "the first counters are only the reference";
  apply_message(watches, runs, traffic_message(61000, 201700));
  b.advance(1s);
  b.frame();
  ASSERT_EQ(b.app.connection.rate_samples.size(), 1u);
  // 201700 - 199700 = 2000 in 1 s. Counting from 0 instead of the baseline would have shown 199700
  // as the first rate.
  EXPECT_FLOAT_EQ(b.app.connection.rate_samples[0].first, 2000.0f) << "no spike of the service's total";
  EXPECT_FLOAT_EQ(b.app.connection.rate_samples[0].second, 1000.0f);

  // A new connection on a link that knows the counters starts from them at once.
  reset_traffic_history(b.app.connection, b.host.link);
  // The counters are known by now, so the reset takes the latest ones as its baseline and need not
  // wait for a message.
  ASSERT_TRUE(b.app.connection.traffic_baseline);
  EXPECT_EQ(b.app.connection.traffic_baseline->tx, 61000u);
  EXPECT_TRUE(b.app.connection.rate_samples.empty());
}

// The link forgets that it knows the counters when its connection ends.
TEST(FrameLogic, TheLinkForgetsTheCountersWhenTheServiceGoesAway) {
  FrameBench b([](qel::test::FakeConnection& c) {
    if (!c.greet()) return;
    // Sent right after the greeting, so the link knows the counters before the test makes its own
    // request.
    c.send(traffic_message(5000, 7000));
    c.read_request();  // the test's status request; the connection then closes
  });
  auto& watches = *b.host.link.watches();
  auto client = qel::test::run_sync(b.host.io, b.host.link.connect_service());
  ASSERT_TRUE(client) << client.error().display();
  ASSERT_TRUE(b.host.run_until([&] { return watches.traffic_known.load(); }));
  EXPECT_EQ(watches.traffic.get().rx, 7000u);
  (void)qel::test::run_sync(b.host.io, (*client)->request(records::Request{records::Request::Status{}}));
  // The request above lets the service's script run to its end, which closes the connection. The
  // client's token is awaited first, because the flag is judged only once that end was noticed.
  ASSERT_TRUE(b.host.run_until([&] { return (*client)->token().is_cancelled(); }));
  EXPECT_FALSE(watches.traffic_known.load());
  EXPECT_EQ(watches.traffic.get().rx, 7000u) << "the last value stays for the screens";
}

TEST(FrameLogic, RepaintConnectedSinceAndTheScreensRequests) {
  FrameBench b;
  b.app.low_graphics = true;
  // Idle with low graphics gives the longest wake-up here. Each of the other states below brings
  // it down to 500, low graphics or not.
  EXPECT_EQ(b.frame(), app::Repaint(3000));
  // Armed to connect again once the service is back: the short wake-up.
  b.app.connection.service_state = 0;
  b.app.connection.reconnect_since = b.host.manual_clock.now();
  EXPECT_EQ(b.frame(), app::Repaint(500));
  b.app.connection.reconnect_since.reset();
  b.app.connection.service_state = 255;
  b.app.low_graphics = false;
  EXPECT_EQ(b.frame(), app::Repaint(500));

  b.host.use_accounts("session");
  // One frame has to serve the whole request: load the plans, open the settings and turn them to
  // the Plans page.
  b.host.open_plans_request = true;
  b.app.connection.connection = stood_up(b.host, "", records::phase::Connecting{});
  b.app.low_graphics = true;
  EXPECT_EQ(b.frame(), app::Repaint(500)) << "a connection keeps the short wake-up";
  EXPECT_EQ(b.host.plans_loads, 1);
  EXPECT_TRUE(b.app.settings_open);
  EXPECT_EQ(b.app.shown_settings_page, app::SettingsPage::Plans);
  // One entry although this is the fourth frame, because accounts came into use only just before
  // it.
  EXPECT_EQ(b.host.polls, std::vector<bool>{true});
  // A connection that is still connecting does not start the clock; that takes the phase set next.
  EXPECT_FALSE(b.app.connected_since);
  b.app.connection.connection->card.set_phase(quic_up(), std::nullopt);
  b.advance(2s);
  b.frame();
  const auto since = b.app.connected_since;
  ASSERT_TRUE(since);
  b.advance(2s);
  b.frame();
  // Two seconds and a frame later the instant is the same, so it marks the start of the connection
  // and is not renewed by each frame.
  EXPECT_EQ(b.app.connected_since, since);
  // The card still shows the tunnel as up, so it is the cancelled token that has to clear the
  // instant.
  b.app.connection.connection->stop.token.cancel();
  b.frame();
  EXPECT_FALSE(b.app.connected_since) << "ending counts as not connected";
}

}  // namespace
}  // namespace qel::gui::testing
