#include "qel-control/addresses.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control_fixture.hpp"

namespace qel::control {
namespace {

TEST(ControlAddresses, ListsAreSplitTrimmedCheckedAndDeduplicated) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"https://cp.example/, https://cp.example  http://127.0.0.2:8080/ # word",
       {"https://cp.example", "http://127.0.0.2:8080"}},
      {"https://a.example\u00a0https://b.example\nhttps://a.example", {"https://a.example", "https://b.example"}},
      {"#https://c.example,https://d.example///", {"https://d.example"}},
      {"", {}},
      {" , ,\t", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_control_addresses(c.text), c.want);
  }
}

TEST(ControlAddresses, PlainHttpOnlyToThisMachineAndNeverWithUserInformation) {
  struct Case {
    std::string address;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"https://cp.example", true},
      {"https://cp.example:8443/base", true},
      {"https://not a host", true},  // fails later, at each request
      {"https://", false},
      {"HTTPS://cp.example", false},
      {"ftp://cp.example", false},
      {"http://192.0.2.1", false},
      {"http://127.0.0.2:8080", true},
      {"http://[::1]:8080", true},
      {"http://[::1]", true},
      {"http://localhost", true},
      {"http://localhost:9000", true},
      {"http://localhost.evil.example", false},
      {"http://[::ffff:127.0.0.1]", false},
      // The host is the one the request's URL parser finds, not the text
      // before the last ':'.
      {"http://localhost:1@evil.example", false},
      {"http://127.0.0.1:80@192.0.2.1", false},
      {"http://user@localhost", false},
      {"https://user:secret@cp.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(check_control_address(c.address), c.accepted);
  }
}

TEST(ControlAddresses, OpenRefusesATextWithoutAnAcceptableAddress) {
  test::Folder folder;
  auto cp = ControlPlane::open("http://localhost:1@evil.example/, ftp://x", test::identity(), folder.path());
  ASSERT_FALSE(cp.has_value());
  EXPECT_EQ(cp.error().display(), "the control plane address must be https:// (http:// only for localhost)");
}

TEST(ControlAddresses, AddressesInOrderStartAtTheOneInUse) {
  test::Folder folder;
  auto cp = test::open_control("https://a.example https://b.example https://c.example", folder.path());
  ASSERT_TRUE(cp);
  cp->set_address_in_use(1);
  EXPECT_EQ(cp->addresses_in_order(),
            (std::vector<std::string>{"https://b.example", "https://a.example", "https://c.example"}));
  cp->set_address_in_use(5);
  EXPECT_EQ(cp->addresses_in_order().front(), "https://c.example");
}

}  // namespace
}  // namespace qel::control
