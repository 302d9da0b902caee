// A signed update from the test control plane, verified by the download and
// started by the frame as a fake installer that notes how it was started.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "control_plane/update_server.hpp"
#include "frame_support.hpp"
#include "qel-gui/account/update_download.hpp"
#include "run_sync.hpp"

namespace qel::gui::testing {
namespace {

using namespace std::chrono_literals;

// Runs the whole path with real parts: a test server publishes a shell script as the installer,
// the download leaves it in a private folder, and one frame takes it up and starts it. The script
// leaves a marker file, which shows that it ran and with which path.
TEST(FrameUpdate, AVerifiedUpdateIsStartedAndTheWindowCloses) {
  const auto root = std::filesystem::temp_directory_path() / ("qel-frame-update-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "program");
  const auto marker = root / "started.txt";
  // The script writes to a .tmp name and renames it, so the loop below, which only looks for the
  // marker's existence, cannot find it half written.
  const std::string installer = "#!/bin/sh\nprintf '%s\\n' \"$QEL_INSTALLER\" > '" + marker.string() + ".tmp'\nmv '" +
                                marker.string() + ".tmp' '" + marker.string() + "'\n";

  auto server = testcp::TestControlPlane::start();
  ASSERT_TRUE(server);
  auto publisher = core::Identity::generate();
  auto id = core::Identity::generate();
  ASSERT_TRUE(publisher && id);
  const auto published = testcp::publish_update(**server, "/files/QEL-setup-0.1.85.run", installer, *publisher);
  control::ControlOptions o;
  o.program_dir = root / "program";
  auto control = control::ControlPlane::open((*server)->address(), std::move(*id), root, o);
  ASSERT_TRUE(control);
  UpdateOptions options;
  // The download checks against the key generated above, so its public bytes are copied in here.
  options.publisher_key.emplace();
  const auto pk = publisher->public_key();
  std::copy(pk.begin(), pk.end(), options.publisher_key->begin());
  options.allow_loopback_http = true;
  Release release;
  release.version = "0.1.85";
  release.url = published.url;
  release.sha256 = published.sha256;
  auto folder = private_update_folder(root);
  ASSERT_TRUE(folder);
  auto path = qel::test::run_sync(download_update(**control, release, *folder, options));
  ASSERT_TRUE(path) << path.error();

  FrameBench b;
  b.host.use_accounts("session");
  b.host.launch_for_real = true;
  // The fake host gives this path out once and then holds nothing, so a single frame must do it
  // all.
  b.host.waiting_installer = *path;
  b.frame();
  EXPECT_TRUE(b.app.quit_confirmed);
  EXPECT_EQ(b.host.closes, 1);
  EXPECT_FALSE(b.app.connection.connection_notice);
  // The installer runs as a process of its own, so its marker is awaited for up to 5 s (500 times
  // 10 ms).
  for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(10ms);
  std::ifstream in(marker);
  std::string seen;
  std::getline(in, seen);
  EXPECT_EQ(seen, *path);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace qel::gui::testing
