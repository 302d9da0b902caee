#pragma once
// The modal layer: each prompt covers the window with a backdrop that takes
// every click, and sits centred above it. Prompts stack in the order they
// are drawn in a frame. Escape and clicks on the backdrop never dismiss one:
// only the prompt's own buttons do.

#include <imgui.h>
#include <imgui_internal.h>

namespace qel::gui::kit {

// Backdrop and frame of every prompt.
struct ModalStyle {
  float padding = 22;
  float rounding = 12;
  float border = 1.0f;
};

// Starts a prompt; always pair with end_modal(). id must be stable.
void begin_modal(char const* id, ModalStyle const& style = {});
void end_modal();

// The rectangle of the last prompt drawn this frame (tests read it).
ImRect const& last_modal_rect();

}  // namespace qel::gui::kit
