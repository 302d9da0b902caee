// The service banner's controls in the real window: Repair runs the
// installation while a check of the missing service runs; while an
// installation runs the banner offers nothing to click. The installation
// gets as far as a stand-in elevator only where the service program sits
// beside the running one, as qel-client beside QEL: the window part runs
// in a copy of this test program placed so.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "file_text.hpp"
#include "harness/harness.hpp"
#include "program_runner.hpp"
#include "qel-gui/connection/texts.hpp"
#include "qel-gui/kit/items.hpp"
#include "qel-gui/screens/banners.hpp"

namespace qel::gui::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char const* kFolderVariable = "QEL_BANNER_TEST_FOLDER";
constexpr char const* kTestName = "WindowBanner.OnlyRepairRunsTheInstallation";

// A socket that takes connections and never greets: each check of the
// service then lasts its whole time limit.
struct SilentService {
  int fd = -1;
  explicit SilentService(fs::path const& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~SilentService() {
    if (fd >= 0) ::close(fd);
  }
};

std::size_t runs_of(fs::path const& record) {
  auto const text = qel::test::file_text(record);
  return std::size_t(std::count(text.begin(), text.end(), '\n'));
}

void click_at(Harness& h, ImVec2 min, ImVec2 max) {
  h.click((min.x + max.x) / 2, (min.y + max.y) / 2);
  h.mouse_to(-100, -100);
  h.run(2);
}

std::optional<screens::Banner> service_banner(app::App const& app) {
  for (auto const& b : screens::build_banners(app))
    if (b.kind == screens::BannerKind::service) return b;
  return std::nullopt;
}

// In the copy, beside its service program.
void clicks_in_the_window(fs::path const& folder) {
  ::unsetenv("QEL_NO_ADMIN");
  auto const socket = folder / "service.sock";
  SilentService silent(socket);
  ASSERT_GE(silent.fd, 0);
  auto const record = folder / "elevated";
  Harness h({.service_problem = 0, .prepare_state = {}},
            {.service_endpoint = socket.string(), .program_hooks = true, .elevator = folder / "elevate"});
  auto& c = h.app().connection;

  // A check runs: Repair is offered, never a cross.
  ASSERT_TRUE(frames_until(h, [&] { return c.check_task.has_value(); }, 15s));
  h.run(1);
  auto banner = service_banner(h.app());
  ASSERT_TRUE(banner);
  EXPECT_EQ(banner->end, screens::BannerEnd::action);
  EXPECT_EQ(banner->action, "Repair");
  h.save("banner-service-check");
  auto const button = kit::find_item("banner-button");
  ASSERT_TRUE(button);
  // The banner's text is no control.
  click_at(h, {button->min.x - 300, button->min.y}, {button->min.x - 100, button->max.y});
  EXPECT_FALSE(c.install_task);
  ASSERT_TRUE(c.check_task) << "the check ended before Repair was clicked";
  click_at(h, button->min, button->max);
  ASSERT_TRUE(c.install_task) << "Repair started no installation";
  ASSERT_TRUE(frames_until(h, [&] { return runs_of(record) == 1; }, 10s)) << "the elevator did not run";
  EXPECT_EQ(qel::test::file_text(record), (folder / "bin" / "qel-client").string() + " install-service\n");

  // The installation runs: nothing on the banner starts another.
  h.run(2);
  banner = service_banner(h.app());
  ASSERT_TRUE(banner);
  EXPECT_EQ(banner->end, screens::BannerEnd::busy);
  EXPECT_FALSE(banner->action);
  EXPECT_FALSE(kit::find_item("banner-button")) << "a control is drawn while the installation runs";
  h.save("banner-service-installing");
  for (int i = 0; i < 3; ++i) {
    click_at(h, button->min, button->max);
    click_at(h, {button->min.x - 300, button->min.y}, {button->min.x - 100, button->max.y});
  }
  std::ofstream(folder / "release");
  // The stand-in fails: the installation ends with the window's notice.
  ASSERT_TRUE(frames_until(h, [&] { return !c.install_task && c.connection_notice; }, 10s));
  EXPECT_EQ(c.connection_notice, "The background service was not installed.");
  EXPECT_EQ(runs_of(record), 1u) << "something but Repair ran the elevator";
  ASSERT_TRUE(frames_until(h, [&] { return kit::find_item("banner-button").has_value(); }, 10s));
  EXPECT_EQ(service_banner(h.app())->action, "Repair");
}

// The banner says each service problem in the words the home card uses for
// the same failure, in every language.
TEST(WindowBanner, ServiceProblemsInTheCardsWords) {
  NEED_DISPLAY();
  for (std::uint8_t lang = 0; lang < 3; ++lang) {
    for (std::uint8_t code = 0; code <= std::uint8_t(records::ServiceCode::Denied); ++code) {
      Harness h({.language = kit::Language(lang), .service_problem = code, .prepare_state = {}});
      h.run(2);
      auto const banners = screens::build_banners(h.app());
      ASSERT_FALSE(banners.empty()) << int(code);
      auto const card = connection_error_message(records::service_error(records::ServiceCode(code), "x"), {lang, true});
      EXPECT_EQ(banners[0].text, card) << "language " << int(lang) << ", code " << int(code);
    }
  }
}

TEST(WindowBanner, OnlyRepairRunsTheInstallation) {
  NEED_DISPLAY();
  if (char const* folder = std::getenv(kFolderVariable)) {
    clicks_in_the_window(folder);
    return;
  }
  auto const folder = fs::temp_directory_path() / fmt::format("qel-banner-{}", ::getpid());
  fs::remove_all(folder);
  fs::create_directories(folder / "bin");
  struct CleanUp {
    fs::path folder;
    ~CleanUp() {
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
  } clean_up{folder};
  auto const copy = folder / "bin" / "qel-tests-gui";
  std::error_code ec;
  fs::create_hard_link(fs::read_symlink("/proc/self/exe"), copy, ec);
  if (ec) fs::copy_file(fs::read_symlink("/proc/self/exe"), copy);
  std::ofstream(folder / "bin" / "qel-client") << "#!/bin/sh\nexit 1\n";
  // Records how it was run, then holds the installation until told.
  std::ofstream(folder / "elevate") << fmt::format(
      "#!/bin/sh\necho \"$@\" >> '{0}/elevated'\nn=0\nwhile [ ! -e '{0}/release' ] && [ $n -lt 400 ]; do\n"
      "  sleep 0.05; n=$((n + 1))\ndone\nexit 1\n",
      folder.string());
  for (auto const& f : {folder / "bin" / "qel-client", folder / "elevate"})
    fs::permissions(f, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  qel::test::ProgramOptions options;
  options.env.push_back(std::string(kFolderVariable) + "=" + folder.string());
  options.env.push_back("HOME=" + folder.string());
  auto const r = qel::test::run_program({copy.string(), std::string("--gtest_filter=") + kTestName}, options, 90s);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
}

}  // namespace
}  // namespace qel::gui::test
