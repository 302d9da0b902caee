// The account model's control-plane tasks against the test control plane:
// what each sends, the one event it ends with, and the session it leaves.

#include <atomic>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "control_plane/test_control_plane.hpp"
#include "qel-control/control_plane.hpp"
#include "qel-control/request.hpp"
#include "qel-gui/account/state_setup.hpp"
#include "qel-gui/account/tasks.hpp"
#include "run_sync.hpp"

namespace qel::gui {
namespace {

using testcp::Reply;
using testcp::TestControlPlane;

// Runs the account model's tasks one at a time against a loopback control plane and checks three
// results: the requests the server logged, the single event the task sent, and the session left in
// the client. A test opens a client first, then passes a fresh context to a task and drives it to
// its end on the fixture's own io_context. The context ties the task to the client, the event
// channel and the repaint counter. The server's request log grows over the whole test, so counts
// taken late include earlier calls.
class AccountTasks : public testing::Test {
 protected:
  // The process id in the folder name keeps parallel test processes apart, and removing the folder
  // first clears what an earlier process with the same id may have left behind.
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("qel-account-tasks-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_ / "program");
    auto s = TestControlPlane::start();
    ASSERT_TRUE(s) << s.error().display();
    server_ = std::move(*s);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  void open(std::optional<std::string> channel = std::nullopt) {
    // Written before the client is opened, so the channel is already on disk. With no argument no
    // file is made, which the tests expecting bodies without a channel rely on.
    if (channel) std::ofstream(folder_ / "channel.txt") << *channel;
    auto id = core::Identity::generate();
    ASSERT_TRUE(id);
    control::ControlOptions options;
    options.program_dir = folder_ / "program";
    // Time stands still for the client unless a test advances this clock, so waits can be checked
    // to the millisecond.
    options.clock = &clock_;
    auto cp = control::ControlPlane::open(server_->address(), std::move(*id), folder_, options);
    ASSERT_TRUE(cp) << cp.error().display();
    control_ = *cp;
  }
  // The client as the window opens its own.
  void open_as_window() {
    account::WindowAccountSetup setup;
    setup.addresses = server_->address();
    setup.model.state_folder = folder_ / "window";
    setup.model.clock = &clock_;
    auto opened = account::open_window_account(window_, std::move(setup));
    ASSERT_TRUE(opened) << opened.error().display();
    control_ = window_->control_plane;
  }
  // The repaint callback captures the fixture, so a context must not be used after the test object
  // is gone.
  AccountTaskContext ctx() { return AccountTaskContext{control_, events_.sender(), [this] { ++repaints_; }}; }

  // Runs the task and returns the one event it sent.
  AccountEvent run(boost::asio::awaitable<void> task) {
    qel::test::run_sync(io_, std::move(task));
    auto got = events_.drain();
    EXPECT_EQ(got.size(), 1u);
    // Exactly one repaint per task; exchange also resets the counter, so the next run in the same
    // test starts from zero.
    EXPECT_EQ(repaints_.exchange(0), 1);
    return got.empty() ? AccountEvent{event::SignedOut{}} : std::move(got.front());
  }
  // Compares method and whole target exactly, query string included, and keeps the log's order, so
  // back() is the latest matching call.
  std::vector<testcp::LoggedRequest> asked(std::string_view method_path) const {
    std::vector<testcp::LoggedRequest> out;
    for (auto& r : server_->requests())
      if (r.method + " " + r.target == method_path) out.push_back(r);
    return out;
  }
  // Only for endpoints called once so far in the test: a second call fails the count. With no call
  // it returns a null value instead of parsing nothing.
  nlohmann::json body_of(std::string_view method_path) const {
    auto r = asked(method_path);
    EXPECT_EQ(r.size(), 1u) << method_path;
    return r.empty() ? nlohmann::json() : nlohmann::json::parse(r.front().body);
  }

  boost::asio::io_context io_;
  // Declared before control_ and window_, which are opened with its address: members are destroyed
  // in reverse order, so the clock goes after them.
  core::ManualClock clock_;
  std::filesystem::path folder_;
  std::unique_ptr<TestControlPlane> server_;
  std::shared_ptr<control::ControlPlane> control_;
  std::optional<account::AccountState> window_;
  AccountEvents events_;
  std::atomic<int> repaints_{0};
};

// An error of another kind gives a text that matches no expected code, so the comparison fails
// readably instead of following a null pointer.
std::string code_of(const Error& e) {
  const auto* c = e.root_as<records::ControlError>();
  return c ? control::control_error_code(*c) : "not a control error";
}

// nlohmann::json keeps object keys sorted, so expected lists must be alphabetical, whatever order
// the task filled the body in.
std::vector<std::string> keys(const nlohmann::json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(PercentEncode, OnlyUnreservedBytesStay) {
  // Encoding works on bytes, not characters: the two UTF-8 bytes of one letter become %C3%BC, with
  // upper-case hex digits. A percent sign is encoded too, so input that is already encoded would
  // be encoded twice.
  EXPECT_EQ(percent_encode_segment("a b/\xC3\xBC"), "a%20b%2F%C3%BC");
  EXPECT_EQ(percent_encode_segment("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(percent_encode_segment("?#%"), "%3F%23%25");
  EXPECT_EQ(percent_encode_segment(""), "");
}

TEST(EventChannel, ASendAfterTheReceiverIsGoneFails) {
  AccountSender sender;
  {
    AccountEvents events;
    sender = events.sender();
    EXPECT_TRUE(sender.send(event::SignedOut{}));
    EXPECT_EQ(events.drain().size(), 1u);
    EXPECT_TRUE(events.drain().empty());
  }
  // The channel died with the inner block while the sender lives on; sending then reports false
  // rather than throwing.
  EXPECT_FALSE(sender.send(event::SignedOut{}));
}

TEST_F(AccountTasks, GuestSignInProvesTheDeviceAndStoresTheSession) {
  open();
  auto e = run(guest_sign_in_task(ctx()));
  ASSERT_EQ(e.index(), 0u);
  EXPECT_TRUE(std::get<event::GuestSignedIn>(e).result);
  EXPECT_EQ(control_->session(), "tok-u-1");
  // No challenge endpoint (404): the time-stamped proof, without a channel.
  EXPECT_EQ(asked("POST /v1/auth/challenge").size(), 1u);
  // The exact key list also proves that no "channel" key is sent when there is no channel file.
  auto body = body_of("POST /v1/auth/guest");
  EXPECT_EQ(keys(body), (std::vector<std::string>{"name", "nonce", "platform", "public_key", "signature"}));
  EXPECT_EQ(body["platform"], "linux");
}

TEST_F(AccountTasks, GuestSignInCarriesTheChannelAndStopsOnAnotherChallengeRefusal) {
  open("promo-1");
  auto e = run(guest_sign_in_task(ctx()));
  ASSERT_TRUE(std::get<event::GuestSignedIn>(e).result);
  EXPECT_EQ(body_of("POST /v1/auth/guest")["channel"], "promo-1");

  // Cleared first, so the last check shows that the refused attempt stored nothing rather than
  // finding the first sign-in's token.
  control_->store_session(std::nullopt);
  // A 404 on the challenge lets the sign-in go on without one; this 429 must end it before the
  // guest request.
  server_->script("POST", "/v1/auth/challenge",
                  Reply::json(429, R"({"error":"too_many_requests","message":"slow down"})"));
  e = run(guest_sign_in_task(ctx()));
  auto& r = std::get<event::GuestSignedIn>(e).result;
  ASSERT_FALSE(r);
  EXPECT_EQ(code_of(r.error()), "too_many_requests");
  EXPECT_EQ(asked("POST /v1/auth/guest").size(), 1u);  // only the first
  EXPECT_EQ(control_->session(), std::nullopt);
}

TEST_F(AccountTasks, EmailSignInBodies) {
  open();
  struct Case {
    SignInSecret secret;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases{
      {PasswordSecret{"pw"}, {"device", "email", "password"}},
      {CodeSecret{"123456", std::nullopt}, {"code", "device", "email"}},
      {CodeSecret{"123456", "new-pw"}, {"code", "device", "email", "new_password"}},
  };
  for (const auto& c : cases) {
    server_->script("POST", "/v1/auth/login", Reply::json(200, R"({"token":"t-mail","user":{"id":"u","kind":"email"}})"));
    auto e = run(sign_in_task(ctx(), "a@example.com", c.secret));
    ASSERT_EQ(e.index(), 3u);
    EXPECT_TRUE(std::get<event::EmailSignedIn>(e).result);
    // Each round adds a login to the log, so the body is taken from the last entry; body_of would
    // fail from the second round on.
    auto all = asked("POST /v1/auth/login");
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(keys(nlohmann::json::parse(all.back().body)), c.keys);
  }
  EXPECT_EQ(control_->session(), "t-mail");

  // A refused sign-in leaves the session as it was.
  server_->script("POST", "/v1/auth/login", Reply::json(401, R"({"error":"bad_password","message":"no"})"));
  auto e = run(sign_in_task(ctx(), "a@example.com", PasswordSecret{"x"}));
  EXPECT_EQ(code_of(std::get<event::EmailSignedIn>(e).result.error()), "bad_password");
  EXPECT_EQ(control_->session(), "t-mail");
}

TEST_F(AccountTasks, AccountLoadAsksForNodesOnlyAfterTheAccount) {
  open_as_window();
  control_->store_session("tok");
  auto e = run(load_account_task(ctx()));
  auto& loaded = std::get<event::AccountLoaded>(e).result;
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ((*loaded)->me.user.id, "u-1");
  ASSERT_EQ((*loaded)->nodes.size(), 1u);
  EXPECT_EQ(asked("GET /v1/me").front().header("authorization"), "Bearer tok");

  // The body is not JSON, so the error text is built from the HTTP status alone.
  server_->script("GET", "/v1/me", Reply::json(503, "<html>down</html>"));
  e = run(load_account_task(ctx()));
  EXPECT_EQ(std::get<event::AccountLoaded>(e).result.error().display(), "the service cannot be reached: HTTP 503");
  // Still the one request from the first load: a failed account request ends the task before it
  // asks for nodes.
  EXPECT_EQ(asked("GET /v1/nodes").size(), 1u);

  // The account answers again and only the nodes fail; the load as a whole is then an error, with
  // no partial result.
  server_->script("GET", "/v1/me", Reply::json(200, testcp::me_body({})));
  server_->script("GET", "/v1/nodes", Reply::json(500, R"({"error":"internal","message":"x"})"));
  e = run(load_account_task(ctx()));
  EXPECT_EQ(code_of(std::get<event::AccountLoaded>(e).result.error()), "internal");
}

TEST_F(AccountTasks, SignOutForgetsTheSessionEvenWhenUnreachable) {
  open();
  control_->store_session("tok");
  // Every endpoint now fails, so the session can only disappear through the client's own doing,
  // both in memory and on disk.
  server_->script_all(Reply::json(502, ""));
  auto e = run(sign_out_task(ctx()));
  EXPECT_EQ(e.index(), 9u);
  EXPECT_EQ(control_->session(), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(control_->session_file()));
}

TEST_F(AccountTasks, ManagementCallsAndTheirBodies) {
  open();
  control_->store_session("tok");
  // Unencoded, the slash would split the id into two path segments and the question mark would
  // start a query.
  auto e = run(remove_device_task(ctx(), "d/1?x"));
  EXPECT_TRUE(std::get<event::DeviceRemoved>(e).result);
  EXPECT_EQ(asked("DELETE /v1/devices/d%2F1%3Fx").size(), 1u);

  e = run(save_nickname_task(ctx(), "Ann"));
  EXPECT_EQ(std::get<event::ProfileChanged>(e).field, ProfileField::Nickname);
  EXPECT_EQ(body_of("PATCH /v1/me"), nlohmann::json({{"nickname", "Ann"}}));

  // No old password is given, so the body must leave that key out rather than send a null.
  e = run(set_password_task(ctx(), "new", std::nullopt));
  EXPECT_EQ(std::get<event::ProfileChanged>(e).field, ProfileField::Password);
  EXPECT_EQ(body_of("POST /v1/me/password"), nlohmann::json({{"new", "new"}}));

  e = run(bind_email_task(ctx(), "a@example.com", "42"));
  EXPECT_EQ(std::get<event::ProfileChanged>(e).field, ProfileField::Email);
  EXPECT_TRUE(std::get<event::ProfileChanged>(e).result);

  e = run(redeem_task(ctx(), "CODE-1"));
  EXPECT_TRUE(std::get<event::Redeemed>(e).result);

  // A refused deletion keeps the session; a successful one forgets it.
  server_->script("DELETE", "/v1/me",
                  std::vector{Reply::json(403, R"({"error":"bad_code","message":"no"})"), Reply::json(204, "")});
  e = run(delete_account_task(ctx(), std::nullopt, "999"));
  EXPECT_EQ(code_of(std::get<event::AccountDeleted>(e).result.error()), "bad_code");
  EXPECT_EQ(control_->session(), "tok");
  e = run(delete_account_task(ctx(), "pw", std::nullopt));
  EXPECT_TRUE(std::get<event::AccountDeleted>(e).result);
  EXPECT_EQ(control_->session(), std::nullopt);
  auto deletes = asked("DELETE /v1/me");
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_EQ(deletes[0].body, R"({"code":"999"})");
  EXPECT_EQ(deletes[1].body, R"({"password":"pw"})");
}

TEST_F(AccountTasks, PurchaseCallsWithAndWithoutAChannel) {
  open("shop");
  control_->store_session("tok");
  auto e = run(pay_methods_task(ctx()));
  EXPECT_EQ(std::get<event::PayMethodsLoaded>(e).methods.size(), 1u);
  EXPECT_EQ(asked("GET /v1/pay/methods?ch=shop").size(), 1u);
  e = run(create_order_task(ctx(), "p-1", "card"));
  ASSERT_TRUE(std::get<event::OrderCreated>(e).result);
  // Compared as raw text, so key order counts too. The channel is named "ch" here, but "channel"
  // in the guest sign-in.
  EXPECT_EQ(asked("POST /v1/pay/orders").front().body, R"({"ch":"shop","paytype":"card","plan_id":"p-1"})");

  // Failures the account model only sees as "nothing".
  server_->script("GET", "/v1/pay/methods", Reply::json(200, R"({"other":[]})"));
  e = run(pay_methods_task(ctx()));
  EXPECT_TRUE(std::get<event::PayMethodsLoaded>(e).methods.empty());
  server_->script("GET", "/v1/site", Reply::json(500, ""));
  e = run(site_task(ctx()));
  EXPECT_FALSE(std::get<event::SiteLoaded>(e).site);

  e = run(plans_task(ctx()));
  ASSERT_TRUE(std::get<event::PlansLoaded>(e).result);
  EXPECT_EQ(std::get<event::PlansLoaded>(e).result->front().prices.front().amount_minor, 999);
  e = run(claim_daily_task(ctx()));
  ASSERT_TRUE(std::get<event::DailyClaimed>(e).result);
  EXPECT_EQ(std::get<event::DailyClaimed>(e).result->plan, "free");
}

TEST_F(AccountTasks, OrderStateAsksFiveSecondsAfterItStarts) {
  open();
  bool done = false;
  // Spawned by hand because run() would block until the task ends, while this one waits for a
  // clock that the test itself must move.
  boost::asio::co_spawn(io_, order_state_task(ctx(), "o/1"), [&](std::exception_ptr) { done = true; });
  // Lets the task reach its wait before time moves, so the five seconds count from the clock's
  // starting value: nothing is asked at 4999 ms, one request goes out at 5000 ms.
  qel::test::run_ready(io_);
  clock_.advance(std::chrono::milliseconds(4999));
  qel::test::run_ready(io_);
  EXPECT_TRUE(server_->requests().empty());
  clock_.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(qel::test::run_until(io_, [&] { return done; }));
  EXPECT_EQ(asked("GET /v1/pay/orders/o%2F1").size(), 1u);
  auto got = events_.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<event::OrderState>(got.front()).result->order_no, "o-1");
}

TEST_F(AccountTasks, ATaskEndsNormallyWhenTheWindowIsGone) {
  open();
  // The sender has no receiver and the repaint callback is empty; the task must still make its
  // request and return without throwing.
  AccountTaskContext orphan{control_, AccountSender{}, {}};
  qel::test::run_sync(io_, site_task(orphan));
  EXPECT_EQ(asked("GET /v1/site").size(), 1u);
}

}  // namespace
}  // namespace qel::gui
