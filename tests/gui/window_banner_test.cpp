// The service banner's controls in the real window: Repair runs the
// installation while a check of the missing service runs; while an
// installation runs the banner offers nothing to click; a failed one says
// so for a while in the window's language, and a check begun before a
// successful one does not undo it. The installation gets as far as a
// stand-in elevator only where the service program sits beside the running
// one, as qel-client beside QEL: the window part runs in a copy of this
// test program placed so.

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
#include "qel-gui/screens/home.hpp"
#include "qel-gui/screens/home_colors.hpp"
#include "qel-gui/screens/settings_widgets.hpp"
#include "window_service.hpp"

namespace qel::gui::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char const* kFolderVariable = "QEL_BANNER_TEST_FOLDER";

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

// The stand-in elevator, held until now, ends with this exit code.
void release_elevator(fs::path const& folder, int code) {
  std::ofstream(folder / "release.new") << code << "\n";
  fs::rename(folder / "release.new", folder / "release");
}

// Warm pixels (the notice's amber text) in the line under the home card's
// main button; the window around it is cool blue-grey.
int notice_pixels(window::Pixels const& px) {
  auto const& r = screens::last_home_rects();
  int n = 0;
  for (int y = int(r.button_max.y); y < std::min(px.height, int(r.button_max.y) + 40); ++y)
    for (int x = 0; x < px.width; ++x) {
      auto const v = px.at(x, y);
      n += v.r > 120 && v.r > v.b + 60;
    }
  return n;
}

// The window's clock, which only the test moves.
struct WindowClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> at =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  explicit WindowClock(app::App& app) {
    app.now = [at = at] { return *at; };
  }
};

// A settings row by its label, clicked.
bool click_row(Harness& h, std::string_view label) {
  for (auto const& w : screens::widgets_drawn())
    if (w.label == label) {
      click_at(h, w.min, w.max);
      return true;
    }
  return false;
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
  WindowClock clock(h.app());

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
  EXPECT_EQ(notice_pixels(h.run(1)), 0) << "a notice before the installation ended";
  release_elevator(folder, 1);
  // The stand-in fails: the installation ends with the window's passing
  // notice; the line under Connect is for connection failures.
  ASSERT_TRUE(frames_until(h, [&] { return !c.install_task; }, 10s));
  EXPECT_FALSE(c.connection_notice) << c.connection_notice->in({});
  ASSERT_TRUE(h.app().notice);
  EXPECT_EQ(h.app().notice->words.in(h.app().text_language()), "The background service was not installed.");
  EXPECT_GT(notice_pixels(h.run(2)), 40) << "the notice is not drawn";
  h.save("banner-install-failed");
  EXPECT_EQ(runs_of(record), 1u) << "something but Repair ran the elevator";
  ASSERT_TRUE(frames_until(h, [&] { return kit::find_item("banner-button").has_value(); }, 10s));
  EXPECT_EQ(service_banner(h.app())->action, "Repair");

  // The user picks Simplified Chinese: the notice follows.
  ASSERT_TRUE(h.app().cjk_loaded()) << "fonts-noto-cjk is needed";
  h.app().settings_open = true;
  h.app().shown_settings_page = app::SettingsPage::Language;
  h.run(2);
  ASSERT_TRUE(click_row(h, "简体中文"));
  EXPECT_EQ(h.app().language, kit::Language::zh_hans);
  h.app().settings_open = false;
  h.run(2);
  ASSERT_TRUE(h.app().notice);
  EXPECT_EQ(h.app().notice->words.in(h.app().text_language()), "后台服务未能安装。");
  EXPECT_GT(notice_pixels(h.run(2)), 40);
  h.save("banner-install-failed-zh-hans");

  // 20 s after it was posted it is gone, and nothing took its place.
  *clock.at += 19s;
  h.run(2);
  EXPECT_TRUE(h.app().notice);
  *clock.at += 1s;
  EXPECT_EQ(notice_pixels(h.run(2)), 0);
  EXPECT_FALSE(h.app().notice);
  EXPECT_FALSE(c.connection_notice);
  h.save("banner-install-failed-later");
}

// In the copy: a check of a service that does not greet is under way when
// Repair installs a service that answers; the check ends after the
// installation and must not bring the banner back.
void check_older_than_the_installation(fs::path const& folder) {
  ::unsetenv("QEL_NO_ADMIN");
  auto const socket = folder / "service.sock";
  SilentService silent(socket);
  ASSERT_GE(silent.fd, 0);
  Harness h({.service_problem = 0, .prepare_state = {}},
            {.service_endpoint = socket.string(), .program_hooks = true, .elevator = folder / "elevate"});
  auto& c = h.app().connection;
  ASSERT_TRUE(frames_until(h, [&] { return c.check_task.has_value(); }, 15s));
  h.run(1);
  auto const button = kit::find_item("banner-button");
  ASSERT_TRUE(button);
  click_at(h, button->min, button->max);
  ASSERT_TRUE(c.install_task) << "Repair started no installation";
  ASSERT_TRUE(c.check_task) << "the check ended before Repair was clicked";
  ASSERT_TRUE(frames_until(h, [&] { return runs_of(folder / "elevated") == 1; }, 10s)) << "the elevator did not run";

  // What the installation brings: a service on the socket's path that
  // answers (the silent one keeps the check's connection).
  qel::test::FakeService installed(socket.string(), [](qel::test::FakeConnection& conn) {
    if (!conn.greet("0.1.84")) return;
    conn.serve([](records::Request const& r) -> std::optional<records::Message> {
      if (std::holds_alternative<records::Request::Status>(r.body))
        return records::Message{records::Message::Status{records::Status{"0.1.84", {}, false, false}}};
      return records::Message{records::Message::Done{}};
    });
  });
  release_elevator(folder, 0);
  ASSERT_TRUE(frames_until(h, [&] { return !c.install_task; }, 30s));
  EXPECT_EQ(c.service_state, app::no_service_problem);
  EXPECT_FALSE(h.app().notice);
  // The older check is still to be collected, or ends now: either way the
  // window keeps what the installation found.
  ASSERT_TRUE(frames_until(h, [&] { return !c.check_task; }, 15s));
  h.run(3);
  EXPECT_EQ(c.service_state, app::no_service_problem);
  EXPECT_FALSE(service_banner(h.app())) << service_banner(h.app())->text;
  EXPECT_FALSE(kit::find_item("banner-button"));
  EXPECT_FALSE(c.check_task) << "a check started although the service answers";
  h.save("banner-installed-after-check");
}

// In the copy: Repair from the settings screen's Background service row
// fails; the screen says so under the row, where it was pressed (the
// overlay hides the home card), and in the language chosen next.
void repair_from_settings(fs::path const& folder) {
  ::unsetenv("QEL_NO_ADMIN");
  auto const socket = folder / "service.sock";
  SilentService silent(socket);
  ASSERT_GE(silent.fd, 0);
  Harness h({.height = 1000, .service_problem = 0, .prepare_state = {}},
            {.service_endpoint = socket.string(), .program_hooks = true, .elevator = folder / "elevate"});
  auto& c = h.app().connection;
  h.app().settings_open = true;
  h.app().shown_settings_page = app::SettingsPage::Home;
  h.run(2);
  ASSERT_TRUE(click_row(h, "Background service"));
  ASSERT_TRUE(c.install_task) << "the row started no installation";
  ASSERT_TRUE(frames_until(h, [&] { return runs_of(folder / "elevated") == 1; }, 10s)) << "the elevator did not run";
  EXPECT_FALSE(kit::find_text("service-notice")) << "a notice before the installation ended";
  release_elevator(folder, 1);
  ASSERT_TRUE(frames_until(h, [&] { return !c.install_task; }, 10s));
  h.run(2);
  auto line = kit::find_text("service-notice");
  ASSERT_TRUE(line) << "the settings screen does not say how Repair went";
  EXPECT_EQ(line->text, "The background service was not installed.");
  h.save("settings-repair-failed");

  ASSERT_TRUE(h.app().cjk_loaded()) << "fonts-noto-cjk is needed";
  h.app().shown_settings_page = app::SettingsPage::Language;
  h.run(2);
  ASSERT_TRUE(click_row(h, "繁體中文"));
  h.app().shown_settings_page = app::SettingsPage::Home;
  h.run(2);
  line = kit::find_text("service-notice");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->text, "背景服務未能安裝。");
  h.save("settings-repair-failed-zh-hant");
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

// Runs one of the window parts above in a copy of this program with a
// service program beside it and a stand-in elevator that records its run
// and waits for the test to release it.
void run_in_copy(char const* test_name) {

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
      "  sleep 0.05; n=$((n + 1))\ndone\nexit $(cat '{0}/release' 2>/dev/null || echo 1)\n",
      folder.string());
  for (auto const& f : {folder / "bin" / "qel-client", folder / "elevate"})
    fs::permissions(f, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  qel::test::ProgramOptions options;
  options.env.push_back(std::string(kFolderVariable) + "=" + folder.string());
  options.env.push_back("HOME=" + folder.string());
  auto const r = qel::test::run_program({copy.string(), std::string("--gtest_filter=") + test_name}, options, 90s);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
}

TEST(WindowBanner, OnlyRepairRunsTheInstallation) {
  NEED_DISPLAY();
  if (char const* folder = std::getenv(kFolderVariable)) return clicks_in_the_window(folder);
  run_in_copy("WindowBanner.OnlyRepairRunsTheInstallation");
}

TEST(WindowBanner, ACheckOlderThanTheInstallationIsSetAside) {
  NEED_DISPLAY();
  if (char const* folder = std::getenv(kFolderVariable)) return check_older_than_the_installation(folder);
  run_in_copy("WindowBanner.ACheckOlderThanTheInstallationIsSetAside");
}

TEST(WindowBanner, RepairFromTheSettingsSaysHowItWentThere) {
  NEED_DISPLAY();
  if (char const* folder = std::getenv(kFolderVariable)) return repair_from_settings(folder);
  run_in_copy("WindowBanner.RepairFromTheSettingsSaysHowItWentThere");
}

}  // namespace
}  // namespace qel::gui::test
