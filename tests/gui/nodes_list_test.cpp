// The node list's content from plain inputs, and the favourites file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "qel-gui/account/state.hpp"
#include "qel-gui/screens/favourites_file.hpp"
#include "qel-gui/screens/node_list.hpp"
#include "qel-gui/screens/side_menu.hpp"

namespace qel::gui::screens {
namespace {

records::Node node(std::string id, std::string name, std::string region, bool allowed = true,
                   std::uint64_t devices = 0) {
  records::Node n;
  n.id = std::move(id);
  n.name = std::move(name);
  n.region = std::move(region);
  n.allowed = allowed;
  if (devices) n.load = records::Load{0, devices, {}, {}, {}, {}};
  return n;
}

struct Fixture {
  std::vector<records::Node> nodes;
  std::optional<std::string> chosen;
  Latencies latencies;
  std::vector<std::string> recent;
  IdSet favourites;
  IdSet expanded;
  std::string needle;
  kit::Language language = kit::Language::en;

  std::vector<NodeListItem> items() const {
    NodeChoice c;
    c.nodes = nodes;
    c.latencies = latencies;
    auto const* picked = pick_node(c);
    // pick_node points into the copy: find the same node in ours.
    records::Node const* ours = nullptr;
    for (auto const& n : nodes)
      if (picked && n.id == picked->id) ours = &n;
    return node_list_items({nodes, chosen, latencies, recent, favourites, expanded, needle, language, ours, nullptr});
  }
};

// One short line per item: "auto*", "h:recent", "r1:jp>jp1*", "c:jp1 ms=40 lock=VIP fav*".
std::vector<std::string> lines(std::vector<NodeListItem> const& items) {
  std::vector<std::string> out;
  for (auto const& it : items) {
    std::ostringstream s;
    if (auto const* a = std::get_if<item::Automatic>(&it)) s << "auto:" << a->title << (a->selected ? "*" : "");
    else if (auto const* h = std::get_if<item::Heading>(&it)) s << "h:" << kit::text(h->text, kit::Language::en);
    else if (std::get_if<item::NoMatch>(&it)) s << "none";
    else if (auto const* r = std::get_if<item::Region>(&it))
      s << (r->places ? "p" : "r") << r->kind << ":" << r->label << ">" << r->best_id.value_or("-")
        << (r->selected ? "*" : "");
    else if (auto const* c = std::get_if<item::Card>(&it)) {
      s << "c:" << c->title << "|" << c->subtitle;
      if (c->latency_ms) s << " ms=" << *c->latency_ms;
      if (c->lock) s << " lock=" << *c->lock;
      if (c->favourite) s << " fav";
      if (c->selected) s << "*";
    }
    out.push_back(s.str());
  }
  return out;
}

using Lines = std::vector<std::string>;

TEST(NodesList, SectionsRowsAndCards) {
  Fixture f;
  f.nodes = {node("us1", "la-01", "us-la", true, 3), node("jp1", "tokyo-01", "jp-tokyo"),
             node("jp2", "tokyo-02", "jp-tokyo"), node("sg1", "sg-01", "sg", false)};
  f.nodes[3].required_plan = "Pro";
  f.latencies = {{"us1", 150}, {"jp1", 40}, {"jp2", 60}, {"sg1", 10}};
  f.expanded = {"jp"};
  // Automatic mode: nothing chosen, the fastest named, no other selection.
  EXPECT_EQ(lines(f.items()), (Lines{"auto:Fastest  (Japan-Tokyo-#01)*", "h:Countries and regions",
                                     "r0:Japan>jp1", "c:Japan-Tokyo-#01|Devices connected: 0 ms=40",
                                     "c:Japan-Tokyo-#02|Devices connected: 0 ms=60", "r1:Singapore>-",
                                     "r1:United States>us1"}));
  // Two recent nodes of one region give one row standing for its best node;
  // a recent id no longer listed gives none; favourites in list order.
  f.recent = {"jp2", "gone", "jp1", "us1"};
  f.favourites = {"sg1", "us1"};
  f.chosen = "us1";
  f.expanded = {"sg", "us"};
  EXPECT_EQ(lines(f.items()),
            (Lines{"auto:Fastest", "h:Recent", "p2:Japan>jp1", "p2:United States>us1*", "h:Favourites",
                   "p2:United States>us1*", "p2:Singapore>sg1", "h:Countries and regions", "r1:Japan>jp1",
                   "r0:Singapore>-", "c:Singapore-#01|Devices connected: 0 lock=Pro fav", "r0:United States>us1*",
                   "c:United States-Los Angeles-#01|Devices connected: 3 ms=150 fav*"}));
  // A chosen node the account may not use falls back to the automatic choice.
  f.chosen = "sg1";
  EXPECT_EQ(lines(f.items())[0], "auto:Fastest  (Japan-Tokyo-#01)*");
}

TEST(NodesList, SearchKeepsMatchingRegionsOpen) {
  Fixture f;
  f.nodes = {node("a", "osaka-01", "jp-osaka"), node("b", "la-01", "us-la"), node("c", "jpx", "sg"),
             node("d", "Tokyo-02", "jp-tokyo", false)};
  f.recent = {"a"};
  f.favourites = {"a"};
  struct Case {
    std::string needle;
    kit::Language language;
    Lines want;
  };
  Case const cases[] = {
      // Name, region or localized region name, whatever the expanded set holds.
      {"jp", kit::Language::en,
       {"r2:Japan>a", "c:Japan-Osaka-#01|Devices connected: 0 fav", "c:Japan-Tokyo-#02|Devices connected: 0 lock=VIP",
        "r2:Singapore>c", "c:Singapore-#01|Devices connected: 0"}},
      {"tokyo", kit::Language::en, {"r2:Japan>a", "c:Japan-Tokyo-#02|Devices connected: 0 lock=VIP"}},
      {"united", kit::Language::en, {"r2:United States>b", "c:United States-Los Angeles-#01|Devices connected: 0"}},
      {"美国", kit::Language::zh_hans, {"r2:美国>b", "c:美国-洛杉矶-#01|在线设备: 0"}},
      {"nowhere", kit::Language::en, {"none"}},
  };
  for (auto const& c : cases) {
    f.needle = c.needle;
    f.language = c.language;
    EXPECT_EQ(lines(f.items()), c.want) << c.needle;
  }
}

TEST(NodesList, EmptyListAndNoAllowedNode) {
  Fixture f;
  EXPECT_EQ(lines(f.items()), (Lines{"auto:Fastest", "h:Countries and regions", "none"}));
  f.nodes = {node("x", "x-01", "zz", false)};
  // No automatic choice: the row is not selected and names nothing.
  EXPECT_EQ(lines(f.items()), (Lines{"auto:Fastest", "h:Countries and regions", "r1:ZZ>-"}));
}

TEST(NodesList, LatencyColours) {
  kit::light_theme = false;
  EXPECT_EQ(latency_color(119), kit::palette()[7]);
  EXPECT_EQ(latency_color(120), kit::palette()[10]);
  EXPECT_EQ(latency_color(299), kit::palette()[10]);
  EXPECT_EQ(latency_color(300), kit::palette()[12]);
}

TEST(NodesList, FavouritesFileRoundTrip) {
  auto const dir = std::filesystem::temp_directory_path() / ("qel-nodes-fav-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // What the window reads back when it opens.
  auto read_back = [&] {
    account::AccountState a;
    account::AccountSetup setup;
    setup.state_folder = dir;
    account::open_account(a, std::move(setup));
    return a.favourites;
  };
  EXPECT_TRUE(read_back().empty());  // no file
  IdSet ids;
  for (auto id : {"b", "a", "c"}) toggle_favourite(ids, id, dir);
  auto read = [&] {
    std::ifstream in(dir / "favorites.txt", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  EXPECT_EQ(read(), "a\nb\nc");
  struct stat st{};
  ASSERT_EQ(stat((dir / "favorites.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(read_back(), ids);
  // Toggling twice leaves set and file as they were.
  toggle_favourite(ids, "b", dir);
  EXPECT_EQ(read(), "a\nc");
  toggle_favourite(ids, "b", dir);
  EXPECT_EQ(read(), "a\nb\nc");
  // Removing the last one leaves an empty file; blanks and CR line ends read back once.
  std::ofstream(dir / "favorites.txt", std::ios::binary) << "  x \r\n\r\nx\n y\t";
  EXPECT_EQ(read_back(), (IdSet{"x", "y"}));
  IdSet one{"x"};
  toggle_favourite(one, "x", dir);
  EXPECT_EQ(read(), "");
  // A folder that cannot be written keeps the change in memory.
  IdSet kept;
  toggle_favourite(kept, "z", dir / "missing" / "deeper");
  EXPECT_EQ(kept, (IdSet{"z"}));
  std::filesystem::remove_all(dir);
}

TEST(NodesList, MenuEmailTitleCountsCharacters) {
  std::string const a26(26, 'a');
  EXPECT_EQ(menu_email_title(a26), a26);
  EXPECT_EQ(menu_email_title(a26 + "b"), std::string(25, 'a') + "…");
  // Characters, not bytes: 26 Chinese characters stay whole, 27 are cut.
  std::string zh;
  for (int i = 0; i < 26; ++i) zh += "邮";
  EXPECT_EQ(menu_email_title(zh), zh);
  std::string cut;
  for (int i = 0; i < 25; ++i) cut += "邮";
  EXPECT_EQ(menu_email_title(zh + "件"), cut + "…");
}

}  // namespace
}  // namespace qel::gui::screens
