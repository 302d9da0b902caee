#pragma once
// "window.txt": where the window was, how large, and whether maximized.
// The frame update builds the line each frame; PlacementSaver writes it at
// most every 5 s when it changed, and once more at exit.

#include <filesystem>
#include <optional>
#include <string>

#include "qel-core/async/clock.hpp"

namespace qel::gui::shell {

inline constexpr const char* kPlacementFileName = "window.txt";
inline constexpr auto kPlacementSaveEvery = std::chrono::seconds(5);

struct WindowPlacement {
  float x = 0;
  float y = 0;
  float width = 0;   // inner size
  float height = 0;
  bool maximized = false;
  friend bool operator==(const WindowPlacement&, const WindowPlacement&) = default;
};

// Five numbers split by any white space, within their ranges; else none.
std::optional<WindowPlacement> parse_window_placement(std::string_view text);
std::optional<WindowPlacement> read_window_placement(const std::filesystem::path& state_folder);

// "x y w h 0": each rounded half to even, minus zero kept as "-0".
std::string placement_line(float x, float y, float width, float height);
// The line while maximized: the pending line with its last field "1", or
// "maximized" (never written) without one.
std::string maximized_line(const std::optional<std::string>& pending);

class PlacementSaver {
 public:
  PlacementSaver(std::filesystem::path state_folder, core::Clock& clock);

  // The frame's line; saves when it differs from the last written one (or
  // none was written) and 5 s have passed since the last save.
  void frame(std::string line);
  // Writes the pending line when it is a five-field line that differs from
  // the last written one; a failed write counts as written.
  void save();

  const std::optional<std::string>& pending() const { return pending_; }
  const std::optional<std::string>& saved() const { return saved_; }

 private:
  std::filesystem::path folder_;
  core::Clock* clock_;
  std::optional<std::string> pending_;
  std::optional<std::string> saved_;
  core::Clock::SteadyTime saved_at_;
};

}  // namespace qel::gui::shell
