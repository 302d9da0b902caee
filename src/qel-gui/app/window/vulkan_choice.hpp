#pragma once
// The Vulkan renderer's choices that depend only on what the driver offers:
// which adapter, which presentation mode, which image format. Pure, so that
// their tables are testable without a device.

#include <cstdint>
#include <optional>
#include <span>

#include "qel-gui/app/window/viewport.hpp"

namespace qel::gui::window {

// One adapter as the driver describes it.
struct AdapterCandidate {
  DeviceKind kind = DeviceKind::other;
  // It has a queue that draws and shows into the window's surface, and the
  // swapchain extension.
  bool can_present = false;
};

// The low-power request: an integrated GPU before a discrete one, then a
// virtual one, the CPU and anything else; the driver's order among equals.
// None when no adapter can present.
std::optional<std::size_t> pick_low_power_adapter(std::span<AdapterCandidate const> candidates);

enum class PresentMode { immediate, mailbox, fifo, fifo_relaxed };

// With vertical sync FIFO, which every driver has; without it immediate,
// else mailbox, else FIFO.
PresentMode pick_present_mode(std::span<PresentMode const> available, bool no_vsync);

// Image formats of the window's surface that matter here.
enum class SurfaceFormat { bgra8_unorm, rgba8_unorm, bgra8_srgb, rgba8_srgb, other };

// ImGui's colours are meant as stored: an 8-bit UNORM format, BGRA before
// RGBA; an sRGB one only when nothing else is offered. The index into
// available, none when it is empty.
std::optional<std::size_t> pick_surface_format(std::span<SurfaceFormat const> available);

}  // namespace qel::gui::window
