#pragma once
// Input and screenshots of the whole X screen for driving another process's
// window: XTest pointer events and the root window's pixels. Kept apart so
// that Xlib's macros stay out of the tests.

#include <memory>
#include <string>
#include <string_view>

#include "qel-gui/app/window/runner.hpp"

namespace qel::gui::test {

class XScreen {
 public:
  // The display DISPLAY names; null when it cannot be opened or has no XTest.
  static std::unique_ptr<XScreen> open();
  ~XScreen();
  XScreen(XScreen const&) = delete;
  XScreen& operator=(XScreen const&) = delete;

  void move(int x, int y);
  void button(bool down);
  // Presses and releases the keys of ASCII text ("\n" is Return; letters,
  // digits and the unshifted punctuation of a US layout).
  void type(std::string_view text);
  // The root window as RGBA, top row first.
  window::Pixels grab();

 private:
  XScreen() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qel::gui::test
