#pragma once
// The question shown when the window is asked to close while connected.

#include "qel-gui/app/app.hpp"

namespace qel::gui::screens {

void close_question(app::App& app, window::FrameContext& frame);

}  // namespace qel::gui::screens
