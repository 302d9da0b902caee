/*
 * Ranks what the driver offers and picks the lowest rank, or walks a fixed preference list for the
 * present mode. The two index-returning pickers share one pattern: scan in the given order,
 * replace the best only on a strictly lower rank, and return nothing when no entry qualifies. No
 * state is kept between calls.
 */
#include "qel-gui/app/window/vulkan_choice.hpp"

#include <algorithm>

namespace qel::gui::window {
namespace {

int low_power_rank(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::integrated: return 0;
    case DeviceKind::discrete: return 1;
    case DeviceKind::virtual_gpu: return 2;
    case DeviceKind::cpu: return 3;
    case DeviceKind::other: break;
  }
  return 4;
}

int format_rank(SurfaceFormat f) {
  switch (f) {
    case SurfaceFormat::bgra8_unorm: return 0;
    case SurfaceFormat::rgba8_unorm: return 1;
    case SurfaceFormat::bgra8_srgb: return 3;
    case SurfaceFormat::rgba8_srgb: return 4;
    case SurfaceFormat::other: break;
  }
  return 2;  // some other 8-bit-or-wider format beats an sRGB one
}

}  // namespace

std::optional<std::size_t> pick_low_power_adapter(std::span<AdapterCandidate const> candidates) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (!candidates[i].can_present) continue;
    // Strictly less keeps the earlier of two equals: for discrete, integrated, integrated, all
    // presentable, the ranks 1, 0, 0 give index 1.
    if (!best || low_power_rank(candidates[i].kind) < low_power_rank(candidates[*best].kind)) best = i;
  }
  return best;
}

PresentMode pick_present_mode(std::span<PresentMode const> available, bool no_vsync) {
  // Decided without looking at available, so an empty list is fine here.
  if (!no_vsync) return PresentMode::fifo;
  auto const has = [&](PresentMode m) { return std::find(available.begin(), available.end(), m) != available.end(); };
  if (has(PresentMode::immediate)) return PresentMode::immediate;
  if (has(PresentMode::mailbox)) return PresentMode::mailbox;
  return PresentMode::fifo;
}

std::optional<std::size_t> pick_surface_format(std::span<SurfaceFormat const> available) {
  std::optional<std::size_t> best;
  // Offered rgba8_srgb, other, rgba8_unorm, the ranks 4, 2, 1 move best from 0 to 1 to 2.
  for (std::size_t i = 0; i < available.size(); ++i)
    if (!best || format_rank(available[i]) < format_rank(available[*best])) best = i;
  return best;
}

}  // namespace qel::gui::window
