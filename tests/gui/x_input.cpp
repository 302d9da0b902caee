/*
 * Drives a whole X display from outside its windows: pointer and key events go in through XTest,
 * and the root window is read back as RGBA. open() hands out an object only when both the
 * connection and the extension are there, so the other methods use the display without checking
 * it. Injected events are followed by a sync, so the server has processed them before the caller
 * goes on.
 */
#include "x_input.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <string>

namespace qel::gui::test {

struct XScreen::Impl {
  Display* display = nullptr;
};

std::unique_ptr<XScreen> XScreen::open() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return nullptr;
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &event, &error, &major, &minor)) {
    XCloseDisplay(d);
    return nullptr;
  }
  std::unique_ptr<XScreen> s(new XScreen());
  s->impl_ = std::make_unique<Impl>();
  s->impl_->display = d;
  return s;
}

XScreen::~XScreen() {
  if (impl_ && impl_->display) XCloseDisplay(impl_->display);
}

void XScreen::move(int x, int y) {
  // Screen -1 is the one the pointer is already on; CurrentTime is 0, so the event has no delay.
  XTestFakeMotionEvent(impl_->display, -1, x, y, CurrentTime);
  XSync(impl_->display, False);
}

void XScreen::button(bool down) {
  XTestFakeButtonEvent(impl_->display, 1, down ? True : False, CurrentTime);
  XSync(impl_->display, False);
}

void XScreen::type(std::string_view text) {
  Display* d = impl_->display;
  for (char c : text) {
    KeySym sym = NoSymbol;
    // Xlib finds keysyms by name: "a" and "7" name themselves, but the one for "/" is called
    // "slash", so these characters need their own cases.
    if (c == '\n') sym = XK_Return;
    else if (c == '/') sym = XK_slash;
    else if (c == '.') sym = XK_period;
    else if (c == ' ') sym = XK_space;
    else sym = XStringToKeysym(std::string(1, c).c_str());
    KeyCode const code = XKeysymToKeycode(d, sym);
    // Code 0 means no key carries this keysym; the character is skipped and the rest still typed.
    if (!code) continue;
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    XSync(d, False);
  }
}

window::Pixels XScreen::grab() {
  window::Pixels px;
  Display* d = impl_->display;
  Window root = DefaultRootWindow(d);
  XWindowAttributes attr{};
  XGetWindowAttributes(d, root, &attr);
  XImage* image = XGetImage(d, root, 0, 0, unsigned(attr.width), unsigned(attr.height), AllPlanes, ZPixmap);
  if (!image) return px;
  px.width = attr.width;
  px.height = attr.height;
  px.rgba.resize(std::size_t(px.width) * std::size_t(px.height) * 4);
  for (int y = 0; y < px.height; ++y)
    for (int x = 0; x < px.width; ++x) {
      unsigned long const v = XGetPixel(image, x, y);
      auto* out = &px.rgba[(std::size_t(y) * std::size_t(px.width) + std::size_t(x)) * 4];
      // Mask, then shift by the mask's trailing zeros: with red_mask 0xff0000 the shift is 16, and
      // v 0x123456 gives 0x12.
      out[0] = std::uint8_t((v & image->red_mask) >> __builtin_ctzl(image->red_mask));
      out[1] = std::uint8_t((v & image->green_mask) >> __builtin_ctzl(image->green_mask));
      out[2] = std::uint8_t((v & image->blue_mask) >> __builtin_ctzl(image->blue_mask));
      out[3] = 255;
    }
  XDestroyImage(image);
  return px;
}

}  // namespace qel::gui::test
