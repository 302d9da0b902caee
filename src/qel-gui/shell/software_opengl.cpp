/*
 * Copies a bundled OpenGL library into the state folder, asks Mesa for its llvmpipe driver, and
 * finds the program's own folder through /proc. File system failures arrive as error codes, not
 * exceptions, so a missing source or a failed copy ends the step early and leaves the environment
 * as it was.
 */
#include "qel-gui/shell/software_opengl.hpp"

#include <cstdlib>

#include "qel-observe/log.hpp"

namespace qel::gui::shell {

namespace fs = std::filesystem;

void stage_software_opengl(fs::path const& state_folder, std::optional<fs::path> const& program_folder) {
  if (!program_folder) return;
  std::error_code ec;
  auto const source = *program_folder / kBundledOpenGlName;
  // Without the bundled library the system's OpenGL is used, without a word.
  if (!fs::is_regular_file(source, ec)) return;
  auto const dir = state_folder / "gl";
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) return;
  // Overwriting replaces the copy an earlier start left, so the staged file follows the bundled
  // one.
  fs::copy_file(source, dir / kStagedOpenGlName, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    observe::log_warn("qel_gui::mesa", {observe::Field{"error", ec.message()}}, "could not stage the bundled OpenGL");
    return;
  }
  ::setenv("GALLIUM_DRIVER", "llvmpipe", 1);
  observe::log_info("qel_gui::mesa", {observe::Field{"dir", dir.string()}},
                    "using bundled software OpenGL (Mesa llvmpipe)");
}

std::optional<fs::path> own_program_folder() {
  std::error_code ec;
  auto const exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace qel::gui::shell
