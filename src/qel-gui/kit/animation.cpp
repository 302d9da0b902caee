#include "qel-gui/kit/animation.hpp"

#include <utility>

namespace qel::gui::kit {
namespace {

// UI thread only, as every frame is.
bool animated = false;

}  // namespace

void animate() { animated = true; }

bool take_animation() { return std::exchange(animated, false); }

std::chrono::milliseconds animation_tick(bool low_graphics) {
  return low_graphics ? std::chrono::milliseconds(250) : std::chrono::milliseconds(60);
}

}  // namespace qel::gui::kit
