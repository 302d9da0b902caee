// The kill-switch subcommands over a recording firewall: what each prints,
// the status's JSON form, and the hold's engage, wait and release.

#include <cstdio>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qel-client/cli/kill_switch_commands.hpp"
#include "run_sync.hpp"
#include "system/killswitch_fakes.hpp"
#include "started_pool.hpp"

namespace qel::client::cli {
namespace {

using ::testing::HasSubstr;
using testing::FakeFirewall;
using testing::TempDir;

// A FILE* whose text can be read back.
class Captured {
 public:
  // open_memstream keeps the addresses of data_ and size_ and writes through them. Both are
  // declared before file_, so their initialisers have run by the time the stream opens; declared
  // after it, they would overwrite what the stream had stored.
  Captured() : file_(::open_memstream(&data_, &size_)) {}
  ~Captured() {
    // Closing comes first because the stream may still write to the buffer, or move it, until
    // then. Afterwards the buffer belongs to the caller, who must free it.
    std::fclose(file_);
    std::free(data_);
  }
  std::FILE* file() { return file_; }
  std::string text() {
    // data_ and size_ are only brought up to date by a flush or a close, so without this the text
    // could be stale or missing.
    std::fflush(file_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

class KillSwitchCommands : public ::testing::Test {
 protected:
  std::shared_ptr<FakeFirewall> firewall_ = std::make_shared<FakeFirewall>();
  TempDir dir_;
  // Members are built in the order of their declaration, so firewall_ and dir_ must stay above
  // this one, which uses both.
  std::shared_ptr<firewall::FirewallKillSwitch> ks_ =
      std::make_shared<firewall::FirewallKillSwitch>(firewall_, firewall::StateStore::in_folder(dir_.path()));
  Captured out_;
};

TEST_F(KillSwitchCommands, StatusWithNothingInstalledDoesNotHold) {
  ASSERT_TRUE(kill_switch_status_command(*ks_, out_.file()));
  EXPECT_EQ(out_.text(), "the kill switch does not hold the network\n");
}

TEST_F(KillSwitchCommands, StatusThatCannotAskTheFirewallFails) {
  firewall_->engine_down = true;
  auto r = kill_switch_status_command(*ks_, out_.file());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().display(), HasSubstr("opening the filtering engine (administrator rights needed) failed"));
  // The query fails before a line is printed, so a caller never sees a half answer on the stream.
  EXPECT_EQ(out_.text(), "");
}

TEST_F(KillSwitchCommands, StatusShowsWhatAHoldLetsThroughInOrder) {
  records::Allow allow;
  allow.tunnel_interface = "qel0";
  allow.endpoints = {*SocketAddr::parse("203.0.113.7:443"), *SocketAddr::parse("[2001:db8::1]:8443")};
  firewall_->interfaces.insert("qel0");
  ASSERT_TRUE(ks_->engage(allow));
  ASSERT_TRUE(kill_switch_status_command(*ks_, out_.file()));
  // The endpoints keep the order in which they were given, IPv6 ones in brackets, and lists
  // without entries are still printed as [].
  EXPECT_EQ(out_.text(),
            "the kill switch holds the network\n"
            "{\n"
            "  \"tunnel_interface\": \"qel0\",\n"
            "  \"endpoints\": [\n"
            "    \"203.0.113.7:443\",\n"
            "    \"[2001:db8::1]:8443\"\n"
            "  ],\n"
            "  \"hosts\": [],\n"
            "  \"local_networks\": []\n"
            "}\n");
}

TEST_F(KillSwitchCommands, StatusWithFiltersButNoStoredStateShowsAnEmptyAllowance) {
  ASSERT_TRUE(ks_->engage(records::Allow{}));
  // Only the stored state goes; the filters stay in the fake firewall. Whether the network is held
  // is thus answered by the firewall, and the allowance falls back to null and empty lists.
  std::filesystem::remove(ks_->store().file());
  ASSERT_TRUE(kill_switch_status_command(*ks_, out_.file()));
  EXPECT_EQ(out_.text(),
            "the kill switch holds the network\n"
            "{\n  \"tunnel_interface\": null,\n  \"endpoints\": [],\n  \"hosts\": [],\n  \"local_networks\": []\n}\n");
}

TEST_F(KillSwitchCommands, ReleaseSaysSoAlsoWhenNothingHeld) {
  ASSERT_TRUE(release_kill_switch_command(*ks_, out_.file()));
  EXPECT_EQ(out_.text(), "the kill switch no longer holds the network\n");
  // The removal is asked of the firewall even though nothing was engaged, so a release can be
  // repeated or run after a lost state.
  EXPECT_THAT(firewall_->take_calls(), ::testing::Contains("remove"));
}

TEST_F(KillSwitchCommands, AFailedReleasePrintsNothing) {
  ASSERT_TRUE(ks_->engage(records::Allow{}));
  // Set only after the engagement, so that the filters are in and just their removal fails.
  firewall_->fail_remove = true;
  auto r = release_kill_switch_command(*ks_, out_.file());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().display(), HasSubstr("committing the filters failed"));
  EXPECT_EQ(out_.text(), "");
  // The plan is still installed after the failure, which is why the command must not print that
  // the network was let go.
  EXPECT_TRUE(firewall_->installed_plan.has_value());
}

TEST_F(KillSwitchCommands, HoldEngagesUntilStoppedThenLetsGo) {
  boost::asio::io_context io;
  std::unique_ptr<core::WorkerPool> pool_owner = qel::test::started_pool(1);
  core::WorkerPool& pool = *pool_owner;
  core::CancelToken stop;
  records::Allow allow;
  allow.hosts = {*IpAddr::parse("198.51.100.1")};
  std::optional<Result<void>> result;
  // The handler fills result when the coroutine ends, so an empty result means that the hold is
  // still waiting.
  boost::asio::co_spawn(io, hold_kill_switch(ks_, pool, allow, stop),
                        [&](std::exception_ptr, Result<void> r) { result = std::move(r); });
  // The engagement runs on the pool: the filters go in, then the state is stored.
  ASSERT_TRUE(test::run_until(io, [&] { return *firewall_->installed() && ks_->store().read().allow == allow; }));
  // Runs whatever is ready once more, so that a hold which wrongly ended right after engaging
  // would have set result by the next check.
  test::run_ready(io);
  EXPECT_FALSE(result.has_value());
  stop.cancel();
  // The loop must be driven again after the cancel, as the release happens in the resumed
  // coroutine and result is set only when that is over.
  ASSERT_TRUE(test::run_until(io, [&] { return result.has_value(); }));
  EXPECT_TRUE(*result);
  EXPECT_FALSE(*firewall_->installed());
}

TEST_F(KillSwitchCommands, AStopDuringTheEngagementHoldsThenLetsGoAtOnce) {
  boost::asio::io_context io;
  std::unique_ptr<core::WorkerPool> pool_owner = qel::test::started_pool(1);
  core::WorkerPool& pool = *pool_owner;
  core::CancelToken stop;
  // Cancelled before the coroutine even starts, the earliest a stop can come. The filters are
  // still installed and then removed, rather than the engagement being skipped.
  stop.cancel();
  std::optional<Result<void>> result;
  boost::asio::co_spawn(io, hold_kill_switch(ks_, pool, records::Allow{}, stop),
                        [&](std::exception_ptr, Result<void> r) { result = std::move(r); });
  ASSERT_TRUE(test::run_until(io, [&] { return result.has_value(); }));
  EXPECT_TRUE(*result);
  auto calls = firewall_->take_calls();
  // Contains looks at presence only, not at order; the prefix match leaves open what else the
  // recorded install call says.
  EXPECT_THAT(calls, ::testing::Contains(::testing::StartsWith("install")));
  EXPECT_THAT(calls, ::testing::Contains("remove"));
}

TEST_F(KillSwitchCommands, AHoldThatCannotEngageFailsWithoutAnyRelease) {
  firewall_->engine_down = true;
  boost::asio::io_context io;
  std::unique_ptr<core::WorkerPool> pool_owner = qel::test::started_pool(1);
  core::WorkerPool& pool = *pool_owner;
  std::optional<Result<void>> result;
  // Nobody can cancel this temporary token, so the failed engagement is the only thing that can
  // end the hold.
  boost::asio::co_spawn(io, hold_kill_switch(ks_, pool, records::Allow{}, core::CancelToken{}),
                        [&](std::exception_ptr, Result<void> r) { result = std::move(r); });
  ASSERT_TRUE(test::run_until(io, [&] { return result.has_value(); }));
  ASSERT_FALSE(*result);
  EXPECT_THAT(result->error().display(), HasSubstr("opening the filtering engine"));
  // A hold that never engaged must not remove filters, since those in place would not be its own.
  EXPECT_THAT(firewall_->take_calls(), ::testing::Not(::testing::Contains("remove")));
}

}  // namespace
}  // namespace qel::client::cli
