#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control_fixture.hpp"
#include "qel-control/http_client.hpp"
#include "qel-control/route_generation.hpp"

namespace qel::control {
namespace {

TEST(ControlClient, IsRebuiltOnceAfterTheRoutesChanged) {
  test::Folder folder;
  auto cp = test::open_control("https://cp.example", folder.path());
  const auto first = cp->renew_client();
  EXPECT_EQ(cp->renew_client(), first);

  advance_route_generation();
  std::vector<std::shared_ptr<HttpClient>> seen(8);
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&cp, &s] { s = cp->renew_client(); });
  for (auto& t : threads) t.join();
  EXPECT_NE(seen[0], first);
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
}

}  // namespace
}  // namespace qel::control
