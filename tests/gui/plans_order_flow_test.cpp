// An order followed from the purchase window to paid and to closed against
// the test control plane's payment endpoints, with the account model taking
// the tasks' events and the windows drawn in a headless frame; and the
// renewal reminder shown once a day.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <filesystem>
#include <fstream>

#include "control_plane/test_control_plane.hpp"
#include "plans_bench.hpp"
#include "qel-control/control_plane.hpp"
#include "qel-gui/account/starters.hpp"
#include "qel-gui/screens/plan_usage.hpp"
#include "qel-gui/screens/plans_prompts.hpp"
#include "run_sync.hpp"
#include "started_pool.hpp"

namespace qel::gui::test {
namespace {

using testcp::Reply;
using testcp::TestControlPlane;

class IoRuntime final : public account::AccountRuntime {
 public:
  explicit IoRuntime(boost::asio::io_context& io) : io_(io) {}
  void spawn(std::string_view, boost::asio::awaitable<void> body) override {
    boost::asio::co_spawn(io_, std::move(body), boost::asio::detached);
  }
  core::WorkerPool& blocking() override { return pool_; }

 private:
  boost::asio::io_context& io_;
  std::unique_ptr<core::WorkerPool> pool_owner_ = qel::test::started_pool(1);
  core::WorkerPool& pool_ = *pool_owner_;
};

std::string order_json(std::string const& status) {
  return R"({"order_no":"o-7","amount":"19.90","paytype":"card","status":")" + status +
         R"(","currency":"USD","product_name":"Pro","pay_url":"https://pay.example.test/o-7"})";
}

Offer pro(std::vector<Price> prices = {}) {
  Offer o;
  o.id = "p-1";
  o.name = "Pro";
  o.prices = std::move(prices);
  return o;
}

class PlansOrderFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("qel-plans-flow-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_ / "program");
    auto s = TestControlPlane::start();
    ASSERT_TRUE(s) << s.error().display();
    server_ = std::move(*s);
    auto id = core::Identity::generate();
    ASSERT_TRUE(id);
    control::ControlOptions options;
    options.program_dir = folder_ / "program";
    options.clock = &clock_;
    auto cp = control::ControlPlane::open(server_->address(), std::move(*id), folder_, options);
    ASSERT_TRUE(cp) << cp.error().display();
    cp->get()->store_session("tok");
    account_ = std::make_unique<account::AccountState>(clock_);
    account_->state_folder = folder_;
    account_->control_plane = *cp;
    account_->runtime = std::make_shared<IoRuntime>(io_);
    account_->open_url = [this](std::string const& url) { opened_.push_back(url); };
    // No release check and no upload in the way of this flow.
    account_->last_update_check = clock_.now();
  }
  void TearDown() override {
    account_.reset();
    std::filesystem::remove_all(folder_);
  }

  // Runs the tasks and lets the model take their events until done holds
  // (a few seconds at most).
  bool settle_until(std::function<bool()> const& done) {
    for (int i = 0; i < 500; ++i) {
      io_.run_for(std::chrono::milliseconds(10));
      io_.restart();
      account::poll_account_events(*account_, false);
      if (done()) return true;
    }
    return false;
  }
  // The order's next poll waits out its 5 s on the test's clock; the clock
  // moved before that wait begins would not end it.
  bool poll_sleeping() const { return clock_.next_deadline() == clock_.now() + std::chrono::seconds(5); }
  // Lets the tasks run up to their next wait.
  void spin() {
    for (int i = 0; i < 5; ++i) {
      io_.run_for(std::chrono::milliseconds(10));
      io_.restart();
      account::poll_account_events(*account_, false);
    }
  }
  std::size_t asked(std::string const& what) const {
    std::size_t n = 0;
    for (auto const& r : server_->requests()) n += r.method + " " + r.target == what;
    return n;
  }
  std::int64_t wall() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.wall_now().time_since_epoch()).count();
  }

  auto prompts() {
    return [this] {
      return screens::account_prompts(*account_, bench_.fonts(), kit::Language::en, false,
                                      screens::account_hooks(*account_));
    };
  }

  boost::asio::io_context io_;
  core::ManualClock clock_;
  std::filesystem::path folder_;
  std::unique_ptr<TestControlPlane> server_;
  std::unique_ptr<account::AccountState> account_;
  std::vector<std::string> opened_;
  PlansBench bench_{kit::Language::en};
};

TEST_F(PlansOrderFlow, FromThePurchaseWindowToPaid) {
  server_->script("POST", "/v1/pay/orders", Reply::json(200, order_json("pending")));
  server_->script("GET", "/v1/pay/orders/o-7",
                  std::vector{Reply::json(200, order_json("pending")), Reply::json(200, order_json("paid"))});
  auto& a = *account_;
  a.purchase_window = pro({{"USD", 1990}});
  a.pay_methods = {{"card", "Card", "visa", "card"}};
  a.pay_methods_known = true;  // as fetched: a load leaves them
  auto body = prompts();
  bench_.settle(body);
  bench_.click(*bench_.item("card"), body);
  EXPECT_TRUE(a.order_creating);
  EXPECT_FALSE(a.purchase_window);
  ASSERT_TRUE(settle_until([&] { return a.current_order.has_value(); }));
  for (auto const& r : server_->requests())
    if (r.method == "POST" && r.target == "/v1/pay/orders") {
      EXPECT_EQ(r.body, R"({"paytype":"card","plan_id":"p-1"})");
    }
  // The order is shown waiting, its page opened, the plan watched.
  ASSERT_TRUE(a.current_order);
  EXPECT_FALSE(a.order_creating);
  EXPECT_EQ(opened_, (std::vector<std::string>{"https://pay.example.test/o-7"}));
  EXPECT_TRUE(a.plan_watch);
  bench_.settle(body);
  EXPECT_EQ(bench_.ids(DrawnItem::Kind::button), (std::vector<std::string>{"payment-open", "payment-later"}));
  EXPECT_TRUE(bench_.has_text("Waiting for payment"));
  EXPECT_TRUE(bench_.has_text("Pro  USD 19.90"));

  // Each poll asks 5 s after the last answer: still pending, then paid.
  std::size_t polls = 0;
  for (char const* status : {"pending", "paid"}) {
    // The last answer may still be on its way: the next poll is set up
    // once it is taken.
    ASSERT_TRUE(settle_until([&] { return poll_sleeping(); })) << status;
    EXPECT_EQ(asked("GET /v1/pay/orders/o-7"), polls) << "asked before its 5 s";
    clock_.advance(std::chrono::seconds(5));
    ++polls;
    ASSERT_TRUE(settle_until([&] { return asked("GET /v1/pay/orders/o-7") == polls && a.current_order->status == status; }))
        << status;
  }
  bench_.settle(body);
  EXPECT_TRUE(bench_.has_text("Payment received"));
  EXPECT_EQ(bench_.ids(DrawnItem::Kind::button), (std::vector<std::string>{"payment-ok"}));
  // Paid reloads the account; the poll ends.
  EXPECT_TRUE(settle_until([&] { return asked("GET /v1/me") > 0; }));
  clock_.advance(std::chrono::seconds(5));
  spin();
  EXPECT_EQ(asked("GET /v1/pay/orders/o-7"), 2u);
  bench_.click(*bench_.item("payment-ok"), body);
  EXPECT_FALSE(a.current_order);
}

TEST_F(PlansOrderFlow, ClosedEndsThePollAndAFailedOrderIsShown) {
  server_->script("POST", "/v1/pay/orders",
                  std::vector{Reply::json(200, order_json("pending")),
                              Reply::json(429, R"({"error":"too_many_orders","message":"slow down"})")});
  server_->script("GET", "/v1/pay/orders/o-7", Reply::json(200, order_json("closed")));
  auto& a = *account_;
  auto body = prompts();
  a.purchase_window = pro();
  a.pay_methods = {{"alipay", "Alipay", "", ""}};
  a.pay_methods_known = true;  // as fetched: a load leaves them
  bench_.settle(body);
  bench_.click(*bench_.item("alipay"), body);
  ASSERT_TRUE(settle_until([&] { return a.current_order.has_value(); }));
  spin();
  clock_.advance(std::chrono::seconds(5));
  ASSERT_TRUE(settle_until([&] { return a.current_order->status == "closed"; }));
  bench_.settle(body);
  EXPECT_TRUE(bench_.has_text("Order closed"));
  EXPECT_TRUE(bench_.has_text("This order was not paid in time."));
  // No further poll once closed.
  clock_.advance(std::chrono::seconds(10));
  spin();
  EXPECT_EQ(asked("GET /v1/pay/orders/o-7"), 1u);
  bench_.click(*bench_.item("payment-ok"), body);
  EXPECT_FALSE(a.current_order);

  // The second order is refused: the order-failed window tells why.
  a.purchase_window = pro();
  bench_.settle(body);
  bench_.click(*bench_.item("alipay"), body);
  ASSERT_TRUE(settle_until([&] { return a.order_failure.has_value(); }));
  EXPECT_FALSE(a.order_creating);
  bench_.settle(body);
  EXPECT_TRUE(bench_.has_text("Could not place the order"));
  EXPECT_TRUE(bench_.has_text("Too many payment attempts. Try again in a moment."));
  bench_.click(*bench_.item("order-failed-ok"), body);
  EXPECT_FALSE(a.order_failure);
}

TEST_F(PlansOrderFlow, TheRenewalReminderComesOnceADay) {
  auto& a = *account_;
  records::Entitlement e;
  e.plan = "Pro";
  e.expires_at = wall() + 3600 * 10;
  a.me.emplace().entitlement = e;
  a.me->device_id = "dev";
  a.stale = false;
  account::poll_account_events(a, false);
  ASSERT_TRUE(a.renewal_reminder_open);
  std::ifstream in(folder_ / "renewal-reminded.txt");
  std::string day((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(day, std::to_string(wall() / 86400));
  // Later clears it; a second run on the same day does not show it again.
  auto body = prompts();
  bench_.settle(body);
  EXPECT_TRUE(bench_.has_text("Renewal reminder"));
  bench_.click(*bench_.item("reminder-later"), body);
  EXPECT_FALSE(a.renewal_reminder_open);
  // A new run of the program with the same plan: reminded or not.
  auto another_run = [&] {
    account::AccountState run(clock_);
    run.state_folder = folder_;
    run.last_update_check = clock_.now();
    run.me.emplace().entitlement = e;
    run.me->device_id = "dev";
    account::poll_account_events(run, false);
    return run.renewal_reminder_open;
  };
  EXPECT_FALSE(another_run());
  // The next day it comes again.
  std::ofstream(folder_ / "renewal-reminded.txt") << (wall() / 86400 - 1);
  EXPECT_TRUE(another_run());
}

}  // namespace
}  // namespace qel::gui::test
