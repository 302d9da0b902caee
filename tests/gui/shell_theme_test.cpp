// The desktop's light or dark preference (the portal over a private bus,
// GTK's settings, the watcher) and the graphics adapter report.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "qel-gui/app/graphics_mode.hpp"
#include "qel-gui/app/window/runner.hpp"
#include "qel-gui/platform/color_scheme.hpp"
#include "refusing_spawner.hpp"

// Checks how the desktop's light or dark preference is found and followed, and how the graphics
// adapter sets the low-graphics mode. The preference is tested in layers: the text of GTK's
// settings, the order of sources, the watcher over a source the test controls, and the portal over
// D-Bus. For the last, PrivateBus starts a daemon and StandInPortal answers on it from its own
// thread, so the bus must be up before the portal and outlive it. The graphics tests use plain
// tables and a marker file in a TempDir.
extern char** environ;

namespace qel::gui {
namespace {

using platform::ColorScheme;
namespace fs = std::filesystem;

struct TempDir {
  // The process id keeps parallel test runs apart, and the clock keeps apart the folders made
  // within one run.
  fs::path path = fs::temp_directory_path() /
                  ("qel-theme-" + std::to_string(getpid()) + "-" +
                   std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

TEST(DesktopColorScheme, GtkSettingsText) {
  // Dark comes from the prefer-dark key being 1 or true, or from a theme name ending in "-dark" in
  // any case. Another theme name, or the key set to 0, means light. With neither key the answer is
  // none, which is not the same as light.
  struct Case {
    char const* ini;
    ColorScheme want;
  } const cases[] = {
      {"[Settings]\ngtk-application-prefer-dark-theme=1\n", ColorScheme::dark},
      {"[Settings]\ngtk-application-prefer-dark-theme = true\ngtk-theme-name=Adwaita\n", ColorScheme::dark},
      {"[Settings]\ngtk-theme-name=Adwaita-dark\n", ColorScheme::dark},
      {"[Settings]\r\ngtk-theme-name = Yaru-Dark\r\n", ColorScheme::dark},
      {"[Settings]\ngtk-theme-name=Adwaita\n", ColorScheme::light},
      {"[Settings]\ngtk-application-prefer-dark-theme=0\n", ColorScheme::light},
      {"[Settings]\ngtk-font-name=Cantarell 11\n", ColorScheme::none},
      {"", ColorScheme::none},
      // Only the [Settings] group counts, and comments are not settings.
      {"[Other]\ngtk-application-prefer-dark-theme=1\n", ColorScheme::none},
      {"[Settings]\n# gtk-application-prefer-dark-theme=1\n", ColorScheme::none},
  };
  for (auto const& c : cases) EXPECT_EQ(platform::gtk_settings_scheme(c.ini), c.want) << c.ini;
}

TEST(DesktopColorScheme, GtkFourBeforeThreeAndPortalFirst) {
  TempDir home;
  auto put = [&](char const* dir, char const* text) {
    fs::create_directories(home.path / dir);
    std::ofstream(home.path / dir / "settings.ini") << text;
  };
  EXPECT_EQ(platform::gtk_color_scheme(home.path)->read(), ColorScheme::none);
  put("gtk-3.0", "[Settings]\ngtk-application-prefer-dark-theme=1\n");
  EXPECT_EQ(platform::gtk_color_scheme(home.path)->read(), ColorScheme::dark);
  // The gtk-3.0 file still says dark, so light can come just from gtk-4.0 being looked at first.
  put("gtk-4.0", "[Settings]\ngtk-theme-name=Adwaita\n");
  EXPECT_EQ(platform::gtk_color_scheme(home.path)->read(), ColorScheme::light);

  // A source that answers wins; one without an answer hands over.
  struct Fixed final : platform::ColorSchemeSource {
    explicit Fixed(ColorScheme s) : s(s) {}
    ColorScheme read() override { return s; }
    ColorScheme s;
  };
  // GTK's files say light at this point, so dark proves that the first source won and light,
  // below, that the second was asked.
  EXPECT_EQ(platform::first_answer(std::make_unique<Fixed>(ColorScheme::dark), platform::gtk_color_scheme(home.path))
                ->read(),
            ColorScheme::dark);
  EXPECT_EQ(platform::first_answer(std::make_unique<Fixed>(ColorScheme::none), platform::gtk_color_scheme(home.path))
                ->read(),
            ColorScheme::light);
}

// A stand-in whose answer the test sets; counts the reads.
struct StandIn final : platform::ColorSchemeSource {
  // The watcher gets a copy of this object. The shared pointers make the copy use the same answer
  // and counter as the original, so the test can still change and read them.
  std::shared_ptr<std::atomic<ColorScheme>> answer = std::make_shared<std::atomic<ColorScheme>>(ColorScheme::none);
  std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);
  ColorScheme read() override {
    ++*reads;
    return answer->load();
  }
};

TEST(DesktopColorScheme, WatcherKeepsTheLastAnswerAndTellsChanges) {
  StandIn source;
  auto answer = source.answer;
  int changes = 0;
  // start() is not called, so the reads happen just in poll() and the result does not depend on
  // timing.
  platform::ColorSchemeWatcher w(std::make_unique<StandIn>(source), std::chrono::hours(1), [&] { ++changes; });
  EXPECT_EQ(w.current(), ColorScheme::none);
  EXPECT_FALSE(w.poll()) << "no answer stays no answer";
  answer->store(ColorScheme::light);
  EXPECT_TRUE(w.poll());
  EXPECT_EQ(w.current(), ColorScheme::light);
  EXPECT_FALSE(w.poll()) << "the same answer is no change";
  answer->store(ColorScheme::dark);
  EXPECT_TRUE(w.poll());
  EXPECT_EQ(w.current(), ColorScheme::dark);
  // None to light and light to dark make two; the polls that found the same answer did not call
  // back.
  EXPECT_EQ(changes, 2);
}

TEST(DesktopColorScheme, WatcherThreadReadsAtOnceAndStopsWithoutWaitingOutItsInterval) {
  StandIn source;
  source.answer->store(ColorScheme::light);
  auto reads = source.reads;
  // Taken before the watcher exists, so the limit below covers its start, its first read and its
  // end.
  auto const started = std::chrono::steady_clock::now();
  {
    platform::ColorSchemeWatcher w(std::make_unique<StandIn>(source), std::chrono::hours(1));
    w.start();
    ASSERT_TRUE(w.wait_first(std::chrono::seconds(10)));
    EXPECT_EQ(w.current(), ColorScheme::light);
  }
  // The hour-long wait between reads ends when the watcher goes.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // One read at the start and none when the watcher is stopped during its wait.
  EXPECT_EQ(reads->load(), 1);
}

// A system that refuses the thread: the start says so and the watcher
// holds no answer (the dark look), asks nothing, and goes without a hang.
TEST(DesktopColorScheme, AWatcherWithoutAThreadGivesTheSystemsErrorAndNoAnswer) {
  StandIn source;
  // The source would say light if it were asked, so none below shows that no read took place.
  source.answer->store(ColorScheme::light);
  auto reads = source.reads;
  qel::test::RefusingSpawner refuse(0);
  {
    platform::ColorSchemeWatcher w(std::make_unique<StandIn>(source), std::chrono::hours(1));
    auto started = w.start(refuse.spawner());
    ASSERT_FALSE(started);
    // Error 11 is EAGAIN on Linux, which the system gives when it cannot create a thread.
    EXPECT_EQ(started.error().display(), "Resource temporarily unavailable (os error 11)");
    EXPECT_EQ(w.current(), ColorScheme::none);
  }
  EXPECT_EQ(reads->load(), 0);
}

// A private session bus (dbus-daemon of its own) and a stand-in portal on it.
class PrivateBus {
 public:
  explicit PrivateBus(fs::path const& dir) {
    auto const conf = dir / "bus.conf";
    std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:path="
                        << (dir / "bus").string()
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow user=\"*\"/><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow receive_sender=\"*\"/><allow own=\"*\"/>"
                           "</policy></busconfig>\n";
    // The daemon writes its address into this pipe. If the pipe or the daemon fails, the address
    // stays empty and the tests skip themselves.
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The write end becomes descriptor 3 in the child, the number that --print-address=3 names.
    posix_spawn_file_actions_adddup2(&fa, out[1], 3);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string const conf_arg = "--config-file=" + conf.string();
    // With --nofork the daemon stays the process that was spawned, so pid_ is the right one to
    // signal and wait for.
    char const* argv[] = {"dbus-daemon", conf_arg.c_str(), "--nofork", "--nopidfile", "--print-address=3", nullptr};
    // After a failed spawn the value of pid_ cannot be relied on, so it is set back to -1, which
    // the read loop and the destructor test for.
    if (posix_spawnp(&pid_, "dbus-daemon", &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // As long as this process held the write end open, read() would never report the end of the
    // pipe if the daemon died without printing.
    close(out[1]);
    // The daemon prints its address once it listens.
    char buf[512];
    ssize_t n = 0;
    // The address may arrive in pieces, so they are joined until the newline. The daemon keeps
    // running and its pipe stays open, so waiting for the end of input would hang.
    while (pid_ > 0 && (n = read(out[0], buf, sizeof buf)) > 0) {
      address_.append(buf, std::size_t(n));
      if (address_.find('\n') != std::string::npos) break;
    }
    close(out[0]);
    while (!address_.empty() && (address_.back() == '\n' || address_.back() == ' ')) address_.pop_back();
  }
  ~PrivateBus() {
    // The test matters: kill() with -1 would signal every process the user may signal. waitpid
    // then collects the daemon so that no zombie stays.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string const& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

class StandInPortal {
 public:
  // The first kind answers both methods. The second refuses ReadOne and answers just Read, so a
  // reader has to fall back. The third takes a call and never replies.
  enum class Kind { current, before_read_one, silent };
  StandInPortal(std::string const& address, Kind kind) : kind_(kind) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    // A bus client says hello to the daemon and gets its own name, without which it could not ask
    // for the portal's name.
    sd_bus_set_bus_client(bus_, 1);
    if (sd_bus_start(bus_) < 0) return;
    sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                             vtable, this);
    // Asked for after the object is in place, so whoever finds the name also finds the interface
    // behind it.
    if (sd_bus_request_name(bus_, "org.freedesktop.portal.Desktop", 0) < 0) return;
    ready_ = true;
    // From here on the connection is used by this thread alone, until the destructor has joined
    // it.
    thread_ = std::thread([this] {
      while (!stop_) {
        // Each call handles at most one step and returns more than 0 while there may be more, so
        // the queue is emptied before waiting.
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        // The limit is in microseconds, so the loop looks at stop_ again after 20 ms at the
        // latest.
        sd_bus_wait(bus_, 20'000);
      }
    });
  }
  ~StandInPortal() {
    stop_ = true;
    // The thread must have ended before the bus is closed, because it still uses the connection.
    if (thread_.joinable()) thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  bool ready() const { return ready_; }
  // Set by the test's thread and read by the bus thread, hence atomic.
  std::atomic<std::uint32_t> value{0};

 private:
  // Serves both methods; nested is true for Read, whose reply has one more wrapping. The negative
  // results and the filled-in error go back to the caller as D-Bus errors.
  static int answer(sd_bus_message* m, void* self_ptr, sd_bus_error* error, bool nested) {
    auto* self = static_cast<StandInPortal*>(self_ptr);
    char const *ns = nullptr, *key = nullptr;
    if (sd_bus_message_read(m, "ss", &ns, &key) < 0) return -EINVAL;
    // A result of 1 marks the call as handled, so sd-bus sends no error on its own and the caller
    // is left waiting.
    if (self->kind_ == Kind::silent) return 1;  // never replies
    if (!nested && self->kind_ == Kind::before_read_one)
      return sd_bus_error_set(error, SD_BUS_ERROR_UNKNOWN_METHOD, "no ReadOne here");
    if (std::string_view(ns) != "org.freedesktop.appearance" || std::string_view(key) != "color-scheme")
      return sd_bus_error_set(error, "org.freedesktop.portal.Error.NotFound", "no such setting");
    std::uint32_t const v = self->value.load();
    // Read returns a variant inside a variant, ReadOne a single one. For the value 1 that is v(v(u
    // 1)) against v(u 1), and the reader must unwrap both.
    return nested ? sd_bus_reply_method_return(m, "v", "v", "u", v) : sd_bus_reply_method_return(m, "v", "u", v);
  }
  static int read_one(sd_bus_message* m, void* self, sd_bus_error* error) { return answer(m, self, error, false); }
  static int read_old(sd_bus_message* m, void* self, sd_bus_error* error) { return answer(m, self, error, true); }
  // sd-bus keeps a pointer to this table rather than a copy, so it has to outlive the connection.
  static inline sd_bus_vtable const vtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("ReadOne", "ss", "v", read_one, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Read", "ss", "v", read_old, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END,
  };

  Kind kind_;
  sd_bus* bus_ = nullptr;
  bool ready_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(DesktopColorScheme, PortalOverASessionBus) {
  TempDir dir;
  PrivateBus bus(dir.path);
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started";
  // Nobody owns the portal's name yet: no answer, and no error.
  auto source = platform::portal_color_scheme(bus.address());
  EXPECT_EQ(source->read(), ColorScheme::none);
  for (auto kind : {StandInPortal::Kind::current, StandInPortal::Kind::before_read_one}) {
    // Made anew for each kind. The old portal is gone at the end of the loop body, which frees the
    // name for the next.
    StandInPortal portal(bus.address(), kind);
    ASSERT_TRUE(portal.ready());
    // 1 is dark and 2 is light. 0 means no preference, and an unknown number such as 7 is treated
    // the same way.
    struct Case {
      std::uint32_t value;
      ColorScheme want;
    } const cases[] = {{1, ColorScheme::dark}, {2, ColorScheme::light}, {0, ColorScheme::none}, {7, ColorScheme::none}};
    // One source across answers: the bus stays open and each read is fresh.
    auto reader = platform::portal_color_scheme(bus.address());
    for (auto const& c : cases) {
      portal.value = c.value;
      EXPECT_EQ(reader->read(), c.want) << "value " << c.value << (kind == StandInPortal::Kind::current ? "" : " (Read)");
    }
  }
}

TEST(DesktopColorScheme, PortalThatDoesNotAnswerCostsOnlyTheTimeout) {
  TempDir dir;
  PrivateBus bus(dir.path);
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started";
  auto reader = platform::portal_color_scheme(bus.address(), std::chrono::milliseconds(200));
  {
    // The inner block ends this portal and frees the name, which the second one below needs in
    // order to become ready.
    StandInPortal silent(bus.address(), StandInPortal::Kind::silent);
    ASSERT_TRUE(silent.ready());
    auto const started = std::chrono::steady_clock::now();
    EXPECT_EQ(reader->read(), ColorScheme::none);
    // The library's own default would wait 25 s per call.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }
  // The same reader gets the answer of a portal that came up since.
  StandInPortal portal(bus.address(), StandInPortal::Kind::current);
  ASSERT_TRUE(portal.ready());
  portal.value = 2;
  EXPECT_EQ(reader->read(), ColorScheme::light);
}

TEST(GraphicsMode, AdapterReportKeepsTheSoftwareMarker) {
  using window::AdapterInfo;
  using window::DeviceKind;
  // marker_before is both the file on disk and the value handed to the function, as a start would
  // have seen it. marker_after is for the next start, so it can differ from this start's
  // low_graphics.
  struct Case {
    char const* name;
    std::optional<AdapterInfo> adapter;
    bool marker_before;
    bool marker_after;
    bool low_graphics;
    char const* device_type;
  } const cases[] = {
      // The default renderer on Mesa's software rasteriser: the marker is
      // written for the next start, and the mode is low.
      {"llvmpipe", AdapterInfo{"llvmpipe (LLVM 15.0.6, 256 bits)", DeviceKind::cpu, "OpenGL"}, false, true, true, "Cpu"},
      {"cpu kind, any name", AdapterInfo{"Some Renderer", DeviceKind::cpu, "OpenGL"}, false, true, true, "Cpu"},
      // A real GPU removes a marker left by an earlier start; this start
      // still began on the software path, so its mode stays low.
      {"discrete, marker", AdapterInfo{"AMD Radeon RX 6600", DeviceKind::discrete, "OpenGL"}, true, false, true,
       "DiscreteGpu"},
      {"discrete", AdapterInfo{"AMD Radeon RX 6600", DeviceKind::discrete, "OpenGL"}, false, false, false,
       "DiscreteGpu"},
      {"integrated", AdapterInfo{"Mesa Intel(R) UHD Graphics", DeviceKind::integrated, "OpenGL"}, false, false, false,
       "IntegratedGpu"},
      // A run that asked for OpenGL reports nothing and leaves the marker.
      {"opengl, marker", std::nullopt, true, true, true, "Unknown"},
      {"opengl, no marker", std::nullopt, false, false, false, "Unknown"},
  };
  for (auto const& c : cases) {
    TempDir dir;
    if (c.marker_before) std::ofstream(dir.path / "gl-software.txt") << "1";
    // nullopt means that the variable is not set, so the adapter and the marker decide.
    auto const m = app::decide_graphics_mode(c.adapter, c.marker_before, dir.path, std::nullopt);
    EXPECT_EQ(fs::exists(dir.path / "gl-software.txt"), c.marker_after) << c.name;
    EXPECT_EQ(m.low_graphics, c.low_graphics) << c.name;
    EXPECT_EQ(m.device_type, c.device_type) << c.name;
    EXPECT_EQ(m.adapter, c.adapter ? c.adapter->name : "unknown (OpenGL)") << c.name;
    // The content is looked at just when the function wrote the file itself; otherwise it is the
    // test's own text.
    if (c.marker_after && !c.marker_before) {
      std::ifstream in(dir.path / "gl-software.txt");
      // The extra parentheses keep this from being read as the declaration of a function.
      std::string text((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(text, "1") << c.name;
    }
  }
  // The variable still decides over the software default.
  TempDir dir;
  // "off" turns the low mode off, but the marker is written all the same, because it records the
  // renderer and not the choice.
  auto const m = app::decide_graphics_mode(AdapterInfo{"llvmpipe", DeviceKind::cpu, "OpenGL"}, false, dir.path,
                                           std::string("off"));
  EXPECT_FALSE(m.low_graphics);
  EXPECT_TRUE(fs::exists(dir.path / "gl-software.txt"));
}

// The rows show the order of the rule. No query gives other, and a false first value gives cpu
// whatever the rest says. After that a true second value gives integrated, and otherwise the
// number decides: the last three rows differ in nothing else, and 0x1002 is discrete while the
// other two are virtual.
TEST(GraphicsMode, DeviceKindFromTheRendererQuery) {
  using window::DeviceKind;
  using window::RendererQuery;
  struct Case {
    std::optional<RendererQuery> q;
    DeviceKind want;
  } const cases[] = {
      {std::nullopt, DeviceKind::other},
      {RendererQuery{false, true, 0xffffffff}, DeviceKind::cpu},  // llvmpipe
      {RendererQuery{true, true, 0x8086}, DeviceKind::integrated},
      {RendererQuery{true, false, 0x1002}, DeviceKind::discrete},
      {RendererQuery{true, false, 0x1af4}, DeviceKind::virtual_gpu},  // virgl
      {RendererQuery{true, false, 0x15ad}, DeviceKind::virtual_gpu},  // VMware SVGA
  };
  for (auto const& c : cases) EXPECT_EQ(window::device_kind(c.q), c.want);
}

}  // namespace
}  // namespace qel::gui
