#pragma once
// One rule for everything that moves while the window waits (spinners, the
// map's pulse): a moving part draws with the frame's time and marks the
// frame; the App then asks for the next frame one tick later, at a rate of
// the animation's own, bounded and the same wherever something turns.
// Nothing else keeps the loop awake for them.

#include <chrono>

namespace qel::gui::kit {

// A moving part was drawn in this frame.
void animate();
// Whether one was, since the last call; clears the mark.
bool take_animation();
// The delay to the next frame of a moving part: about 16 frames a second
// (the map's pulse while connected), 4 in low graphics.
std::chrono::milliseconds animation_tick(bool low_graphics);

}  // namespace qel::gui::kit
