// "account-cache.json": the exact bytes written, owner-only, and the reader
// that drops the whole cache on any fault.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "qel-gui/account/cache.hpp"

namespace qel::gui {
namespace {

// Checks the account cache on disk in both directions. One test writes a cache, compares its bytes
// and mode, reads it back and removes it; the other puts hand-written texts in the same place and
// sees which ones the reader keeps. The fixture gives both a real folder named after the process
// id, so test processes running side by side do not share a file, and deletes it at the end. The
// record builders must return equal values on each call, since their results serve as input and
// again as the expected value.
class AccountCacheFile : public testing::Test {
 protected:
  AccountCacheFile() {
    folder_ = std::filesystem::temp_directory_path() / ("qel-account-cache-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
  }
  ~AccountCacheFile() override { std::filesystem::remove_all(folder_); }
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // reader opens it. Opening also truncates, so a short text leaves no tail of a longer one.
  void put(const std::string& text) { std::ofstream(folder_ / "account-cache.json", std::ios::binary) << text; }
  std::filesystem::path folder_;
};

records::Me me() {
  records::Me m;
  m.user = records::User{"u-1", "guest", {}, {}, 1700000000};
  m.devices = {records::Device{"d-1", "box", "linux", true}};
  m.nickname = "Ann";
  return m;
}

// Leaves load, tcp, allowed and required_plan at their defaults, which the expected text spells
// out as null, false, true and null.
records::Node cached_node() {
  records::Node n;
  n.id = "n-1";
  n.name = "Tokyo";
  n.region = "jp";
  n.host = "192.0.2.1";
  n.port = 443;
  n.pin = "pin";
  n.sni = "s";
  n.udp = true;
  n.tier = "free";
  return n;
}

TEST_F(AccountCacheFile, WrittenCompactSortedWithNullsAndOwnerOnly) {
  records::Node loaded = cached_node();
  // Sets 3 sessions, 4 devices, score 5 and tx_bps 7, and leaves cpu and rx_bps empty, so numbers
  // and nulls are mixed in one load.
  loaded.load = records::Load{3, 4, std::nullopt, 5, std::nullopt, 7};
  ASSERT_TRUE(write_account_cache(folder_, me(), {cached_node(), loaded}));
  std::ifstream in(folder_ / "account-cache.json", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Keys are sorted, so "load" falls between "id" and "name"; the text is split there because the
  // two nodes differ in nothing else.
  const std::string node_head =
      R"({"allowed":true,"host":"192.0.2.1","id":"n-1",)";
  const std::string node_tail =
      R"("name":"Tokyo","pin":"pin","port":443,"region":"jp","required_plan":null,"sni":"s","tcp":false,"tier":"free","udp":true})";
  EXPECT_EQ(bytes,
            R"({"me":{"daily_free":null,"device_id":null,"devices":[{"id":"d-1","name":"box","online":true,"platform":"linux"}],)"
            R"("entitlement":null,"has_password":false,"nickname":"Ann","purchase_url":null,)"
            R"("user":{"created_at":1700000000,"email":null,"id":"u-1","kind":"guest","phone":null}},"nodes":[)" +
                node_head + R"("load":null,)" + node_tail + "," + node_head +
                R"("load":{"cpu":null,"devices":4,"rx_bps":null,"score":5,"sessions":3,"tx_bps":7},)" + node_tail +
                "]}");
  struct stat st{};
  ASSERT_EQ(::stat((folder_ / "account-cache.json").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto back = read_account_cache(folder_);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->me, me());
  ASSERT_EQ(back->nodes.size(), 2u);
  EXPECT_EQ(back->nodes[1], loaded);

  remove_account_cache(folder_);
  EXPECT_FALSE(std::filesystem::exists(folder_ / "account-cache.json"));
}

TEST_F(AccountCacheFile, AnyFaultDropsTheWholeCache) {
  // Just user and devices: the optional account fields may be absent, while the cases below show
  // that devices may not.
  const std::string me_text = R"({"user":{"id":"u","kind":"guest"},"devices":[]})";
  const std::string node_text =
      R"({"id":"n","name":"N","region":"r","host":"h","port":1,"pin":"p","sni":"s","udp":true,"tcp":true})";
  struct Case {
    std::string text;
    bool kept;
    std::size_t nodes = 0;
  };
  const std::vector<Case> cases{
      {R"({"me":)" + me_text + R"(,"nodes":[]})", true, 0},
      {R"({"extra":1,"me":)" + me_text + R"(,"nodes":[)" + node_text + "]}", true, 1},
      {R"({"me":)" + me_text + "}", false},
      {R"({"me":)" + me_text + R"(,"nodes":{}})", false},
      {R"({"me":)" + me_text + R"(,"nodes":[{"id":"n","name":"N","region":"r","host":"h","pin":"p","sni":"s","udp":true,"tcp":true}]})",
       false},  // a node without its port
      {R"({"me":{"user":{"id":"u","kind":"guest"},"devices":[],"nickname":null},"nodes":[]})", false},
      {R"({"me":{"user":{"id":"u","kind":"guest"}},"nodes":[]})", false},
      {"[]", false},
      {"", false},
      {"{not json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    put(c.text);
    auto got = read_account_cache(folder_);
    ASSERT_EQ(got.has_value(), c.kept);
    if (got) {
      EXPECT_EQ(got->nodes.size(), c.nodes);
    }
  }
  // A missing file gives the same empty result as a faulty one.
  std::filesystem::remove(folder_ / "account-cache.json");
  EXPECT_FALSE(read_account_cache(folder_));
}

}  // namespace
}  // namespace qel::gui
