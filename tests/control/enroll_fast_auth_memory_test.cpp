// The process-wide memory of nodes that take fast authentication: what
// makes two endpoints the same, and its bound of 256 endpoints.

#include <gtest/gtest.h>

#include "qel-client/manager/endpoint_session_cache.hpp"

namespace qel::client {
namespace {

EndpointKey key(std::uint16_t port, std::string name = "node.example", std::uint8_t pin = 1) {
  transport::trust::Pinned pinned;
  pinned.key.fill(pin);
  return EndpointKey::make(SocketAddr{IpAddr::v4(192, 0, 2, 1), port, 0}, name, pinned);
}

TEST(FastAuthMemory, EveryPartOfTheKeyCounts) {
  const auto base = key(40000);
  remember_fast_auth(base, true);
  EXPECT_TRUE(fast_auth_known(base));
  EXPECT_FALSE(fast_auth_known(key(40001)));
  EXPECT_FALSE(fast_auth_known(key(40000, "other.example")));
  EXPECT_FALSE(fast_auth_known(key(40000, "node.example", 2)));
  EXPECT_FALSE(fast_auth_known(EndpointKey::make(base.server, base.server_name, transport::trust::SystemRoots{})));

  remember_fast_auth(base, true);  // twice: still one entry, so one removal forgets it
  remember_fast_auth(base, false);
  EXPECT_FALSE(fast_auth_known(base));
  remember_fast_auth(base, false);  // not held: nothing changes
  EXPECT_FALSE(fast_auth_known(base));
}

TEST(FastAuthMemory, HoldsAtMost256Endpoints) {
  constexpr std::uint16_t kFirst = 41000;
  constexpr int kCount = 300;
  for (int i = 0; i < kCount; ++i) remember_fast_auth(key(kFirst + i), true);
  int held = 0;
  for (int i = 0; i < kCount; ++i) held += fast_auth_known(key(kFirst + i)) ? 1 : 0;
  EXPECT_LE(held, 256);
  EXPECT_GT(held, 0);
  const auto last = key(kFirst + kCount - 1);
  EXPECT_FALSE(fast_auth_known(last));  // full: not remembered

  // A held endpoint still leaves when full, which makes room for one more.
  remember_fast_auth(key(kFirst), false);
  EXPECT_FALSE(fast_auth_known(key(kFirst)));
  remember_fast_auth(last, true);
  EXPECT_TRUE(fast_auth_known(last));

  for (int i = 0; i < kCount; ++i) remember_fast_auth(key(kFirst + i), false);
}

}  // namespace
}  // namespace qel::client
