// Where the programs are: side by side in the build tree, so that the
// window's Repair finds the service program there; and `cmake --install`
// laying out both programs, the systemd unit, the icon and the desktop
// entry under the prefix, each naming the installed programs.

#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "file_text.hpp"
#include "program_runner.hpp"
#include "qel-gui/connection/service_check.hpp"

namespace qel::gui::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ProgramLayout, TheWindowFindsTheServiceProgramBesideItInTheBuildTree) {
  auto const beside = service_program_beside(QEL_GUI_PROGRAM);
  ASSERT_TRUE(beside) << beside.error().display();
  EXPECT_TRUE(fs::equivalent(*beside, QEL_CLIENT_PROGRAM));
}

struct Installed {
  fs::path root;
  ~Installed() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// DESTDIR stages the files; the paths written inside them are the prefix's.
TEST(ProgramLayout, CmakeInstallLaysOutTheProgramsTheUnitTheIconAndTheEntry) {
  struct Case {
    char const* prefix;    // under the staging folder
    char const* exec_word;  // the unit's ExecStart program word
    char const* entry_exec;  // the desktop entry's Exec value
  };
  for (auto const& c : {
           Case{"/usr/local", R"("/usr/local/bin/qel-client")", R"("/usr/local/bin/QEL")"},
           // A blank is quoted; "%" is doubled in both (a specifier, a field code).
           Case{"/opt/Lumivex 100%", R"("/opt/Lumivex 100%%/bin/qel-client")", R"("/opt/Lumivex 100%%/bin/QEL")"},
       }) {
    SCOPED_TRACE(c.prefix);
    Installed staged{fs::temp_directory_path() / fmt::format("qel-install-{}", ::getpid())};
    fs::remove_all(staged.root);
    qel::test::ProgramOptions options;
    options.env.push_back("DESTDIR=" + staged.root.string());
    auto const r = qel::test::run_program({QEL_CMAKE_COMMAND, "--install", QEL_BINARY_DIR, "--prefix", c.prefix},
                                          options, 120s);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    auto const prefix = staged.root / fs::path(c.prefix).relative_path();

    for (auto const* program : {"QEL", "qel-client"}) {
      auto const p = prefix / "bin" / program;
      EXPECT_TRUE(fs::is_regular_file(p)) << p;
      EXPECT_NE(fs::status(p).permissions() & fs::perms::others_exec, fs::perms::none) << p;
    }
    // The installed window finds the installed service program.
    auto const beside = service_program_beside(prefix / "bin" / "QEL");
    EXPECT_TRUE(beside) << (beside ? "" : beside.error().display());

    auto const unit = qel::test::file_text(prefix / "lib/systemd/system/qel-client.service");
    EXPECT_NE(unit.find(fmt::format("\nExecStart={} service\n", c.exec_word)), std::string::npos) << unit;
    // Otherwise the packaged unit as it stands.
    auto packaged = qel::test::file_text(fs::path(QEL_SOURCE_DIR) / "packaging/qel-client.service");
    auto const at = packaged.find("ExecStart=");
    ASSERT_NE(at, std::string::npos);
    packaged.replace(at, packaged.find('\n', at) - at, fmt::format("ExecStart={} service", c.exec_word));
    EXPECT_EQ(unit, packaged);

    auto const icon = prefix / "share/icons/hicolor/256x256/apps/lumivex.png";
    EXPECT_EQ(qel::test::file_text(icon),
              qel::test::file_text(fs::path(QEL_SOURCE_DIR) / "src/qel-gui/app/window/icon/lumivex.png"));

    auto const entry_path = prefix / "share/applications/lumivex.desktop";
    auto const entry = qel::test::file_text(entry_path);
    EXPECT_TRUE(entry.starts_with("[Desktop Entry]\n")) << entry;
    for (auto const& line : {fmt::format("\nExec={}\n", c.entry_exec), std::string("\nName=Lumivex\n"),
                             std::string("\nIcon=lumivex\n"), std::string("\nType=Application\n")})
      EXPECT_NE(entry.find(line), std::string::npos) << line << " is not in\n" << entry;
    // The freedesktop checker (scripts/install-deps installs it).
    auto const v = qel::test::run_program({"/usr/bin/desktop-file-validate", entry_path.string()});
    EXPECT_TRUE(v.code == 0 && v.out.empty() && v.err.empty()) << v.out << v.err;
  }
}

}  // namespace
}  // namespace qel::gui::test
