#pragma once
// Staging the bundled software OpenGL (Mesa llvmpipe) for a start that
// draws with OpenGL. A Linux build ships no such library: the system's Mesa
// is the software OpenGL, so the staging finds no source and returns.

#include <filesystem>
#include <optional>

namespace qel::gui::shell {

inline constexpr const char* kBundledOpenGlName = "opengl32-mesa.dll";
inline constexpr const char* kStagedOpenGlName = "opengl32.dll";

// program_folder: the folder of the running executable, none when unknown.
// Copies the bundled library into "gl" in the state folder and sets
// GALLIUM_DRIVER=llvmpipe; every failure is logged or silent. The loader's
// search path cannot be changed in a running Linux process, so the step
// that puts "gl" on it has no counterpart here.
void stage_software_opengl(std::filesystem::path const& state_folder,
                           std::optional<std::filesystem::path> const& program_folder);

// The running executable's folder (/proc/self/exe), none when unreadable.
std::optional<std::filesystem::path> own_program_folder();

}  // namespace qel::gui::shell
