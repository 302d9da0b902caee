/*
 * Runs the service version check and the elevated installation to their end, one coroutine at a
 * time, and compares their results. The version check talks to a scripted service that greets with
 * a chosen version; the installation gets a runner that returns a chosen exit code and keeps its
 * requests for inspection. The installation test depends on order: it first runs with the service
 * program absent, then creates it.
 */
#include "qel-platform/coro_warnings.hpp"
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fake_runner.hpp"
#include "link_support.hpp"
#include "qel-gui/link/errors.hpp"
#include "qel-gui/connection/service_check.hpp"

namespace qel::gui {
namespace {

namespace fs = std::filesystem;

TEST(ServiceCheck, VersionDecidesWhetherTheServiceAnswers) {
  const std::vector<std::pair<std::string, std::uint8_t>> cases = {
      {"0.1.83", static_cast<std::uint8_t>(ServiceCode::Mismatch)},
      {"0.1.84", kServiceAnswers},
      {"0.1.85", kServiceAnswers},
      {"dev", kServiceAnswers},
  };
  for (const auto& [version, want] : cases) {
    // The script holds the connection open after greeting, so the outcome comes from the version
    // and not from a dropped connection.
    testing::LinkBench bench([v = version](auto& c) {
      c.greet(v);
      c.wait_closed();
    });
    EXPECT_EQ(bench.run(check_service_version(bench.link)), want) << version;
  }
  boost::asio::io_context io;
  // Nothing listens at this path, and that must give Unavailable, distinct from the Mismatch of an
  // old version.
  ClientShared missing("/nonexistent/qel.sock", nullptr);
  EXPECT_EQ(qel::test::run_sync(io, check_service_version(missing)), static_cast<std::uint8_t>(ServiceCode::Unavailable));
}

// The process id keeps test processes running side by side apart, and the destructor removes the
// folder even when an assertion leaves the test early.
struct Folder {
  fs::path path = fs::temp_directory_path() / ("qel-gui-install-" + std::to_string(::getpid()));
  Folder() { fs::create_directories(path); }
  ~Folder() { fs::remove_all(path); }
};

TEST(ServiceCheck, ElevatedInstallOutcomes) {
  Folder dir;
  // This file is never created; its path just tells the installer which folder to search for
  // qel-client.
  const auto own = dir.path / "qel-gui";
  struct Case {
    int exit;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {0, ""},
      {kElevationDeclined, "the elevation prompt was declined"},
      {1, "installing the service failed (exit code: 1)"},
      {static_cast<int>(0xC0000005u), "installing the service failed (exit code: 0xc0000005)"},
  };
  // Missing beside us: nothing is started.
  qel::test::FakeRunner none;
  auto missing = qel::test::run_sync(run_elevated_install(none, own));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), (dir.path / "qel-client").string() + " is missing; reinstall Lumivex");
  EXPECT_TRUE(none.requests().empty());

  // The temporary stream closes at the end of this statement, so the file exists before the first
  // installation looks for it.
  std::ofstream(dir.path / "qel-client") << "#!/bin/sh\n";
  for (const auto& c : cases) {
    qel::test::FakeRunner runner([&](const qel::platform::CommandRequest&) -> Result<qel::platform::CommandOutput> {
      return qel::test::FakeRunner::exit(c.exit);
    });
    auto r = qel::test::run_sync(run_elevated_install(runner, own));
    EXPECT_EQ(r ? std::string() : r.error().display(), c.error);
    EXPECT_EQ(runner.command_lines(),
              std::vector<std::string>{"/usr/bin/pkexec " + (dir.path / "qel-client").string() + " install-service"});
  }
}

}  // namespace
}  // namespace qel::gui
