// Keys typed faster than frames are drawn: each press and release reaches
// ImGui in a frame of its own, text keeps its place among the keys, and a
// single press shows in the very next frame.

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <string>
#include <vector>

#include "harness/harness.hpp"
#include "qel-gui/app/window/key_queue.hpp"
#include "qel-gui/kit/focus.hpp"
#include "qel-gui/kit/items.hpp"

namespace qel::gui::test {
namespace {

using window::CharEvent;
using window::InputEvent;
using window::KeyEvent;
using window::KeyQueue;

InputEvent down(int key) { return KeyEvent{key, 0, GLFW_PRESS, 0}; }
InputEvent up(int key) { return KeyEvent{key, 0, GLFW_RELEASE, 0}; }
InputEvent held(int key) { return KeyEvent{key, 0, GLFW_REPEAT, 0}; }
InputEvent ch(char c) { return CharEvent{unsigned(c)}; }

TEST(KeyQueue, SplitsFramesOnlyWhereEventsWouldMerge) {
  struct Case {
    char const* name;
    std::vector<InputEvent> events;
    std::vector<std::size_t> frame_sizes;
  };
  int const bs = GLFW_KEY_BACKSPACE, tab = GLFW_KEY_TAB, shift = GLFW_KEY_LEFT_SHIFT, a = GLFW_KEY_A;
  Case const cases[] = {
      {"a single press is not held back", {down(bs)}, {1}},
      {"a quick tap: the release a frame later", {down(bs), up(bs)}, {1, 1}},
      {"two taps of one key", {down(bs), up(bs), down(bs), up(bs)}, {1, 1, 1, 1}},
      {"different keys share a frame", {down(tab), down(bs)}, {2}},
      {"a letter and its text together", {down(a), ch('a'), up(a)}, {2, 1}},
      {"text then an editing key in one frame", {ch('a'), ch('b'), down(bs)}, {3}},
      {"text after an editing key waits", {down(bs), ch('x')}, {1, 1}},
      {"Shift+Tab keeps its Shift", {down(shift), down(tab), up(tab), up(shift)}, {2, 2}},
      {"Shift after Tab does not change it", {down(tab), down(shift)}, {1, 1}},
      {"repeats do not split", {down(bs), held(bs), held(bs)}, {3}},
  };
  for (auto const& c : cases) {
    KeyQueue q;
    for (auto const& e : c.events) q.push(e);
    std::vector<std::size_t> sizes;
    std::vector<InputEvent> all;
    while (!q.empty()) {
      auto f = q.take_frame();
      ASSERT_FALSE(f.empty()) << c.name;
      sizes.push_back(f.size());
      all.insert(all.end(), f.begin(), f.end());
    }
    EXPECT_EQ(sizes, c.frame_sizes) << c.name;
    EXPECT_EQ(all, c.events) << c.name << ": nothing lost or reordered";
  }
}

// The link field of the Home screen in link mode, holding the focus.
struct LinkField {
  Harness h{{}};
  LinkField() {
    h.run(2);
    auto const f = kit::find_item("link-field");
    if (!f) throw std::runtime_error("no link field");
    h.click((f->min.x + f->max.x) / 2, (f->min.y + f->max.y) / 2);
    h.text("abcdef");
    h.run(2);
  }
  void tap(int key) {
    h.key_event(key, GLFW_PRESS);
    h.key_event(key, GLFW_RELEASE);
  }
};

TEST(WindowKeys, BurstOfKeysInOneFrameCountsEveryPress) {
  NEED_DISPLAY();
  LinkField f;
  ASSERT_EQ(f.h.app().link, "abcdef");
  // Four Backspaces between two frames.
  for (int i = 0; i < 4; ++i) f.tap(GLFW_KEY_BACKSPACE);
  f.h.run(10);
  EXPECT_EQ(f.h.app().link, "ab");
  EXPECT_FALSE(f.h.runner().keys_pending());
  // The last release arrived: the key does not stay down and repeat.
  EXPECT_FALSE(ImGui::IsKeyDown(ImGui::GetKeyIndex(ImGuiKey_Backspace)));
  f.h.run(60);
  EXPECT_EQ(f.h.app().link, "ab");
}

TEST(WindowKeys, TextAndKeysKeepTheirOrder) {
  NEED_DISPLAY();
  LinkField f;
  // "x", Backspace, "yz", Backspace, Backspace, "w", all before one frame.
  f.h.text("x");
  f.tap(GLFW_KEY_BACKSPACE);
  f.h.text("yz");
  f.tap(GLFW_KEY_BACKSPACE);
  f.tap(GLFW_KEY_BACKSPACE);
  f.h.text("w");
  f.h.run(12);
  EXPECT_EQ(f.h.app().link, "abcdefw");
}

TEST(WindowKeys, SinglePressShowsInTheNextFrame) {
  NEED_DISPLAY();
  LinkField f;
  f.tap(GLFW_KEY_BACKSPACE);
  f.h.run(1);
  EXPECT_EQ(f.h.app().link, "abcde");
  f.h.text("g");
  f.h.run(1);
  EXPECT_EQ(f.h.app().link, "abcdeg");
}

TEST(WindowKeys, TextTypedRightAfterTabReachesTheField) {
  NEED_DISPLAY();
  Harness h({});
  h.mouse_to(-10, -10);
  h.run(2);
  kit::key_focus().clear();
  // Tab onto the link field (the first control) and type at once: the
  // field takes the keyboard a frame or two after the Tab.
  h.key_event(GLFW_KEY_TAB, GLFW_PRESS);
  h.key_event(GLFW_KEY_TAB, GLFW_RELEASE);
  h.text("qel");
  h.run(8);
  EXPECT_EQ(h.app().link, "qel");
  ASSERT_TRUE(kit::find_item("link-field"));
  EXPECT_TRUE(kit::find_item("link-field")->focused);
}

}  // namespace
}  // namespace qel::gui::test
