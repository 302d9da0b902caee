// The diagnostics package: CRC-32, the stored ZIP read back by python3's
// zipfile, the about text, the network listing with its bounds, the file
// name and folder, and the whole job against a fake service.

#include "qel-platform/coro_warnings.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "fake_runner.hpp"
#include "fake_service/fake_service.hpp"
#include "qel-gui/shell/diagnostics_package.hpp"
#include "qel-gui/shell/zip_writer.hpp"
#include "qel-platform/linux/process_runner.hpp"
#include "run_sync.hpp"
#include "shell_support.hpp"
#include "started_pool.hpp"

namespace qel::gui::shell {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_text;
using testing::TempFolder;
using testing::write_text;

using testing::env_of;

// python3's zipfile on the archive: names, sizes, CRC check of every entry,
// and the data of each entry in hex.
std::string python_listing(const fs::path& zip) {
  // The script and its output go into the archive's own folder, so they are removed along with the
  // test's TempFolder.
  auto script = zip.parent_path() / "check.py";
  // testzip() returns None only when the CRC of every entry matches its data. The loop also
  // insists on stored entries and on flag bit 0x800, which marks the name as UTF-8. A broken rule
  // ends python3 with a non-zero code through the assert.
  write_text(script,
             "import sys, zipfile\n"
             "z = zipfile.ZipFile(sys.argv[1])\n"
             "assert z.testzip() is None\n"
             "for i in z.infolist():\n"
             "    assert i.compress_type == zipfile.ZIP_STORED and i.flag_bits & 0x800\n"
             "    print(i.filename, i.file_size, '%08x' % i.CRC, z.read(i).hex())\n");
  auto out = zip.parent_path() / "out.txt";
  // Standard error is sent to the same file, so a Python traceback reaches the test's message.
  auto cmd = fmt::format("python3 '{}' '{}' > '{}' 2>&1", script.string(), zip.string(), out.string());
  int rc = std::system(cmd.c_str());
  auto text = read_text(out).value_or("");
  // A failed check returns a text that no expected listing begins with, so the caller's comparison
  // fails and prints the traceback.
  return rc == 0 ? text : "python3 failed: " + text;
}

TEST(Zip, Crc32) {
  EXPECT_EQ(crc32(std::string_view("")), 0u);
  // 0xCBF43926 is the published check value of CRC-32 for these nine digits. A wrong polynomial,
  // bit order or final inversion would change it.
  EXPECT_EQ(crc32(std::string_view("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc32(std::string_view("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
}

TEST(Zip, StoredArchiveOpensInAStandardReader) {
  TempFolder tmp;
  // An empty entry, a plain one, and one with a non-ASCII name whose data is not text. The
  // explicit length 2 is needed because a string built from the bare literal would stop at its
  // first zero byte.
  std::vector<ZipEntry> entries{{"service.log", ""}, {"about.txt", "Lumivex 0.1.84\n"}, {"日志.txt", std::string("\0\xff", 2)}};
  auto zip = build_stored_zip(entries);
  ASSERT_TRUE(zip);
  // The end record: 3 entries, its offset at the first central header.
  auto& b = *zip;
  ASSERT_GE(b.size(), 22u);
  // An end record without an archive comment is exactly 22 bytes long, so it starts 22 bytes
  // before the end of the archive.
  auto end = b.size() - 22;
  // ZIP numbers are little-endian. The top byte is widened to 32 unsigned bits before the shift,
  // because a byte of 0x80 or more moved up by 24 would not fit a signed int.
  auto u32 = [&](std::size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24; };
  EXPECT_EQ(u32(end), 0x06054B50u);
  EXPECT_EQ(b[end + 10], 3);
  EXPECT_EQ(u32(u32(end + 16)), 0x02014B50u);
  // Byte 12 is the low byte of the date in the first local header. 0x21 is 1 << 5 | 1, that is
  // month 1 and day 1, and the year counts from 1980. A fixed date keeps the archive's bytes
  // independent of the clock.
  EXPECT_EQ(b[12], 0x21) << "dated 1 January 1980";
  auto path = tmp / "t.zip";
  write_text(path, std::string(b.begin(), b.end()));
  // Each line is name, size, CRC and data in hex. The empty entry therefore ends in a space with
  // nothing after it, and "Lumivex 0.1.84\n" counts 15 bytes with its newline.
  EXPECT_EQ(python_listing(path),
            "service.log 0 00000000 \n"
            "about.txt 15 " + fmt::format("{:08x}", crc32(std::string_view("Lumivex 0.1.84\n"))) + " 4c756d6976657820302e312e38340a\n"
            "日志.txt 2 " + fmt::format("{:08x}", crc32(std::string_view("\0\xff", 2))) + " 00ff\n");
  // The name length in a ZIP header has 16 bits, so 65535 is the longest name. One of 65536 bytes
  // must be refused, not cut or wrapped round to 0.
  EXPECT_EQ(build_stored_zip({{std::string(65536, 'n'), ""}}).error().display(), kTooLargeText);
}

TEST(Diagnostics, AboutText) {
  // The optional fields stay unset at first. The expected text shows that control, account and
  // last error then have no line at all, while the service line remains and says that nothing was
  // asked yet.
  AboutInputs in;
  in.os = "Linux 6.1";
  in.state_folder = "/home/u/.local/state/QEL";
  in.language = 1;
  in.transport = TransportChoice::Quic;
  in.split = SplitMode::Exclude;
  in.kill_switch = true;
  in.status_text = "Connected";
  EXPECT_EQ(about_text(in),
            "Lumivex 0.1.84\nplatform: linux\nos: Linux 6.1\nstate: /home/u/.local/state/QEL\nlanguage: zh-Hans\n"
            "transport: Quic\nsplit: exclude\nkill switch: true\nstatus: Connected\nservice: not asked yet\n");
  // With the optional fields set, their lines appear between the status and the service line, and
  // the addresses are joined by a comma and a space.
  in.control_addresses = std::vector<std::string>{"https://a.example", "https://b.example"};
  in.account_id = "u-1";
  in.last_error = "no route";
  // The pair is the service's version and whether its kill switch holds; the true adds the words
  // in brackets.
  in.service_status = std::pair{std::string("0.1.84"), true};
  auto t = about_text(in);
  EXPECT_NE(t.find("status: Connected\ncontrol: https://a.example, https://b.example\naccount: u-1\n"
                   "last error: no route\nservice: 0.1.84 (kill switch holding)\n"),
            std::string::npos)
      << t;
  // service_status is still set from above, so this also checks that a problem takes precedence
  // over an earlier good answer.
  in.service_problem = ServiceProblem::Denied;
  EXPECT_TRUE(about_text(in).ends_with("service: the service refused this user\n"));
}

// A runner whose "resolvectl" never ends.
class HangingRunner final : public qel::platform::CommandRunner {
 public:
  // Three behaviours are chosen by the request: resolvectl waits, "ip addr" reports a timeout of
  // its own, and the other commands finish at once. One listing can so be checked for a cut-off
  // command, a failed one and good ones together.
  asio::awaitable<Result<qel::platform::CommandOutput>> execute(qel::platform::CommandRequest r) override {
    if (r.tool == "resolvectl") {
      // The timer runs on the coroutine's own executor. An hour is far beyond the 50 ms limit the
      // test passes, so a listing that returns has cut this command off and not waited for it.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    if (r.tool == "ip" && r.args == std::vector<std::string>{"addr"}) {
      // The error carries the code std::errc::timed_out, not just a text. The listing is expected
      // to word it exactly like a command cut off by its own limit.
      co_return fail_typed(std::make_error_code(std::errc::timed_out), "ip timed out");
    }
    co_return qel::platform::CommandOutput{0, "ok\n", ""};
  }
};

TEST(Diagnostics, NetworkListing) {
  // One answer for each way a command can end: output with a byte that is not UTF-8, a non-zero
  // exit with text on both streams, a tool that does not start, and plain success.
  qel::test::FakeRunner runner([](const qel::platform::CommandRequest& r) -> Result<qel::platform::CommandOutput> {
    if (r.args == std::vector<std::string>{"route"}) return qel::test::FakeRunner::ok("default via 192.0.2.1 \xff\n", "");
    // A non-zero exit does not drop the output: the expected section keeps "partial" and puts the
    // error text straight after it.
    if (r.args == std::vector<std::string>{"-4", "route"}) return qel::test::FakeRunner::exit(1, "partial\n", "RTNETLINK error\n");
    if (r.tool == "resolvectl") return fail("resolvectl: No such file or directory");
    return qel::test::FakeRunner::ok("1: lo\n");
  });
  // The stray byte 0xFF comes out as EF BF BD, the UTF-8 form of the replacement character, so the
  // listing stays valid text. A command that could not start leaves its reason in brackets, and
  // the sections after a failure are still written.
  EXPECT_EQ(network_listing(runner),
            "===== routes: ip route\ndefault via 192.0.2.1 \xEF\xBF\xBD\n\n\n"
            "===== IPv4 routes: ip -4 route\npartial\nRTNETLINK error\n\n\n"
            "===== adapters: ip addr\n1: lo\n\n\n"
            "===== name resolution: resolvectl status\n(could not run: resolvectl: No such file or directory)\n\n");
  // The commands run in the order of their sections, and a failed one is neither repeated nor a
  // reason to stop.
  EXPECT_EQ(runner.command_lines(),
            (std::vector<std::string>{"ip route", "ip -4 route", "ip addr", "resolvectl status"}));

  HangingRunner hanging;
  // The limit is shortened to 50 ms to keep the test quick. The expected text still says 30 s, so
  // the wording does not follow the limit passed in.
  auto t = network_listing_with(hanging, 50ms);
  EXPECT_NE(t.find("===== adapters: ip addr\n(timed out after 30 s)\n\n"), std::string::npos) << t;
  EXPECT_TRUE(t.ends_with("===== name resolution: resolvectl status\n(timed out after 30 s)\n\n")) << t;
  // The first section is complete, so a later timeout does not lose what was already collected.
  EXPECT_NE(t.find("===== routes: ip route\nok\n\n"), std::string::npos) << t;
}

TEST(Diagnostics, FileNameAndFolder) {
  using std::chrono::system_clock;
  // 1700000000 seconds after the epoch is 2023-11-14 22:13:20 in UTC, so the name does not depend
  // on the machine's time zone.
  EXPECT_EQ(package_file_name(system_clock::time_point(std::chrono::seconds(1700000000))),
            "QEL-diagnostics-20231114-221320.zip");
  // A clock set before 1970 is held at the epoch: -100 s gives 19700101-000000, not a date in
  // 1969.
  EXPECT_EQ(package_file_name(system_clock::time_point(std::chrono::seconds(-100))), "QEL-diagnostics-19700101-000000.zip");
  // 951782400 is midnight on 29 February 2000, a leap day in a century year that is divisible by
  // 400.
  EXPECT_EQ(package_file_name(system_clock::time_point(std::chrono::seconds(951782400))),
            "QEL-diagnostics-20000229-000000.zip");

  TempFolder tmp;
  // Each home is given one usable folder: "home" has Downloads and only a plain file named
  // Desktop, while "profile" has a real Desktop.
  fs::create_directories(tmp / "home/Downloads");
  fs::create_directories(tmp / "profile/Desktop");
  write_text(tmp / "home/Desktop", "a file, not a folder");
  auto state = tmp / "state";
  // Desktop exists here but is a file, so being present is not enough and the choice falls to
  // Downloads.
  EXPECT_EQ(package_folder(env_of({{"HOME", (tmp / "home").string()}}), state), tmp / "home/Downloads");
  // USERPROFILE is taken before HOME when both are set.
  EXPECT_EQ(package_folder(env_of({{"USERPROFILE", (tmp / "profile").string()}, {"HOME", (tmp / "home").string()}}), state),
            tmp / "profile/Desktop");
  // A home without either folder falls back to the state folder. "state" was never created in this
  // test, so the fallback is returned without a check that it exists.
  EXPECT_EQ(package_folder(env_of({{"HOME", (tmp / "nothing").string()}}), state), state);
  EXPECT_EQ(package_folder(env_of({}), state), state);
  fs::create_directories(tmp / "linked");
  // Two links lie on the way: profile2 leads to "linked", and the Desktop inside that leads to
  // "desk". The expected result keeps the path as spelled through the link and does not resolve
  // it.
  fs::create_symlink(tmp / "linked", tmp / "profile2");
  fs::create_directories(tmp / "desk");
  fs::create_directories(tmp / "linked");
  fs::create_symlink(tmp / "desk", tmp / "linked/Desktop");
  EXPECT_EQ(package_folder(env_of({{"HOME", (tmp / "profile2").string()}}), state), tmp / "profile2/Desktop")
      << "links are followed";
}

TEST(Diagnostics, PackageEntriesInOrder) {
  TempFolder tmp;
  fs::create_directories(tmp / "state");
  qel::test::FakeRunner runner;
  PackageSeams seams;
  // The seams keep a plain pointer, so the runner must outlive each call that uses them.
  seams.runner = &runner;
  // This home does not exist, which sends the package to the state folder, where the test can
  // predict its path.
  seams.env = env_of({{"HOME", (tmp / "nowhere").string()}});
  // The clock stands still, so the file name is known in advance and the second package gets the
  // same name as the first.
  seams.wall_clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)); };

  auto written = write_diagnostics_package(tmp / "state", "about\n", "", seams);
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(*written, tmp / "state/QEL-diagnostics-20231114-221320.zip");
  // The lambda reads the archive anew on each call, through whatever path "written" holds by then.
  // It keeps the text before the first space of each line, which is the entry's name.
  auto names = [&] {
    std::string out;
    std::istringstream in(python_listing(*written));
    for (std::string line; std::getline(in, line);) out += line.substr(0, line.find(' ')) + ",";
    return out;
  };
  // The service's text was empty, yet service.log is present. The program's own logs are left out
  // when their files do not exist.
  EXPECT_EQ(names(), "service.log,about.txt,network.txt,");

  write_text(tmp / "state/qel.log", "log\n");
  write_text(tmp / "state/qel.log.old", "old\n");
  // Both logs exist now and come first in the archive. Had the earlier file of the same name been
  // kept, the list would still show three entries.
  written = write_diagnostics_package(tmp / "state", "about\n", "one\ntwo", seams);
  ASSERT_TRUE(written);
  EXPECT_EQ(names(), "qel.log,qel.log.old,service.log,about.txt,network.txt,") << "the same second replaces the file";

  // The state folder is the fallback target here and it is not created on demand. The error names
  // the full path of the package, followed by the system's reason.
  auto failed = write_diagnostics_package(tmp / "state/missing", "a", "b", seams);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), (tmp / "state/missing/QEL-diagnostics-20231114-221320.zip").string() +
                                          ": No such file or directory (os error 2)");
}

// Members are destroyed in reverse order, so the pool goes before the runner and the folder that
// its jobs use. The reference must stay below pool_owner, because it is bound from it during
// construction.
struct JobBench {
  TempFolder tmp;
  qel::test::FakeRunner runner;
  std::unique_ptr<core::WorkerPool> pool_owner = qel::test::started_pool(1);
  core::WorkerPool& pool = *pool_owner;
  // An empty environment has no home, so the package lands in the state folder that the test
  // passes, which is the bench's own TempFolder. The clock is not replaced, so tests take the path
  // from the result.
  PackageSeams seams() {
    PackageSeams s;
    s.runner = &runner;
    s.env = env_of({});
    return s;
  }
  // Recovers the data of service.log from the hex column of the python3 listing, so the text is
  // checked as a standard reader sees it. An archive without that entry returns a message with the
  // whole listing.
  std::string service_log(const fs::path& zip) {
    std::string listing = python_listing(zip);
    // The space after the name ties the match to the name column, where a space follows each name.
    auto at = listing.find("service.log ");
    if (at == std::string::npos) return "no service.log in: " + listing;
    std::istringstream in(listing.substr(at));
    std::string name, size, crc, hex;
    in >> name >> size >> crc;
    // Reading the CRC stops before the separating space, so "hex" begins with that space. An empty
    // entry leaves the space alone, and the loop below does not run.
    std::getline(in, hex);
    std::string data;
    // Starting at 1 skips the space, and each step turns two digits into one byte: " 6f6e" gives
    // 6f at 1 and 6e at 3, which is "on".
    for (std::size_t i = 1; i + 1 < hex.size(); i += 2) data += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return data;
  }
};

TEST(Diagnostics, JobStoresTheServiceLog) {
  JobBench b;
  // The fake service answers a Logs request with two lines and gives no message for the other
  // requests, so the stored text can only come from the Logs answer.
  qel::test::FakeService service(qel::test::FakeService::temp_path(), [](qel::test::FakeConnection& c) {
    c.greet();
    c.serve([](const records::Request& r) -> std::optional<records::Message> {
      if (std::holds_alternative<records::Request::Logs>(r.body))
        return records::Message{records::Message::Logs{{"one", "two"}}};
      return std::nullopt;
    });
  });
  ClientShared link(service.path(), nullptr);
  auto written = qel::test::run_sync(fetch_service_logs(link, b.pool, b.tmp.path(), "about\n", b.seams()));
  ASSERT_TRUE(written) << written.error().display();
  // The lines are joined with a newline between them and none after the last.
  EXPECT_EQ(b.service_log(*written), "one\ntwo");
}

TEST(Diagnostics, JobWithoutTheServiceStillWritesThePackage) {
  JobBench b;
  // The path is fresh and no fake service was started on it, so the connection has nothing to
  // reach.
  ClientShared link(qel::test::FakeService::temp_path(), nullptr);
  auto written = qel::test::run_sync(fetch_service_logs(link, b.pool, b.tmp.path(), "about\n", b.seams()));
  ASSERT_TRUE(written) << written.error().display();
  // A missing service does not fail the job: the reason takes the place of the log in service.log.
  // Only the fixed beginning is compared, because the rest is the text of the connection error.
  EXPECT_TRUE(b.service_log(*written).starts_with("the service could not be reached: ")) << b.service_log(*written);
}

}  // namespace
}  // namespace qel::gui::shell
