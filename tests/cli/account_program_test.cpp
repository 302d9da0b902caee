// The `account` subcommand as a process against the test control plane on
// loopback: which sign-in it chooses (password, guest, a stored session
// kept or refused), what each request carries, the session it leaves
// sealed in the state folder, and the report and exit code of each way it
// fails. Each run stops before a tunnel: the node list it gets is empty or
// lacks the asked-for node.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control_plane/test_control_plane.hpp"
#include "program_runner.hpp"
#include "qel-control/control_plane.hpp"
#include "qel-control/identity_file.hpp"
#include "file_text.hpp"

namespace qel::test {
namespace {

namespace fs = std::filesystem;
using testcp::LoggedRequest;
using testcp::Reply;
using testcp::TestControlPlane;

// With no nodes to choose from, a run that signs in successfully still ends in an error, before
// any tunnel.
constexpr const char* kNoNodes = R"({"nodes":[]})";

// Doubled braces are fmt's escape for one literal brace, so only the token and the kind are filled
// in. Both go in unescaped and must not contain quotes or backslashes.
std::string signed_in(std::string_view token, std::string_view kind) {
  return fmt::format(R"({{"token":"{}","user":{{"id":"u-9","kind":"{}","email":"user@example.com"}}}})", token, kind);
}

using qel::test::file_text;

// Keeps the log's order, so that comparing the result also checks the sequence of the requests.
std::vector<std::string> targets(const std::vector<LoggedRequest>& log) {
  std::vector<std::string> out;
  for (const auto& r : log) out.push_back(r.method + " " + r.target);
  return out;
}

// Gives each test its own server and state folder. account() runs the real program, while the two
// session helpers open the same folder in this process through the client library, to prepare or
// inspect what the program sees.
class AccountProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = TestControlPlane::start();
    ASSERT_TRUE(s) << s.error().display();
    server_ = std::move(*s);
    server_->script("GET", "/v1/nodes", Reply::json(200, kNoNodes));
    // The process id keeps test processes running side by side apart, the counter keeps folders
    // within one process apart. A folder left behind under a reused process id is removed before
    // use.
    state_ = fs::temp_directory_path() / fmt::format("qel-cli-account-{}-{}", ::getpid(), counter_++);
    fs::remove_all(state_);
    fs::create_directories(state_);
  }
  void TearDown() override { fs::remove_all(state_); }

  // The caller's arguments follow the fixed ones, and env is added to the environment that
  // ProgramOptions starts with.
  ProgramResult account(std::vector<std::string> args, std::vector<std::string> env = {}) {
    std::vector<std::string> argv{client_program(), "account", "--control", server_->address(), "--state-dir",
                                  state_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProgramOptions options;
    options.env.insert(options.env.end(), env.begin(), env.end());
    return run_program(argv, options);
  }

  // The session as the next run of the program would read it.
  std::optional<std::string> stored_session() {
    // A failure comes back as text in parentheses: a comparison with the expected token then fails
    // and prints the cause.
    auto identity = control::load_or_create_identity(state_);
    if (!identity) return "(no identity: " + identity.error().display() + ")";
    auto cp = control::ControlPlane::open(server_->address(), *identity, state_);
    if (!cp) return "(not opened: " + cp.error().display() + ")";
    return (*cp)->session();
  }
  void store_session(std::string token) {
    // Creates the identity when the folder has none, and the program's run then loads that same
    // one. ASSERT leaves only this helper, not the test that called it.
    auto identity = control::load_or_create_identity(state_);
    ASSERT_TRUE(identity);
    auto cp = control::ControlPlane::open(server_->address(), *identity, state_);
    ASSERT_TRUE(cp);
    (*cp)->store_session(std::move(token));
  }

  static inline int counter_ = 0;
  std::unique_ptr<TestControlPlane> server_;
  fs::path state_;
};

// No e-mail and no stored session: the program goes straight to the guest sign-in, with no probe
// of GET /v1/me before it.
TEST_F(AccountProgram, GuestSignInProvesTheDeviceAndSealsTheSession) {
  server_->script("POST", "/v1/auth/guest", Reply::json(200, signed_in("guest-1", "guest")));
  auto r = account({});
  EXPECT_EQ(r.code, 1);
  // Other output may come before the report, so the comparison starts at "Error: " and covers
  // everything up to the end.
  EXPECT_EQ(r.err.substr(r.err.find("Error: ")), "Error: no node is available for this account\n");

  const auto log = server_->requests();
  EXPECT_THAT(targets(log), ::testing::ElementsAre("POST /v1/auth/challenge", "POST /v1/auth/guest", "GET /v1/me",
                                                  "GET /v1/nodes"));
  // No challenge endpoint (404 not_found): the time-stamped proof.
  const auto proof = nlohmann::json::parse(log[1].body);
  // nlohmann::json keeps object keys sorted, so this list is alphabetical whatever order the
  // client sent. ElementsAre also refuses additional fields.
  std::vector<std::string> keys;
  for (const auto& [k, v] : proof.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("name", "nonce", "platform", "public_key", "signature"));
  EXPECT_EQ(proof["platform"], "linux");
  // The sign-in itself has no token to send; the request after it must carry the one just
  // received.
  EXPECT_EQ(log[1].header("authorization"), std::nullopt);
  EXPECT_EQ(log[2].header("authorization"), "Bearer guest-1");

  const std::string file = file_text(state_ / "session.txt");
  EXPECT_TRUE(file.starts_with("dpapi:")) << file;
  // Both checks are needed: the token is not readable in the file, yet the client library gets it
  // back, so it was sealed and not dropped.
  EXPECT_EQ(file.find("guest-1"), std::string::npos);
  EXPECT_EQ(stored_session(), "guest-1");
}

TEST_F(AccountProgram, PasswordFromTheEnvironmentSignsInWithoutAWarning) {
  server_->script("POST", "/v1/auth/login", Reply::json(200, signed_in("user-1", "email")));
  store_session("older");
  auto r = account({"--email", "user@example.com", "--node", "Test Node"}, {"QEL_PASSWORD=s3cret"});
  // Exit code 1 comes from the missing node, not from the sign-in, which succeeds here.
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.substr(r.err.find("Error: ")), "Error: no node named Test Node is available\n");
  // The password arrived through the variable, so nothing about its visibility may be printed, nor
  // the password itself.
  EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr("visible to other users")));
  EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr("s3cret")));

  const auto log = server_->requests();
  // With credentials, no probe of the stored session: it rides along.
  EXPECT_THAT(targets(log), ::testing::ElementsAre("POST /v1/auth/challenge", "POST /v1/auth/login", "GET /v1/me",
                                                  "GET /v1/nodes"));
  EXPECT_EQ(log[1].header("authorization"), "Bearer older");
  const auto body = nlohmann::json::parse(log[1].body);
  EXPECT_EQ(body["email"], "user@example.com");
  EXPECT_EQ(body["password"], "s3cret");
  // The device proof is nested under "device" here, while the guest request has its fields at the
  // top level.
  EXPECT_TRUE(body["device"].contains("signature"));
  EXPECT_EQ(stored_session(), "user-1");
}

// Only the 401 leads to a new guest sign-in and a replaced token. After the 403 the run carries on
// with the stored session, which stays as it was.
TEST_F(AccountProgram, StoredSessionsAreProbedAndOnlyAnUnauthorizedOneIsReplaced) {
  struct Case {
    std::string name;
    std::vector<Reply> me;
    std::vector<std::string> requests;
    std::string session_after;
  };
  const std::string me = testcp::me_body({});
  const std::vector<Case> cases = {
      {"still accepted", {Reply::json(200, me)}, {"GET /v1/me", "GET /v1/me", "GET /v1/nodes"}, "kept"},
      {"refused unauthorized",
       {Reply::json(401, R"({"error":"unauthorized","message":"sign in again"})"), Reply::json(200, me)},
       {"GET /v1/me", "POST /v1/auth/challenge", "POST /v1/auth/guest", "GET /v1/me", "GET /v1/nodes"},
       "guest-2"},
      {"refused otherwise",
       {Reply::json(403, R"({"error":"forbidden","message":"not now"})"), Reply::json(200, me)},
       {"GET /v1/me", "GET /v1/me", "GET /v1/nodes"},
       "kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs an empty request log and a fresh folder, or it would see the previous row's
    // requests and session. The calls stay paired with the framework's own SetUp before the test
    // and TearDown after it.
    TearDown();
    SetUp();
    server_->script("GET", "/v1/me", c.me);
    server_->script("POST", "/v1/auth/guest", Reply::json(200, signed_in("guest-2", "guest")));
    store_session("kept");
    auto r = account({});
    // Every row ends with this code because the node list is empty; the requests and the stored
    // session tell the rows apart.
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(targets(server_->requests()), ::testing::ElementsAreArray(c.requests));
    EXPECT_EQ(stored_session(), c.session_after);
  }
}

TEST_F(AccountProgram, RefusalsAreReportedWithTheirCauseAndExitOne) {
  struct Case {
    std::string name;
    std::string method, path;
    Reply reply;
    std::vector<std::string> args;
    std::string report;
  };
  // The first three rows fail at the sign-in, the last one after it, on a null device_id. The 503
  // has an HTML body with no message to quote, so its report is made from the HTTP status.
  const std::vector<Case> cases = {
      {"wrong password", "POST", "/v1/auth/login",
       Reply::json(401, R"({"error":"invalid_credentials","message":"wrong e-mail or password"})"),
       {"--email", "user@example.com"},
       "Error: wrong e-mail or password\n"},
      {"guest sign-in refused", "POST", "/v1/auth/guest",
       Reply::json(403, R"({"error":"guest_disabled","message":"guest accounts are closed"})"),
       {},
       "Error: signing in as a guest (use --email for a device that belongs to an account)\n\nCaused by:\n"
       "    guest accounts are closed\n"},
      {"control plane down", "POST", "/v1/auth/guest", Reply{.status = 503, .body = "<html>down</html>"},
       {},
       "Error: signing in as a guest (use --email for a device that belongs to an account)\n\nCaused by:\n"
       "    the service cannot be reached: HTTP 503 Service Unavailable\n"},
      {"no room for this device", "GET", "/v1/me",
       Reply::json(200, R"({"user":{"id":"u-9","kind":"guest"},"device_id":null,"entitlement":null,"devices":[]})"),
       {},
       "Error: the account has reached its number of devices: remove one on a device that is signed in\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    server_->script("POST", "/v1/auth/login", Reply::json(200, signed_in("user-1", "email")));
    server_->script("POST", "/v1/auth/guest", Reply::json(200, signed_in("guest-1", "guest")));
    // Scripted last, so that the row's reply takes the place of the successful one for the same
    // path; the other steps keep their success.
    server_->script(c.method, c.path, c.reply);
    // The variable is set for every row, but those without --email are still expected to sign in
    // as guests.
    auto r = account(c.args, {"QEL_PASSWORD=wrong"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    const auto at = r.err.find("Error: ");
    // Stops here when the report is missing, since substr with npos would throw.
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(at), c.report);
    // Nothing after a failed step: no node list.
    for (const auto& t : targets(server_->requests())) EXPECT_NE(t, "GET /v1/nodes");
  }
}

}  // namespace
}  // namespace qel::test
