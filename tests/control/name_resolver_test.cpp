/*
 * Fills the process-wide resolver slot with a function that knows one name, then shows that a
 * client opened afterwards reaches a TLS server by that name and asks the function exactly once.
 */
#include "qel-platform/coro_warnings.hpp"

#include "qel-control/name_resolver.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "control_fixture.hpp"
#include "control_plane/test_control_plane.hpp"
#include "run_sync.hpp"

namespace qel::control {
namespace {

// The slot is process-wide and set once: one test sets it.
TEST(ControlNameResolver, ClientsBuiltAfterTheSlotIsFilledResolveThroughIt) {
  auto s = testcp::TestControlPlane::start(
      testcp::TestControlPlane::Options{.tls = true, .dns_names = {"cp.qel.test"}});
  ASSERT_TRUE(s.has_value());
  auto asked = std::make_shared<std::atomic<int>>(0);
  // The slot outlives this test, so the counter is shared with the function and not captured by
  // reference.
  const bool first = set_control_resolver([asked](std::string host) -> boost::asio::awaitable<Result<std::vector<IpAddr>>> {
    if (host != "cp.qel.test") co_return fail("unknown name");
    ++*asked;
    co_return std::vector<IpAddr>{*IpAddr::parse("127.0.0.1")};
  });
  ASSERT_TRUE(first);
  // A second set is refused, even with an empty function, and the first one stays in force for the
  // request below.
  EXPECT_FALSE(set_control_resolver({}));

  test::Folder folder;
  const std::string address = (*s)->address();
  ASSERT_TRUE(address.starts_with("https://cp.qel.test:"));
  auto cp = test::open_control(address, folder.path(), ControlOptions{.ca_file = (*s)->ca_file()});
  auto me = qel::test::run_sync(cp->get_me());
  ASSERT_TRUE(me) << me.error().display();
  EXPECT_EQ(*asked, 1);
}

}  // namespace
}  // namespace qel::control
