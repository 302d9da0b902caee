// install-service and uninstall-service with a recording runner, the unit
// file (checked by systemd-analyze where it is installed) and the other
// platform's argument lists.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fake_runner.hpp"
#include "qel-client/service/install.hpp"
#include "run_sync.hpp"
#include "service_fixture.hpp"

namespace qel::test {
namespace {

using namespace qel::client::service;

// A file that cannot be opened reads as an empty string, which then fails the comparison with the
// expected text.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Unit, ThePackagedUnitIsTheOneInstallWrites) {
  // Compared byte for byte, so a change to unit_file_text() has to be made in the packaged file as
  // well, down to the blanks and the last newline.
  auto packaged = read_all(std::filesystem::path(QEL_SOURCE_DIR) / "packaging" / "qel-client.service");
  EXPECT_EQ(packaged, unit_file_text("/usr/bin/qel-client"));
}

// The program word of the ExecStart line, read back as systemd does: one
// double-quoted word with backslash escapes, "%%" for "%", then the rest.
std::pair<std::string, std::string> exec_start_of(const std::string& unit) {
  // The newline in front ties the match to the start of a line. The searched text is 11 characters
  // long, so at + 11 is the first one after the equals sign.
  auto at = unit.find("\nExecStart=");
  if (at == std::string::npos) return {};
  auto line = unit.substr(at + 11, unit.find('\n', at + 11) - at - 11);
  // Faults come back in the place of the word, so the comparison fails and prints the offending
  // line.
  if (line.empty() || line[0] != '"') return {"(not quoted) " + line, ""};
  std::string word;
  std::size_t i = 1;
  // For "/Q L 100%%" service the word becomes /Q L 100% and the loop stops on the closing quote,
  // leaving " service" as the rest.
  for (; i < line.size() && line[i] != '"'; ++i) {
    // A backslash takes the next character as it is, so an escaped quote does not end the word.
    // For a doubled percent sign one is added and the loop's own step passes the other; a single
    // one would be a systemd specifier and counts as a fault.
    if (line[i] == '\\' && i + 1 < line.size()) word += line[++i];
    else if (line[i] == '%' && i + 1 < line.size() && line[i + 1] == '%') word += line[i++];
    else if (line[i] == '%') return {"(a specifier) " + line, ""};
    else word += line[i];
  }
  // Steps over the closing quote. The check covers a line that ends there, or one that was never
  // closed.
  return {word, i + 1 < line.size() ? line.substr(i + 1) : ""};
}

TEST(Unit, AProgramPathWithBlanksAndPercentSignsIsOneWord) {
  auto dir = fresh_dir("unit");
  auto folder = dir / "Q L 100%";
  std::filesystem::create_directories(folder);
  auto program = folder / "qel-client";
  { std::ofstream(program) << "#!/bin/sh\n"; }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const auto unit = unit_file_text(program);
  EXPECT_EQ(exec_start_of(unit), (std::pair<std::string, std::string>{program.native(), " service"})) << unit;
  // Where the tool is not installed this part is passed over, and the reading by exec_start_of()
  // above is the check that remains.
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") == 0) {
    { std::ofstream(dir / "qel-client.service") << unit; }
    auto cmd = "systemd-analyze verify --man=no '" + (dir / "qel-client.service").native() + "' 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // Escaping alone, for the characters systemd refuses in a program path.
  EXPECT_EQ(unit_command_word("/a\\b\"c%d"), "\"/a\\\\b\\\"c%%d\"");
  std::filesystem::remove_all(dir);
}

TEST(Install, APathSystemdWouldNotRunIsRefusedBeforeAnythingChanges) {
  struct Case {
    std::string path;
    std::string fault;
  };
  for (const auto& c : std::vector<Case>{{"/opt/a\\b/qel-client", "a backslash"},
                                         {"/opt/a\"b/qel-client", "a double quote"},
                                         {"/opt/a'b/qel-client", "a single quote"},
                                         {"/opt/a\nb/qel-client", "a control character"}}) {
    auto dir = fresh_dir("install-refused");
    FakeRunner runner;
    auto r = run_sync(install_service(InstallHost{runner, c.path, dir, {}}));
    ASSERT_FALSE(r) << c.path;
    EXPECT_NE(r.error().display().find("holds " + c.fault + ", which systemd does not take"), std::string::npos)
        << r.error().display();
    // The path is judged first: no command has run and no unit is written, so a refusal leaves
    // nothing to undo.
    EXPECT_TRUE(runner.command_lines().empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "qel-client.service"));
    std::filesystem::remove_all(dir);
  }
}

TEST(Install, WritesTheUnitThenReloadsEnablesAndRestarts) {
  auto dir = fresh_dir("install");
  FakeRunner runner;
  auto r = run_sync(install_service(InstallHost{runner, "/opt/q l/qel-client", dir, {}}));
  ASSERT_TRUE(r) << r.error().display();
  // The order matters. systemd has to reload before it knows the new unit, and restart, unlike
  // start, also replaces a service that is already running with the new program.
  EXPECT_EQ(runner.command_lines(), (std::vector<std::string>{"systemctl daemon-reload",
                                                              "systemctl enable qel-client.service",
                                                              "systemctl restart qel-client.service"}));
  EXPECT_EQ(read_all(dir / "qel-client.service"), unit_file_text("/opt/q l/qel-client"));
  std::filesystem::remove_all(dir);
}

TEST(Install, AFailingStepStopsWithItsError) {
  auto dir = fresh_dir("install-fail");
  // Only the enable step fails. The reload before it passes, so two commands are recorded and the
  // restart is never reached.
  FakeRunner runner([](const platform::CommandRequest& r) -> Result<platform::CommandOutput> {
    if (r.args[0] == "enable") return FakeRunner::exit(1, "", "no such unit");
    return FakeRunner::ok();
  });
  auto r = run_sync(install_service(InstallHost{runner, "/usr/bin/qel-client", dir, {}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "systemctl enable qel-client.service failed (exit code: 1): no such unit");
  EXPECT_EQ(runner.command_lines().size(), 2u);
  std::filesystem::remove_all(dir);
}

TEST(Uninstall, RemovesTheUnitAndLetsTheKillSwitchGoEvenWhenAbsent) {
  // The first round finds a unit file, the second finds none. Both have to succeed and release the
  // kill switch exactly once.
  for (bool present : {true, false}) {
    auto dir = fresh_dir("uninstall");
    if (present) std::ofstream(dir / "qel-client.service") << "x";
    FakeRunner runner([](const platform::CommandRequest& r) -> Result<platform::CommandOutput> {
      // A failing disable is tolerated, as the service may not be loaded at all. Stopping here
      // would leave the unit file and the kill switch in place.
      if (r.args[0] == "disable") return FakeRunner::exit(5, "", "not loaded");
      return FakeRunner::ok();
    });
    int released = 0;
    InstallHost host{runner, {}, dir, [&]() -> Result<void> { ++released; return {}; }};
    auto r = run_sync(uninstall_service(host));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(released, 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "qel-client.service"));
    std::vector<std::string> want{"systemctl disable --now qel-client.service"};
    // The reload follows only when a file was removed, since otherwise systemd has nothing new to
    // read.
    if (present) want.push_back("systemctl daemon-reload");
    EXPECT_EQ(runner.command_lines(), want);
    std::filesystem::remove_all(dir);
  }
}

TEST(ServiceControlTexts, ArgumentListsAndFailureText) {
  // sc.exe wants each option name with its equals sign as one argument and the value as the next.
  // The program path has its own quotes inside the value, because the service manager would
  // otherwise split it at the blank.
  EXPECT_EQ(sc::register_args(false, "C:\\Program Files\\QEL\\qel-client.exe"),
            (std::vector<std::string>{"create", "QELService", "binPath=",
                                      "\"C:\\Program Files\\QEL\\qel-client.exe\" service", "start=", "auto", "obj=",
                                      "LocalSystem", "DisplayName=", "QEL Service (Lumivex)"}));
  // With true the same list begins with config, which changes a registered service where create
  // would fail.
  EXPECT_EQ(sc::register_args(true, "q")[0], "config");
  // sc.exe takes the reset period in seconds and the delays in milliseconds: a day, then restarts
  // after 2, 5 and 30 seconds.
  EXPECT_EQ(sc::failure_args(), (std::vector<std::string>{"failure", "QELService", "reset=", "86400", "actions=",
                                                          "restart/2000/restart/5000/restart/30000"}));
  EXPECT_EQ(sc::failure_flag_args(), (std::vector<std::string>{"failureflag", "QELService", "1"}));
  EXPECT_EQ(sc::description_args()[2], "Runs the Lumivex tunnel, its routes and the kill switch for the app.");
  // The tool's output is trimmed, so its line ending does not reach the message. 1060 is shown in
  // decimal, while 0xC0000005 below stays in hex, the form in which such status codes are known.
  EXPECT_EQ(sc::failure_text("sc.exe", {"query", "QELService"}, 1060, "  missing\r\n"),
            "sc.exe query QELService failed (exit code: 1060): missing");
  EXPECT_EQ(sc::failure_text("sc.exe", {"start"}, 0xC0000005u, ""), "sc.exe start failed (exit code: 0xc0000005): ");
}

}  // namespace
}  // namespace qel::test
