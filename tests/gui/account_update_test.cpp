// The release check and the verified update download against the test
// control plane, which signs an installer at test time.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "control_plane/test_control_plane.hpp"
#include "control_plane/update_server.hpp"
#include "qel-control/control_plane.hpp"
#include "qel-core/base64.hpp"
#include "qel-gui/account/release.hpp"
#include "qel-gui/account/update_download.hpp"
#include "run_sync.hpp"

namespace qel::gui {
namespace {

using testcp::Reply;

// Takes an update from the release check to a verified file on disk. The fixture starts a local
// control plane and creates a publisher identity, whose public key goes into options_ while
// publish_update signs installers with the identity itself. release_for() turns a published file
// into a release, and download() runs the whole fetch in a private folder and remembers it in
// folder_. Tests alter options_ and the scripted replies between downloads, so the steps inside a
// test depend on their order.
PublisherKey key_of(const core::Identity& id) {
  PublisherKey k{};
  const auto pk = id.public_key();
  std::copy(pk.begin(), pk.end(), k.begin());
  return k;
}

// Opens in binary mode so the bytes come back unchanged; a file that cannot be opened reads as
// empty, which a comparison with the installer then catches.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class UpdateTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("qel-update-test-" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process id may have left, so that no old file
    // decides a test.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "program");
    auto s = testcp::TestControlPlane::start();
    ASSERT_TRUE(s);
    server_ = std::move(*s);
    auto id = core::Identity::generate();
    auto pub = core::Identity::generate();
    ASSERT_TRUE(id && pub);
    publisher_.emplace(std::move(*pub));
    control::ControlOptions o;
    o.program_dir = root_ / "program";
    auto cp = control::ControlPlane::open(server_->address(), std::move(*id), root_, o);
    ASSERT_TRUE(cp);
    control_ = *cp;
    // The publisher's key is separate from the identity the client opens the control plane with;
    // only the former decides whether an installer is accepted.
    options_.publisher_key = key_of(*publisher_);
    // The test server is reached over plain http on the loopback address, which update addresses
    // are refused for unless this is set.
    options_.allow_loopback_http = true;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  Release release_for(const testcp::PublishedUpdate& u) {
    Release r;
    r.version = "0.1.85";
    r.url = u.url;
    r.sha256 = u.sha256;
    return r;
  }
  // Sets folder_ as a side effect, so checks on files in the folder are meaningful only after a
  // first call. Repeated calls in a test get the same folder, and with it whatever the previous
  // download left there.
  std::expected<std::string, std::string> download(Release r) {
    auto folder = private_update_folder(root_);
    EXPECT_TRUE(folder);
    folder_ = *folder;
    return qel::test::run_sync(download_update(*control_, std::move(r), folder_, options_));
  }

  std::filesystem::path root_, folder_;
  std::unique_ptr<testcp::TestControlPlane> server_;
  std::shared_ptr<control::ControlPlane> control_;
  std::optional<core::Identity> publisher_;
  UpdateOptions options_;
};

TEST(ReleaseRules, SignatureAddressFileNameAndAllowedAddresses) {
  // The suffix belongs to the path, so it goes in front of the first "?" or "#"; appended to the
  // whole address it would end up in the query or the fragment.
  EXPECT_EQ(release_signature_url("https://x/a/setup-1.2.exe?sig=x#top"), "https://x/a/setup-1.2.exe.sig?sig=x#top");
  EXPECT_EQ(release_signature_url("https://x/a/s.exe#t"), "https://x/a/s.exe.sig#t");
  EXPECT_EQ(release_signature_url("https://x/a/s.exe"), "https://x/a/s.exe.sig");
  EXPECT_EQ(update_file_name("https://x/a/setup-1.2.exe?sig=x#top"), "setup-1.2.exe");
  // Percent escapes are not decoded: the "%" is dropped and its digits stay, so "my%20setup.exe"
  // becomes "my20setup.exe".
  EXPECT_EQ(update_file_name("https://x/a/my%20setup.exe"), "my20setup.exe");
  EXPECT_EQ(update_file_name("https://x/a/"), std::nullopt);
  EXPECT_EQ(update_file_name("https://x/a/.."), std::nullopt);

  const std::vector<std::pair<std::string, bool>> urls{
      {"https://example.com/s.exe", true}, {"http://127.0.0.1:9/s.exe", true}, {"http://[::1]:9/s.exe", true},
      {"http://192.0.2.1/s.exe", false},   {"file:///etc/passwd", false},      {"ftp://127.0.0.1/s.exe", false},
      {"https://u:p@example.com/s", false},
  };
  for (const auto& [url, ok] : urls) EXPECT_EQ(update_url_allowed(url, true), ok) << url;
  EXPECT_FALSE(update_url_allowed("http://127.0.0.1:9/s.exe", false));

  Release r;
  r.version = "0.1.85";
  EXPECT_FALSE(is_required(r));
  // A minimum equal to the running version does not force the update; only a higher one such as
  // 0.1.90 does.
  r.min_version = "0.1.84";
  EXPECT_FALSE(is_required(r));
  r.min_version = "0.1.90";
  EXPECT_TRUE(is_required(r));
  // With the minimum gone, force alone has to make the release required.
  r.min_version.reset();
  r.force = true;
  EXPECT_TRUE(is_required(r));
}

TEST(ReleaseRules, SignaturesAndKeys) {
  auto id = core::Identity::generate();
  ASSERT_TRUE(id);
  const std::string file = "installer bytes";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
  const std::string sig = testcp::sign_base64(*id, file);
  const auto key = key_of(*id);
  // A line break after the signature is tolerated, as a text file usually ends with one, but the
  // Base64 padding removed below is not optional.
  EXPECT_TRUE(verify_release_signature(bytes, sig + "\r\n", key));
  EXPECT_FALSE(verify_release_signature(bytes, sig, std::nullopt));
  std::string unpadded = sig;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  EXPECT_FALSE(verify_release_signature(bytes, unpadded, key));
  const auto raw = *base64_decode(sig);
  // The decoded signature must have its exact length: 63 bytes fail here and 65 below, even though
  // the first 64 of those are the valid signature. The last case keeps the length and flips a
  // single bit.
  EXPECT_FALSE(verify_release_signature(bytes, base64_encode(std::span(raw).first(63)), key));
  auto longer = raw;
  longer.push_back(0);
  EXPECT_FALSE(verify_release_signature(bytes, base64_encode(longer), key));
  auto flipped = raw;
  flipped[10] ^= 1;
  EXPECT_FALSE(verify_release_signature(bytes, base64_encode(flipped), key));

  PublisherKey zero{};
  EXPECT_FALSE(usable_publisher_key(zero));
  // The curve's neutral point is encoded as y = 1, a first byte of 1 and zeros after it. As a
  // public key it drops out of the signature equation, so a signature would no longer be tied to
  // the message; both sign-bit forms must be refused.
  PublisherKey identity_point{};
  identity_point[0] = 1;
  EXPECT_FALSE(usable_publisher_key(identity_point));
  identity_point[31] = 0x80;  // the same point with the sign bit set
  EXPECT_FALSE(usable_publisher_key(identity_point));
  EXPECT_TRUE(usable_publisher_key(key));
  // Built without a key nothing verifies; built with one (the only build
  // that can start an update) it is that key.
  if (std::string_view(QEL_BUILT_PUBLISHER_KEY).empty()) {
    EXPECT_EQ(built_in_publisher_key(), std::nullopt);
  } else {
    auto const built = base64_decode(QEL_BUILT_PUBLISHER_KEY);
    // The length is settled before the comparison below, which reads as many bytes from the
    // built-in key as were decoded here.
    ASSERT_TRUE(built && built->size() == 32) << "QEL_PUBLISHER_KEY is not Base64 of 32 bytes";
    ASSERT_TRUE(built_in_publisher_key());
    EXPECT_TRUE(std::equal(built->begin(), built->end(), built_in_publisher_key()->begin()));
  }
}

TEST_F(UpdateTest, ReleaseCheckKeepsOnlyNewerReleases) {
  struct Case {
    Reply reply;
    std::optional<std::string> version;
    bool failed = false;  // no answer: not the same as nothing newer
  };
  // An equal version is an answer with nothing newer, and so is "v0.2.0", whose prefix keeps it
  // from being read as a version. A release without its checksum and an HTTP error both count as
  // failed, so the caller can tell them from being up to date.
  const std::vector<Case> cases{
      {Reply::json(200, R"({"version":"0.1.85","url":"https://x/s","sha256":"ab"})"), "0.1.85"},
      {Reply::json(200, R"({"version":"0.1.84","url":"https://x/s","sha256":"ab"})"), std::nullopt},
      {Reply::json(200, R"({"version":"v0.2.0","url":"https://x/s","sha256":"ab"})"), std::nullopt},
      {Reply::json(200, R"({"version":"0.2.0","url":"https://x/s"})"), std::nullopt, true},
      {Reply::json(404, R"({"error":"not_found","message":"none"})"), std::nullopt, true},
  };
  for (const auto& c : cases) {
    server_->script("GET", "/v1/version", c.reply);
    auto e = qel::test::run_sync(fetch_release(*control_));
    const auto& got = std::get<event::ReleaseChecked>(e).release;
    EXPECT_EQ(std::get<event::ReleaseChecked>(e).failed, c.failed) << c.reply.status;
    // Stops the test on a mismatch, because the version is dereferenced only when a release came
    // back.
    ASSERT_EQ(got.has_value(), c.version.has_value());
    if (got) {
      EXPECT_EQ(got->version, *c.version);
      EXPECT_FALSE(got->force);
      EXPECT_FALSE(got->min_version);
    }
  }
  EXPECT_EQ(server_->requests().back().target, "/v1/version?platform=linux");
}

TEST_F(UpdateTest, ASignedUpdateIsVerifiedAndReplacesAnOlderFile) {
  const std::string installer(100'000, 'x');
  auto u = testcp::publish_update(*server_, "/files/setup-1.2.exe", installer, *publisher_);
  u.url += "?t=1#top";  // the query goes along; ".sig" goes before it
  auto r = release_for(u);
  // Rewrites the checksum in upper case with a space before and a line break after it; index i + 1
  // skips that space. The download must still accept it, so neither case nor surrounding blanks
  // may matter.
  r.sha256 = " " + std::string(u.sha256.size(), ' ');
  for (std::size_t i = 0; i < u.sha256.size(); ++i) r.sha256[i + 1] = static_cast<char>(std::toupper(u.sha256[i]));
  r.sha256 += "\n";
  auto folder = private_update_folder(root_);
  ASSERT_TRUE(folder);
  // Places a file under the final name first, so success also proves that the finished download
  // replaces what was there.
  std::ofstream(*folder / "setup-1.2.exe") << "old";
  auto got = download(r);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (folder_ / "setup-1.2.exe").string());
  EXPECT_EQ(read_all(*got), installer);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "setup-1.2.exe.part"));
  // The signature is the last request, after the installer. The query is sent with it, while the
  // fragment never leaves the client.
  EXPECT_EQ(server_->requests().back().target, "/files/setup-1.2.exe.sig?t=1");
  struct stat st{};
  // Uses lstat so that a symbolic link would be examined itself instead of the folder it points
  // to.
  ASSERT_EQ(::lstat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(UpdateTest, FailuresAndWhatTheyLeave) {
  const std::string installer = "the installer";
  const auto u = testcp::publish_update(*server_, "/files/s.exe", installer, *publisher_);
  // Looks folder_ up at each call, since download() assigns it only later.
  const auto part = [&] { return std::filesystem::exists(folder_ / "s.exe.part"); };

  auto r = release_for(u);
  // A well-formed checksum of other content: the failure comes from comparing, not from parsing,
  // and the partial file is removed.
  r.sha256 = testcp::sha256_hex("other");
  EXPECT_EQ(download(r).error(), "the downloaded update is damaged (its checksum does not match)");
  EXPECT_FALSE(part());

  server_->script("GET", "/files/s.exe.sig", Reply::json(404, R"({"error":"not_found","message":"x"})"));
  EXPECT_EQ(download(release_for(u)).error(), "downloading the update's signature: HTTP 404");
  EXPECT_FALSE(part());

  auto sig = *base64_decode(u.signature);
  // Two malformed signatures: one byte short, and the 88 characters for 64 bytes cut to 86, which
  // leaves off the "==" padding. Both get the same text as a missing key.
  for (const std::string& text : std::vector<std::string>{base64_encode(std::span(sig).first(63)), u.signature.substr(0, 86)}) {
    server_->script("GET", "/files/s.exe.sig", Reply{200, {}, text});
    EXPECT_EQ(download(release_for(u)).error(), "the update is not signed by the publisher; it was not installed");
    EXPECT_FALSE(part());
  }

  // Serves the genuine signature again, so that the missing key is the only reason left to fail.
  server_->script("GET", "/files/s.exe.sig", Reply{200, {}, u.signature});
  options_.publisher_key.reset();
  EXPECT_EQ(download(release_for(u)).error(), "the update is not signed by the publisher; it was not installed");
  options_.publisher_key = key_of(*publisher_);

  // The installer has 13 bytes: a limit of 12 refuses it and 13 accepts it, so the limit itself is
  // allowed. The second download also has to cope with the partial file left by the first.
  options_.max_bytes = installer.size() - 1;
  EXPECT_EQ(download(release_for(u)).error(), "the update is larger than expected");
  EXPECT_TRUE(part());  // left for the next try to replace
  options_.max_bytes = installer.size();
  EXPECT_TRUE(download(release_for(u)));

  Reply cut;
  cut.body = installer;
  cut.mode = Reply::Mode::CutBody;
  // The connection ends after 4 of the 13 bytes. Only the start of the message is compared, as the
  // rest comes from the transport.
  cut.cut_at = 4;
  server_->script("GET", "/files/s.exe", cut);
  const auto broken = download(release_for(u));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("downloading the update: ")) << broken.error();
  EXPECT_TRUE(part());  // left for the next try to replace

  server_->script("GET", "/files/gone.exe", Reply::json(404, R"({"error":"not_found","message":"x"})"));
  r = release_for(u);
  r.url = server_->address() + "/files/gone.exe";
  EXPECT_EQ(download(r).error(), "downloading the update: HTTP 404");
  // The path ends in a slash, so there is no name to store the file under.
  r.url = server_->address() + "/files/";
  EXPECT_EQ(download(r).error(), "the download address names no file");
  options_.allow_loopback_http = false;
  EXPECT_EQ(download(release_for(u)).error(), "downloading the update: the address is not an https address");
}

TEST_F(UpdateTest, RedirectsAreFollowedOnlyToAllowedAddresses) {
  const auto u = testcp::publish_update(*server_, "/files/s.exe", "bytes", *publisher_);
  // A relative target here and a full address for the signature below, so both forms must be
  // resolved. The signature is asked for beside the original address, not beside the one the
  // installer was redirected to.
  server_->script("GET", "/dl/s.exe", Reply{302, {{"location", "/files/s.exe"}}, ""});
  auto r = release_for(u);
  r.url = server_->address() + "/dl/s.exe";
  server_->script("GET", "/dl/s.exe.sig", Reply{302, {{"location", u.url + ".sig"}}, ""});
  auto got = download(r);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(std::filesystem::path(*got).filename(), "s.exe");

  // An unusable scheme is reported as a bad redirect, whereas plain http to another host below
  // fails the same address rule as a first request.
  server_->script("GET", "/dl/s.exe", Reply{302, {{"location", "file:///etc/passwd"}}, ""});
  EXPECT_EQ(download(r).error(), "downloading the update: HTTP 302 without a usable address");
  server_->script("GET", "/dl/s.exe", Reply{302, {{"location", "http://192.0.2.1/s.exe"}}, ""});
  EXPECT_EQ(download(r).error(), "downloading the update: the address is not an https address");
}

TEST_F(UpdateTest, TheTimeLimitCoversTheWholeExchangeRedirectsIncluded) {
  using namespace std::chrono_literals;
  core::ManualClock clock;
  control::ControlOptions o;
  o.program_dir = root_ / "program";
  // A control plane of its own, because time limits must follow the manual clock. The clock is
  // declared first and so outlives it.
  o.clock = &clock;
  auto id = core::Identity::generate();
  ASSERT_TRUE(id);
  auto cp = control::ControlPlane::open(server_->address(), std::move(*id), root_, o);
  ASSERT_TRUE(cp);
  // The first hop takes 600 s to redirect; the second never answers.
  server_->script("GET", "/slow/s.exe", Reply{302, {{"location", "/hole/s.exe"}}, ""});
  server_->script("GET", "/hole/s.exe", Reply{.mode = Reply::Mode::BlackHole});
  server_->on_request([&clock](const testcp::LoggedRequest& r) {
    if (r.target == "/slow/s.exe") clock.advance(600s);
  });
  Release r;
  r.url = server_->address() + "/slow/s.exe";
  r.sha256 = testcp::sha256_hex("x");
  auto folder = private_update_folder(root_);
  ASSERT_TRUE(folder);
  const auto start = clock.now();

  // Runs the download on a loop held by the test rather than through run_sync, since the clock has
  // to be moved while the request is still waiting.
  boost::asio::io_context io;
  std::optional<std::expected<std::string, std::string>> got;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto downloading = download_update(**cp, r, *folder, options_);
        got = co_await std::move(downloading);
      },
      boost::asio::detached);
  // Waits until the second request has arrived and its deadline is set; advancing earlier could
  // pass before there was a timer to fire.
  ASSERT_TRUE(qel::test::run_until(io, [&] { return server_->requests().size() == 2 && clock.next_deadline(); }));
  // A fresh limit for the second hop would put the deadline 600 s later than this.
  EXPECT_EQ(clock.next_deadline(), start + kInstallerTimeLimit) << "the second hop gets what is left";
  // Together with the 600 s of the first hop this makes 900 s since the start, enough to reach the
  // shared limit.
  clock.advance(300s);
  ASSERT_TRUE(qel::test::run_until(io, [&] { return got.has_value(); }));
  EXPECT_EQ(got->error(), "downloading the update: the request timed out");
  // The server outlives this test's local clock, which the handler refers to, so the handler is
  // removed before the clock goes.
  server_->on_request(nullptr);
}

TEST_F(UpdateTest, TheFolderMustBePrivate) {
  // Has to match the name private_update_folder uses, or the prepared link and permissions would
  // never be looked at.
  const auto folder = root_ / ("QEL-update-" + std::to_string(::geteuid()));
  std::filesystem::create_directories(root_ / "elsewhere");
  std::filesystem::create_directory_symlink(root_ / "elsewhere", folder);
  EXPECT_FALSE(private_update_folder(root_));
  // Removes the link itself and leaves its target in place.
  std::filesystem::remove(folder);
  std::filesystem::create_directory(folder);
  // Set after creation, so the process's umask cannot narrow the mode and hide the case.
  std::filesystem::permissions(folder, std::filesystem::perms(0777));
  EXPECT_FALSE(private_update_folder(root_));
  std::filesystem::permissions(folder, std::filesystem::perms(0700));
  EXPECT_TRUE(private_update_folder(root_));

  // The task sends its one event with the failure text.
  AccountEvents events;
  // Reading by others is already too much: 0755 is refused although only the owner can write. The
  // empty release does not matter, because the folder is rejected before its address is used.
  std::filesystem::permissions(folder, std::filesystem::perms(0755));
  qel::test::run_sync(download_update_task(AccountTaskContext{control_, events.sender(), {}}, Release{}, root_, options_));
  auto got = events.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(std::get<event::UpdateDownloaded>(got.front()).result.error().find("not private"), std::string::npos);
}

}  // namespace
}  // namespace qel::gui
