// The OpenGL renderer: a GL 3.2 core context on the window, ImGui's OpenGL3
// backend, frames read back with glReadPixels.

#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <algorithm>

#include "qel-gui/app/window/backend.hpp"
#include "qel-gui/app/window/runner.hpp"

namespace qel::gui::window {
namespace {

// GLX_MESA_query_renderer, asked through GLFW so that no GLX header (and
// none of X11's macros) comes in.
constexpr int kGlxRendererVendorId = 0x8183;
constexpr int kGlxRendererAccelerated = 0x8186;
constexpr int kGlxRendererUnifiedMemory = 0x8188;
using QueryRendererInteger = int (*)(int attribute, unsigned* value);

// Needs a current GL context, which init() sets up before it asks. A missing extension or a failed
// acceleration query gives nullopt; if only the memory or vendor query fails, its value stays 0
// and the answer still counts.
std::optional<RendererQuery> query_renderer() {
  if (!glfwExtensionSupported("GLX_MESA_query_renderer")) return std::nullopt;
  auto query = reinterpret_cast<QueryRendererInteger>(glfwGetProcAddress("glXQueryCurrentRendererIntegerMESA"));
  if (!query) return std::nullopt;
  unsigned accelerated = 1, uma = 0, vendor = 0;
  if (!query(kGlxRendererAccelerated, &accelerated)) return std::nullopt;
  (void)query(kGlxRendererUnifiedMemory, &uma);
  (void)query(kGlxRendererVendorId, &vendor);
  return RendererQuery{accelerated != 0, uma != 0, vendor};
}

using ObjectLabel = void (*)(GLenum, GLuint, GLsizei, char const*);
#ifndef GL_TEXTURE
constexpr GLenum GL_TEXTURE = 0x1702;
#endif

class OpenGlBackend final : public RenderBackend {
 public:
  explicit OpenGlBackend(GLFWwindow* window) : window_(window) {}
  // Both shutdowns need ImGui's context, and the first frees GL objects, so the window and its GL
  // context must still exist when the backend is dropped.
  ~OpenGlBackend() override {
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
  }

  Result<void> init(WindowOptions const& options) {
    // Everything below needs the context current on this thread: the swap interval, the renderer's
    // name, the extension query and the loading of ImGui's GL functions.
    glfwMakeContextCurrent(window_);
    glfwSwapInterval(options.no_vsync ? 0 : 1);
    std::string name;
    if (auto const* text = glGetString(GL_RENDERER)) name = reinterpret_cast<char const*>(text);
    adapter_ = {name, device_kind(query_renderer()), "OpenGL"};
    // With true, ImGui installs its own GLFW callbacks and chains to those already set on the
    // window.
    ImGui_ImplGlfw_InitForOpenGL(window_, true);
    ImGui_ImplOpenGL3_Init("#version 150");
    return {};
  }

  Result<void> new_frame(bool fonts) override {
    // The atlas texture is replaced as a whole. A failure goes back to the runner's step(), which
    // then closes the window.
    if (fonts) {
      ImGui_ImplOpenGL3_DestroyFontsTexture();
      if (!ImGui_ImplOpenGL3_CreateFontsTexture()) return fail("the font texture could not be made");
    }
    ImGui_ImplOpenGL3_NewFrame();
    return {};
  }

  void render(ImDrawData* data) override {
    int fw = 0, fh = 0;
    // The viewport is in framebuffer pixels, which can differ from the window's size on a scaled
    // display.
    glfwGetFramebufferSize(window_, &fw, &fh);
    glViewport(0, 0, fw, fh);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(data);
  }

  void present() override { glfwSwapBuffers(window_); }

  void read_pixels(Pixels& p) override {
    glfwGetFramebufferSize(window_, &p.width, &p.height);
    std::size_t const row = static_cast<std::size_t>(p.width) * 4;
    p.rgba.resize(row * static_cast<std::size_t>(p.height));
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // The frame sits in the back buffer only until present() swaps it, so this has to run between
    // render() and present().
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, p.width, p.height, GL_RGBA, GL_UNSIGNED_BYTE, p.rgba.data());
    // GL's rows run bottom up.
    for (int y = 0; y < p.height / 2; ++y) {
      // Swaps row y with its mirror: at height 5, rows 0 and 4, then 1 and 3, while row 2 stays
      // put.
      auto top = p.rgba.begin() + static_cast<std::ptrdiff_t>(y * row);
      auto bottom = p.rgba.begin() + static_cast<std::ptrdiff_t>((p.height - 1 - y) * row);
      std::swap_ranges(top, top + static_cast<std::ptrdiff_t>(row), bottom);
    }
  }

  // The binding and unpack alignment found on entry are put back, so a call between other GL work
  // leaves that state as it was. rgba must hold width * height * 4 bytes, since GL gets only the
  // pointer.
  std::optional<ImTextureID> make_texture(std::string const& name, int width, int height,
                                          std::span<unsigned char const> rgba) override {
    GLint previous = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    GLuint id = 0;
    glGenTextures(1, &id);
    if (id == 0) return std::nullopt;
    glBindTexture(GL_TEXTURE_2D, id);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    GLint alignment = 4;
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &alignment);
    // Rows come without padding. Under an alignment of 8, GL would expect a row of 3 pixels, 12
    // bytes, to take up 16.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    glPixelStorei(GL_UNPACK_ALIGNMENT, alignment);
    // Named for GL debuggers.
    if (auto label = reinterpret_cast<ObjectLabel>(glfwGetProcAddress("glObjectLabel")))
      label(GL_TEXTURE, id, GLsizei(name.size()), name.data());
    glBindTexture(GL_TEXTURE_2D, GLuint(previous));
    // The handle is the GL texture name itself, widened to pointer size, which is the form ImGui's
    // OpenGL3 backend expects.
    return reinterpret_cast<ImTextureID>(std::uintptr_t(id));
  }

  void add_image(ImDrawList& list, ImTextureID id, ImVec2 min, ImVec2 max) override {
    // The corners (0, 0) and (1, 1) cover the whole texture, with the first row of the uploaded
    // pixels at the top.
    list.AddImage(id, min, max, {0, 0}, {1, 1});
  }

  AdapterInfo const& adapter() const override { return adapter_; }

 private:
  GLFWwindow* window_;
  AdapterInfo adapter_;
};

}  // namespace

void opengl_window_hints() {
  glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_API);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  // 3.2 is the first GL version with a core profile, and it matches the "#version 150" shaders
  // asked for in init().
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
}

Result<std::unique_ptr<RenderBackend>> make_opengl_backend(GLFWwindow* window, WindowOptions const& options) {
  auto backend = std::make_unique<OpenGlBackend>(window);
  if (auto r = backend->init(options); !r) return fail(std::move(r.error()));
  return std::unique_ptr<RenderBackend>(std::move(backend));
}

}  // namespace qel::gui::window
