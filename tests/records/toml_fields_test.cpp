// TOML tables read from one declaration of their fields: the key names its
// member, whatever the order of the declaration.

#include <gtest/gtest.h>

#include "qel-client/config/toml_fields.hpp"

namespace qel::client {
namespace {

// Has one member for each kind of value the tests read, including three integer widths. The
// numeric defaults differ from each other and from the values used in the texts, so a member that
// was skipped or filled from the wrong key is noticed.
struct Limits {
  std::string label;
  std::uint16_t port = 1;
  std::uint32_t burst = 2;
  std::uint64_t window = 3;
  bool strict = false;
  std::vector<IpNetwork> nets;
};

// The same members, declared in another order.
struct LimitsReordered : Limits {};

}  // namespace

namespace toml_fields {
// Specializations of Table cannot be declared inside the unnamed namespace, which is why it is
// closed above and opened again below.
template <>
struct Table<Limits> {
  static constexpr std::string_view name = "Limits";
  // `label` is marked required; a key without that mark may be absent and its member then keeps
  // its initializer.
  static constexpr auto fields = std::tuple{
      field("label", &Limits::label, required), field("port", &Limits::port),     field("burst", &Limits::burst),
      field("window", &Limits::window),         field("strict", &Limits::strict), field("nets", &Limits::nets),
  };
};
// A type can have only one Table specialization, so the second order needs a type of its own.
template <>
struct Table<LimitsReordered> {
  static constexpr std::string_view name = "Limits";
  // The members are inherited, so these are pointers to members of Limits that get applied to a
  // LimitsReordered object.
  static constexpr auto fields = std::tuple{
      field("nets", &LimitsReordered::nets),     field("strict", &LimitsReordered::strict),
      field("window", &LimitsReordered::window), field("burst", &LimitsReordered::burst),
      field("port", &LimitsReordered::port),     field("label", &LimitsReordered::label, required),
  };
};
}  // namespace toml_fields

namespace {

// T selects the declaration, so one text can be read through either order.
template <class T>
Result<T> read(std::string_view text) {
  auto doc = toml::parse(text);
  return toml_fields::read_table<T>(doc);
}

TEST(TomlFields, EachKeyFillsItsOwnMemberInAnyDeclaredOrder) {
  // The keys follow neither declaration, and `strict` is left out. Matching by position would put
  // 10, 20 and 30 in the wrong members.
  constexpr std::string_view text = "burst = 20\nlabel = \"x\"\nnets = [\"10.0.0.0/8\"]\nport = 10\nwindow = 30\n";
  auto a = read<Limits>(text);
  auto b = read<LimitsReordered>(text);
  ASSERT_TRUE(a) << a.error().display();
  ASSERT_TRUE(b) << b.error().display();
  // The two results have different types, and the list needs one pointer type, so both are viewed
  // as Limits.
  for (const Limits* l : {static_cast<const Limits*>(&*a), static_cast<const Limits*>(&*b)}) {
    EXPECT_EQ(l->label, "x");
    EXPECT_EQ(l->port, 10);
    EXPECT_EQ(l->burst, 20u);
    EXPECT_EQ(l->window, 30u);
    EXPECT_FALSE(l->strict);  // absent: the default
    ASSERT_EQ(l->nets.size(), 1u);
    EXPECT_EQ(l->nets[0].to_string(), "10.0.0.0/8");
  }
}

TEST(TomlFields, FaultsFollowTheDeclaration) {
  // Here a column marks the start of the value: in `port = 70000` the number begins at column 8.
  // The misspelt `lable` also leaves the required key absent, yet the unknown key is what gets
  // reported.
  struct Case {
    std::string_view text;
    std::string forward;
    std::string reordered;
  } cases[] = {
      // The wrong type is the key's own member's type, in either order.
      {"label = \"x\"\nport = 70000\n", "invalid value: integer `70000`, expected u16 at line 2 column 8",
       "invalid value: integer `70000`, expected u16 at line 2 column 8"},
      {"label = \"x\"\nburst = true\n", "invalid type: boolean `true`, expected u32 at line 2 column 9",
       "invalid type: boolean `true`, expected u32 at line 2 column 9"},
      {"label = \"x\"\nstrict = 1\n", "invalid type: integer `1`, expected a boolean at line 2 column 10",
       "invalid type: integer `1`, expected a boolean at line 2 column 10"},
      // The expected keys are listed as declared.
      {"lable = \"x\"\n",
       "unknown field `lable`, expected one of `label`, `port`, `burst`, `window`, `strict`, `nets` at line 1 column 1",
       "unknown field `lable`, expected one of `nets`, `strict`, `window`, `burst`, `port`, `label` at line 1 "
       "column 1"},
      {"port = 1\n", "missing field `label` at line 1 column 1", "missing field `label` at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto a = read<Limits>(c.text);
    auto b = read<LimitsReordered>(c.text);
    ASSERT_FALSE(a) << c.text;
    ASSERT_FALSE(b) << c.text;
    EXPECT_EQ(a.error().display(), c.forward) << c.text;
    EXPECT_EQ(b.error().display(), c.reordered) << c.text;
    // The typed error must stay reachable as well as the text.
    EXPECT_TRUE(a.error().root_as<ConfigReadError>());
  }
}

}  // namespace
}  // namespace qel::client
