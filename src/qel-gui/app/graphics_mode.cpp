/*
 * Turns the adapter report into the graphics mode and leaves a marker file behind that reflects
 * the adapter just seen. The marker is touched only when an adapter is known, while the low
 * graphics decision is made either way, after detection because it uses the result.
 */
#include "qel-gui/app/graphics_mode.hpp"

#include "qel-core/fs.hpp"
#include "qel-gui/kit/theme.hpp"
#include "qel-gui/shell/settings_files.hpp"
#include "qel-observe/log.hpp"

namespace qel::gui::app {

std::string_view device_kind_name(window::DeviceKind kind) {
  switch (kind) {
    case window::DeviceKind::integrated: return "IntegratedGpu";
    case window::DeviceKind::discrete: return "DiscreteGpu";
    case window::DeviceKind::virtual_gpu: return "VirtualGpu";
    case window::DeviceKind::cpu: return "Cpu";
    case window::DeviceKind::other: break;
  }
  // Reached by the kind other and by any value outside the enumerators.
  return "Other";
}

GraphicsMode decide_graphics_mode(std::optional<window::AdapterInfo> const& adapter, bool software_rendering_marker,
                                  std::filesystem::path const& state_folder,
                                  std::optional<std::string> const& low_gfx_env) {
  GraphicsMode m;
  // These two texts stay in place when there is no adapter.
  m.adapter = "unknown (OpenGL)";
  m.device_type = "Unknown";
  if (adapter) {
    observe::log_info("qel_gui", {observe::Field{"adapter", adapter->name}, observe::Field{"backend", adapter->backend}},
                      "window created");
    m.adapter = adapter->name;
    m.device_type = std::string(device_kind_name(adapter->kind));
    m.software = kit::is_software_adapter(adapter->name, adapter->kind == window::DeviceKind::cpu);
    // File errors are ignored, so an unwritable folder does not stop the start. Removing a marker
    // that is not there is no error.
    std::error_code ec;
    auto const marker = state_folder / "gl-software.txt";
    if (m.software) {
      std::filesystem::create_directories(state_folder, ec);
      (void)core::write_file_atomically(marker, std::string_view("1"));
    } else {
      std::filesystem::remove(marker, ec);
    }
  }
  // Either sign of software rendering is enough: with the caller's marker true and a discrete
  // adapter, m.software stays false but true is still passed on.
  m.low_graphics = shell::read_low_graphics(state_folder, low_gfx_env, software_rendering_marker || m.software);
  observe::log_info("qel_gui",
                    {observe::Field{"low_graphics", m.low_graphics ? "true" : "false"},
                     observe::Field{"adapter", m.adapter}, observe::Field{"device_type", m.device_type}},
                    "graphics mode");
  return m;
}

}  // namespace qel::gui::app
