// The Vulkan renderer: instance, surface from GLFW, one adapter and queue,
// a swapchain with one frame in flight, ImGui's Vulkan backend for the draw
// data, pictures through VulkanPictures, frames read back from the
// swapchain image.

#define GLFW_INCLUDE_VULKAN
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_vulkan.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "qel-gui/app/window/backend.hpp"
#include "qel-gui/app/window/runner.hpp"
#include "qel-gui/app/window/vulkan_choice.hpp"
#include "qel-gui/app/window/vulkan_device.hpp"
#include "qel-gui/app/window/vulkan_pictures.hpp"

namespace qel::gui::window {
namespace {


// ImGui's backend reports failures through this; the frame goes on.
void ignore_result(VkResult) {}

// Maps Vulkan's device type to the kind shown in AdapterInfo. pick_device() uses it twice, to rank
// the candidates and to describe the chosen one, so both agree. A type not listed here, including
// one a newer driver may report, counts as other.
DeviceKind kind_of(VkPhysicalDeviceType t) {
  switch (t) {
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return DeviceKind::integrated;
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return DeviceKind::discrete;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return DeviceKind::virtual_gpu;
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return DeviceKind::cpu;
    default: return DeviceKind::other;
  }
}

// Modes without an entry of their own are taken as fifo. That is harmless when vk_mode() maps the
// pick back: a shared-refresh mode comes out as VK_PRESENT_MODE_FIFO_KHR, which the Vulkan
// standard requires a surface to support.
PresentMode mode_of(VkPresentModeKHR m) {
  switch (m) {
    case VK_PRESENT_MODE_IMMEDIATE_KHR: return PresentMode::immediate;
    case VK_PRESENT_MODE_MAILBOX_KHR: return PresentMode::mailbox;
    case VK_PRESENT_MODE_FIFO_RELAXED_KHR: return PresentMode::fifo_relaxed;
    default: return PresentMode::fifo;
  }
}

// The way back from mode_of(), used for the mode that pick_present_mode() returns. A value outside
// the four cases also ends at FIFO, so the swapchain gets a valid mode whatever comes in.
VkPresentModeKHR vk_mode(PresentMode m) {
  switch (m) {
    case PresentMode::immediate: return VK_PRESENT_MODE_IMMEDIATE_KHR;
    case PresentMode::mailbox: return VK_PRESENT_MODE_MAILBOX_KHR;
    case PresentMode::fifo_relaxed: return VK_PRESENT_MODE_FIFO_RELAXED_KHR;
    case PresentMode::fifo: break;
  }
  return VK_PRESENT_MODE_FIFO_KHR;
}

// The colour space is tested first: an 8-bit format in another colour space is still other, since
// its bytes would be shown with different colours.
SurfaceFormat format_of(VkSurfaceFormatKHR f) {
  if (f.colorSpace != VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) return SurfaceFormat::other;
  switch (f.format) {
    case VK_FORMAT_B8G8R8A8_UNORM: return SurfaceFormat::bgra8_unorm;
    case VK_FORMAT_R8G8B8A8_UNORM: return SurfaceFormat::rgba8_unorm;
    case VK_FORMAT_B8G8R8A8_SRGB: return SurfaceFormat::bgra8_srgb;
    case VK_FORMAT_R8G8B8A8_SRGB: return SurfaceFormat::rgba8_srgb;
    default: return SurfaceFormat::other;
  }
}

// Runs Vulkan's two-call query: the first call asks for the count, the second fills the array. The
// final resize drops the tail when the second call wrote fewer entries than the first announced,
// say 3 announced and 2 written. The result codes of both calls are ignored, so a caller has to
// treat an empty list as its failure case.
template <class T, class F>
std::vector<T> enumerate(F&& call) {
  std::uint32_t n = 0;
  call(&n, nullptr);
  std::vector<T> out(n);
  call(&n, out.data());
  out.resize(n);
  return out;
}


// Draws one window with at most one frame in flight. After init(), a frame runs new_frame(),
// render(), an optional read_pixels(), then present(). render() acquires an image, records and
// submits; image_ and drawn_this_frame_ carry the result to the two methods after it. The
// swapchain is replaced lazily: whoever notices that it no longer fits sets rebuild_, and the next
// render() acts on it.
class VulkanBackend final : public RenderBackend {
 public:
  // Only stores its arguments. The Vulkan work is left to init(), which can report an error where
  // a constructor could not.
  VulkanBackend(GLFWwindow* window, bool no_vsync, std::function<bool(RendererStep)> fault)
      : window_(window), no_vsync_(no_vsync), fault_(std::move(fault)) {}
  ~VulkanBackend() override;

  // Must succeed before any frame or picture call. After a failure the object can only be
  // destroyed; the destructor copes with a partly built state.
  Result<void> init();

  Result<void> new_frame(bool fonts) override;
  void render(ImDrawData* data) override;
  void present() override;
  void read_pixels(Pixels& into) override;
  // The name is not used by this renderer. pictures_ is set late in init(), so neither this nor
  // add_image() may be called before init() has succeeded.
  std::optional<ImTextureID> make_texture(std::string const&, int width, int height,
                                          std::span<unsigned char const> rgba) override {
    return pictures_->make_texture(width, height, rgba);
  }
  void add_image(ImDrawList& list, ImTextureID id, ImVec2 min, ImVec2 max) override {
    pictures_->add_image(list, id, min, max);
  }
  AdapterInfo const& adapter() const override { return adapter_; }

 private:
  Result<void> create_instance();
  Result<void> pick_device();
  Result<void> create_device();
  Result<void> create_render_pass();
  Result<void> create_swapchain();
  void destroy_swapchain_parts();
  Result<void> init_imgui();
  Result<void> upload_fonts();
  void wait_frame();

  // Not owned: the destructor leaves the window alone, and the window has to outlive the surface
  // made from it.
  GLFWwindow* window_;
  bool no_vsync_;
  // May be empty, so it is tested before each call.
  std::function<bool(RendererStep)> fault_;
  AdapterInfo adapter_;
  VkInstance instance_ = VK_NULL_HANDLE;
  VkSurfaceKHR surface_ = VK_NULL_HANDLE;
  VkPhysicalDevice physical_ = VK_NULL_HANDLE;
  std::uint32_t queue_family_ = 0;
  VkDevice device_ = VK_NULL_HANDLE;
  VkQueue queue_ = VK_NULL_HANDLE;
  // Chosen once in pick_device() and kept for the life of the backend. The render pass is built
  // for this format, which is why a new swapchain can go on using it.
  VkSurfaceFormatKHR format_{};
  VkPresentModeKHR present_mode_ = VK_PRESENT_MODE_FIFO_KHR;
  VkRenderPass render_pass_ = VK_NULL_HANDLE;
  // Holds ImGui's descriptor sets only, so new_frame() can reset the whole pool without touching
  // the pictures' sets.
  VkDescriptorPool imgui_pool_ = VK_NULL_HANDLE;
  VkCommandPool command_pool_ = VK_NULL_HANDLE;
  VkCommandBuffer frame_commands_ = VK_NULL_HANDLE;
  // Shared through dev_ for work outside the frame, such as the font upload and the pixel copy.
  // Being separate from frame_commands_, it can be recorded while a frame's commands are still in
  // use.
  VkCommandBuffer once_commands_ = VK_NULL_HANDLE;
  VkFence frame_fence_ = VK_NULL_HANDLE;
  VkFence once_fence_ = VK_NULL_HANDLE;
  bool frame_pending_ = false;  // frame_fence_ waits for a submitted frame

  VkSwapchainKHR swapchain_ = VK_NULL_HANDLE;
  VkExtent2D extent_{};
  bool readable_ = false;  // the swapchain's images can be copied out
  // The 2 stands until create_swapchain() computes a value from the surface's limits; init_imgui()
  // uses it as is when the window starts without an area.
  std::uint32_t min_images_ = 2;
  std::uint32_t imgui_images_ = 0;  // the image count ImGui was set up with
  // Owned by the swapchain, unlike the views and framebuffers made from them, so they are
  // forgotten but not destroyed one by one. views_, framebuffers_ and drawn_ run parallel to this
  // list.
  std::vector<VkImage> images_;
  std::vector<VkImageView> views_;
  std::vector<VkFramebuffer> framebuffers_;
  // Picked by a running counter and not by image, because the semaphore has to be handed to the
  // acquire call before the image index is known.
  std::vector<VkSemaphore> acquired_;  // by semaphore_index_
  std::vector<VkSemaphore> drawn_;     // by image index
  std::uint32_t semaphore_index_ = 0;
  // Set by the acquire in render(). It means something only while drawn_this_frame_ is true.
  std::uint32_t image_ = 0;
  // True from a successful submit until present(). Both present() and read_pixels() do nothing
  // useful without it.
  bool drawn_this_frame_ = false;
  // Asks the next render() for a new swapchain. Set when the surface has no area or when acquire
  // or present reports a mismatch, and cleared at the end of a successful create_swapchain().
  bool rebuild_ = false;
  bool imgui_ready_ = false;
  bool fonts_ready_ = false;

  // Kept between calls and replaced only by a larger one, so reading every frame does not allocate
  // every frame.
  VkBuffer readback_ = VK_NULL_HANDLE;
  VkDeviceMemory readback_memory_ = VK_NULL_HANDLE;
  VkDeviceSize readback_size_ = 0;

  VulkanDevice dev_;  // the device's handles for the parts below
  std::unique_ptr<VulkanPictures> pictures_;
};

// The order is a chain of needs: the surface decides which device fits, the device's format shapes
// the render pass, and framebuffers, pictures and ImGui need that pass. ImGui's GLFW part is set
// up before its Vulkan part; the flag true lets it install its own input callbacks, chaining to
// those already set.
Result<void> VulkanBackend::init() {
  if (auto r = create_instance(); !r) return r;
  if (auto r = pick_device(); !r) return r;
  if (auto r = create_device(); !r) return r;
  if (auto r = create_render_pass(); !r) return r;
  if (auto r = create_swapchain(); !r) return r;
  pictures_ = std::make_unique<VulkanPictures>();
  if (auto r = pictures_->init(dev_, render_pass_); !r) return r;
  ImGui_ImplGlfw_InitForVulkan(window_, true);
  return init_imgui();
}

Result<void> VulkanBackend::create_instance() {
  std::uint32_t count = 0;
  // GLFW names the extensions its surfaces need on this platform and keeps ownership of the array.
  // A null result means that no surface can be made here.
  char const** names = glfwGetRequiredInstanceExtensions(&count);
  if (!names) return fail("Vulkan is not usable: no driver offers a surface for this display's windows");
  auto app = vk_struct<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
  app.pApplicationName = "Lumivex";
  app.apiVersion = VK_API_VERSION_1_0;
  auto info = vk_struct<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
  info.pApplicationInfo = &app;
  info.enabledExtensionCount = count;
  info.ppEnabledExtensionNames = names;
  if (auto r = vkCreateInstance(&info, nullptr, &instance_); r != VK_SUCCESS)
    return fail(vk_error("could not create the Vulkan instance", r));
  // The surface comes before the choice of a device, since pick_device() asks each queue family
  // whether it can present to it.
  if (auto r = glfwCreateWindowSurface(instance_, window_, nullptr, &surface_); r != VK_SUCCESS)
    return fail(vk_error("could not create the window's Vulkan surface", r));
  return {};
}

// Keeps candidates and families in step with devices, one entry per device even if it is unusable,
// so that the single index returned by pick_low_power_adapter() is valid in all three lists. The
// format and present mode are then read from the chosen device only.
Result<void> VulkanBackend::pick_device() {
  auto const devices = enumerate<VkPhysicalDevice>([&](std::uint32_t* n, VkPhysicalDevice* d) {
    return vkEnumeratePhysicalDevices(instance_, n, d);
  });
  std::vector<AdapterCandidate> candidates;
  std::vector<std::uint32_t> families;
  for (auto d : devices) {
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(d, &props);
    AdapterCandidate c{kind_of(props.deviceType), false};
    std::uint32_t family = 0;
    auto const exts = enumerate<VkExtensionProperties>([&](std::uint32_t* n, VkExtensionProperties* e) {
      return vkEnumerateDeviceExtensionProperties(d, nullptr, n, e);
    });
    bool const swapchain = std::any_of(exts.begin(), exts.end(), [](auto const& e) {
      return std::strcmp(e.extensionName, VK_KHR_SWAPCHAIN_EXTENSION_NAME) == 0;
    });
    // The wrapped function returns nothing, hence the fixed VK_SUCCESS; enumerate() does not look
    // at it.
    auto const queues = enumerate<VkQueueFamilyProperties>([&](std::uint32_t* n, VkQueueFamilyProperties* q) {
      vkGetPhysicalDeviceQueueFamilyProperties(d, n, q);
      return VK_SUCCESS;
    });
    // Looks for one family that can both draw and present, so a single queue serves the backend
    // and images need no transfer of ownership. The first match ends the loop: with family 0 for
    // transfers only and family 1 for graphics and present, family becomes 1. Without the
    // swapchain extension the loop does not run and can_present stays false.
    for (std::uint32_t i = 0; swapchain && i < queues.size() && !c.can_present; ++i) {
      VkBool32 present = VK_FALSE;
      if ((queues[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) &&
          vkGetPhysicalDeviceSurfaceSupportKHR(d, i, surface_, &present) == VK_SUCCESS && present) {
        c.can_present = true;
        family = i;
      }
    }
    candidates.push_back(c);
    families.push_back(family);
  }
  auto const pick = pick_low_power_adapter(candidates);
  if (!pick) return fail("no Vulkan adapter can draw into the window");
  physical_ = devices[*pick];
  queue_family_ = families[*pick];
  VkPhysicalDeviceProperties props;
  vkGetPhysicalDeviceProperties(physical_, &props);
  adapter_ = {props.deviceName, kind_of(props.deviceType), "Vulkan"};

  auto const formats = enumerate<VkSurfaceFormatKHR>([&](std::uint32_t* n, VkSurfaceFormatKHR* f) {
    return vkGetPhysicalDeviceSurfaceFormatsKHR(physical_, surface_, n, f);
  });
  std::vector<SurfaceFormat> kinds;
  for (auto const& f : formats) kinds.push_back(format_of(f));
  auto const format = pick_surface_format(kinds);
  if (!format) return fail("the window's surface offers no image format");
  format_ = formats[*format];
  // A lone entry with an undefined format means that the surface accepts any. The render pass and
  // image views need a real one, so a common 8-bit format is filled in.
  if (formats.size() == 1 && format_.format == VK_FORMAT_UNDEFINED)
    format_ = {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};

  auto const modes = enumerate<VkPresentModeKHR>([&](std::uint32_t* n, VkPresentModeKHR* m) {
    return vkGetPhysicalDeviceSurfacePresentModesKHR(physical_, surface_, n, m);
  });
  std::vector<PresentMode> offered;
  for (auto m : modes) offered.push_back(mode_of(m));
  present_mode_ = vk_mode(pick_present_mode(offered, no_vsync_));
  return {};
}

Result<void> VulkanBackend::create_device() {
  float const priority = 1.0f;
  auto queue = vk_struct<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
  queue.queueFamilyIndex = queue_family_;
  queue.queueCount = 1;
  queue.pQueuePriorities = &priority;
  char const* extensions[] = {VK_KHR_SWAPCHAIN_EXTENSION_NAME};
  auto info = vk_struct<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
  info.queueCreateInfoCount = 1;
  info.pQueueCreateInfos = &queue;
  info.enabledExtensionCount = 1;
  info.ppEnabledExtensionNames = extensions;
  if (auto r = vkCreateDevice(physical_, &info, nullptr, &device_); r != VK_SUCCESS)
    return fail(vk_error("could not open the Vulkan device", r));
  vkGetDeviceQueue(device_, queue_family_, 0, &queue_);

  auto pool = vk_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
  // Lets each buffer be reset on its own. render() relies on this when it resets frame_commands_
  // without disturbing once_commands_.
  pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pool.queueFamilyIndex = queue_family_;
  if (auto r = vkCreateCommandPool(device_, &pool, nullptr, &command_pool_); r != VK_SUCCESS)
    return fail(vk_error("could not create a command pool", r));
  VkCommandBuffer buffers[2];
  auto alloc = vk_struct<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
  alloc.commandPool = command_pool_;
  alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  alloc.commandBufferCount = 2;
  if (auto r = vkAllocateCommandBuffers(device_, &alloc, buffers); r != VK_SUCCESS)
    return fail(vk_error("could not allocate command buffers", r));
  frame_commands_ = buffers[0];
  once_commands_ = buffers[1];
  // Both fences start unsignalled. Waiting on frame_fence_ before the first submit would therefore
  // block forever, which is what frame_pending_ prevents.
  auto fence = vk_struct<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
  if (vkCreateFence(device_, &fence, nullptr, &frame_fence_) != VK_SUCCESS ||
      vkCreateFence(device_, &fence, nullptr, &once_fence_) != VK_SUCCESS)
    return fail("could not create fences");
  // A copy of the handles, so it must come after the last of them is created. The pictures, the
  // font upload and the readback work through it.
  dev_ = {physical_, device_, queue_, once_commands_, once_fence_};

  // ImGui's font texture; it is set up again from an empty pool when the
  // atlas changes.
  VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 4};
  auto dp = vk_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
  // Allows single sets to be given back, besides the reset of the whole pool in new_frame().
  dp.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
  dp.maxSets = 4;
  dp.poolSizeCount = 1;
  dp.pPoolSizes = &size;
  if (auto r = vkCreateDescriptorPool(device_, &dp, nullptr, &imgui_pool_); r != VK_SUCCESS)
    return fail(vk_error("could not create a descriptor pool", r));
  return {};
}

Result<void> VulkanBackend::create_render_pass() {
  VkAttachmentDescription colour{};
  colour.format = format_.format;
  colour.samples = VK_SAMPLE_COUNT_1_BIT;
  colour.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  colour.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  colour.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  // The old content is dropped, which is fine as the pass clears the image first. It also spares a
  // separate transition for an image that was just created or last presented.
  colour.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  // The pass leaves the image ready for present(). read_pixels() names this same layout as its
  // starting point and restores it, so the three have to change together.
  colour.finalLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
  VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkSubpassDescription subpass{};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = 1;
  subpass.pColorAttachments = &ref;
  // The image is written once the acquire semaphore, waited at this stage, fired.
  VkSubpassDependency dep{};
  dep.srcSubpass = VK_SUBPASS_EXTERNAL;
  dep.dstSubpass = 0;
  dep.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  dep.dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  dep.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  auto info = vk_struct<VkRenderPassCreateInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO);
  info.attachmentCount = 1;
  info.pAttachments = &colour;
  info.subpassCount = 1;
  info.pSubpasses = &subpass;
  info.dependencyCount = 1;
  info.pDependencies = &dep;
  if (auto r = vkCreateRenderPass(device_, &info, nullptr, &render_pass_); r != VK_SUCCESS)
    return fail(vk_error("could not create the render pass", r));
  return {};
}

// Framebuffers go before the views they refer to. The GPU must have finished with them:
// create_swapchain() waits for the frame and the destructor for the whole device. swapchain_
// itself is left, because it is still needed as the old swapchain when a new one is made. The
// index returns to 0 since the next semaphore list may be shorter.
void VulkanBackend::destroy_swapchain_parts() {
  for (auto f : framebuffers_) vkDestroyFramebuffer(device_, f, nullptr);
  for (auto v : views_) vkDestroyImageView(device_, v, nullptr);
  for (auto s : acquired_) vkDestroySemaphore(device_, s, nullptr);
  for (auto s : drawn_) vkDestroySemaphore(device_, s, nullptr);
  framebuffers_.clear();
  views_.clear();
  acquired_.clear();
  drawn_.clear();
  images_.clear();
  semaphore_index_ = 0;
}

// Used for the first swapchain and for each replacement. Views, framebuffers and semaphores are
// made again with it, while the render pass, the pictures and ImGui's set-up stay.
Result<void> VulkanBackend::create_swapchain() {
  // The last submitted frame may still use the framebuffers and semaphores destroyed below.
  wait_frame();
  VkSurfaceCapabilitiesKHR caps;
  if (auto r = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physical_, surface_, &caps); r != VK_SUCCESS)
    return fail(vk_error("could not read the window surface", r));
  int fw = 0, fh = 0;
  glfwGetFramebufferSize(window_, &fw, &fh);
  VkExtent2D extent = caps.currentExtent;
  // This special width means that the surface takes its size from the swapchain, as on Wayland.
  // The framebuffer size is then used within the surface's limits: 960 with limits 1 to 4096 stays
  // 960. Otherwise the surface's own extent is used as given.
  if (extent.width == std::numeric_limits<std::uint32_t>::max()) {
    extent.width = std::clamp(std::uint32_t(std::max(fw, 0)), caps.minImageExtent.width, caps.maxImageExtent.width);
    extent.height = std::clamp(std::uint32_t(std::max(fh, 0)), caps.minImageExtent.height, caps.maxImageExtent.height);
  }
  destroy_swapchain_parts();
  // A minimized window has no area: nothing to draw into until it comes back.
  if (extent.width == 0 || extent.height == 0) {
    rebuild_ = true;
    return {};
  }
  // One image above the minimum, so that acquiring need not wait for the presentation engine to
  // give one back. A maximum of 0 means no limit: minimum 2 with maximum 0 gives 3, minimum 2 with
  // maximum 2 gives 2.
  min_images_ = std::max(caps.minImageCount + 1, 2u);
  if (caps.maxImageCount) min_images_ = std::min(min_images_, caps.maxImageCount);
  auto info = vk_struct<VkSwapchainCreateInfoKHR>(VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR);
  info.surface = surface_;
  info.minImageCount = min_images_;
  info.imageFormat = format_.format;
  info.imageColorSpace = format_.colorSpace;
  info.imageExtent = extent;
  info.imageArrayLayers = 1;
  // Copying out of swapchain images is optional for a surface, and asking for an unsupported usage
  // would be invalid. Where it is lacking the window still draws and read_pixels() returns an
  // empty picture.
  readable_ = (caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) != 0;
  info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | (readable_ ? VK_IMAGE_USAGE_TRANSFER_SRC_BIT : 0);
  info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.preTransform = caps.currentTransform;
  info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  // Opaque is preferred but not offered by every surface. The first supported mode of the list is
  // taken instead; the render pass clears to alpha 1.
  if (!(caps.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR))
    for (auto bit : {VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR, VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR,
                     VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR})
      if (caps.supportedCompositeAlpha & bit) {
        info.compositeAlpha = bit;
        break;
      }
  info.presentMode = present_mode_;
  info.clipped = VK_TRUE;
  // Lets the driver hand resources over from the old swapchain. Passing it here retires it even if
  // the creation fails, so it is destroyed below in both cases, and swapchain_ stays null after a
  // failure for render() to test.
  info.oldSwapchain = swapchain_;
  VkSwapchainKHR created = VK_NULL_HANDLE;
  auto const r = vkCreateSwapchainKHR(device_, &info, nullptr, &created);
  if (swapchain_) vkDestroySwapchainKHR(device_, swapchain_, nullptr);
  swapchain_ = VK_NULL_HANDLE;
  if (r != VK_SUCCESS) return fail(vk_error("could not create the swapchain", r));
  swapchain_ = created;
  extent_ = extent;
  images_ = enumerate<VkImage>([&](std::uint32_t* n, VkImage* i) { return vkGetSwapchainImagesKHR(device_, swapchain_, n, i); });
  // Each handle is stored as soon as it exists, so after an early return destroy_swapchain_parts()
  // can still release what was made.
  for (auto image : images_) {
    auto v = vk_struct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
    v.image = image;
    v.viewType = VK_IMAGE_VIEW_TYPE_2D;
    v.format = format_.format;
    v.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView view = VK_NULL_HANDLE;
    if (auto e = vkCreateImageView(device_, &v, nullptr, &view); e != VK_SUCCESS)
      return fail(vk_error("could not create an image view", e));
    views_.push_back(view);
    auto f = vk_struct<VkFramebufferCreateInfo>(VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO);
    f.renderPass = render_pass_;
    f.attachmentCount = 1;
    f.pAttachments = &view;
    f.width = extent.width;
    f.height = extent.height;
    f.layers = 1;
    VkFramebuffer fb = VK_NULL_HANDLE;
    if (auto e = vkCreateFramebuffer(device_, &f, nullptr, &fb); e != VK_SUCCESS)
      return fail(vk_error("could not create a framebuffer", e));
    framebuffers_.push_back(fb);
    auto s = vk_struct<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO);
    VkSemaphore a = VK_NULL_HANDLE, d = VK_NULL_HANDLE;
    vkCreateSemaphore(device_, &s, nullptr, &a);
    vkCreateSemaphore(device_, &s, nullptr, &d);
    acquired_.push_back(a);
    drawn_.push_back(d);
  }
  rebuild_ = false;
  // Skipped on the first call from init(), when ImGui's backend does not exist yet; init_imgui()
  // then passes the count itself.
  if (imgui_ready_) ImGui_ImplVulkan_SetMinImageCount(min_images_);
  return {};
}

// Called from init() and again from new_frame() when the font atlas has changed. It expects
// ImGui's Vulkan backend to be shut down or not yet started.
Result<void> VulkanBackend::init_imgui() {
  ImGui_ImplVulkan_InitInfo info{};
  info.Instance = instance_;
  info.PhysicalDevice = physical_;
  info.Device = device_;
  info.QueueFamily = queue_family_;
  info.Queue = queue_;
  info.DescriptorPool = imgui_pool_;
  info.Subpass = 0;
  info.MinImageCount = min_images_;
  // The larger of the two counts covers a window that starts without an area: images_ is empty and
  // min_images_ is 2, so ImGui is given 2.
  if (!imgui_images_) imgui_images_ = std::max<std::uint32_t>(std::uint32_t(images_.size()), min_images_);
  info.ImageCount = imgui_images_;
  info.MSAASamples = VK_SAMPLE_COUNT_1_BIT;
  info.CheckVkResultFn = ignore_result;
  // The test hook comes first, so a simulated failure skips the real start and imgui_ready_ stays
  // false, just as after a real one.
  if ((fault_ && fault_(RendererStep::init_imgui)) || !ImGui_ImplVulkan_Init(&info, render_pass_))
    return fail("ImGui's Vulkan backend did not start");
  imgui_ready_ = true;
  // A freshly started backend has no font texture, so this makes new_frame() upload one.
  fonts_ready_ = false;
  return {};
}

Result<void> VulkanBackend::upload_fonts() {
  if (fault_ && fault_(RendererStep::upload_fonts)) return fail("the font texture could not be uploaded");
  auto r = dev_.run_once([](VkCommandBuffer cmd) { ImGui_ImplVulkan_CreateFontsTexture(cmd); });
  // Runs before the result is checked, so the temporary upload buffer is released after a failed
  // upload too.
  ImGui_ImplVulkan_DestroyFontUploadObjects();
  if (!r) return fail(std::move(r.error()).context("the font texture could not be uploaded"));
  fonts_ready_ = true;
  return {};
}

// Waits without a timeout for the submitted frame and does nothing when there is none, so calling
// it twice is cheap. The fence is not reset here; render() does that right before the next submit.
void VulkanBackend::wait_frame() {
  if (!frame_pending_) return;
  vkWaitForFences(device_, 1, &frame_fence_, VK_TRUE, UINT64_MAX);
  frame_pending_ = false;
}

Result<void> VulkanBackend::new_frame(bool fonts) {
  // If no font texture has been uploaded yet, the restart is skipped: the upload further down
  // reads the current atlas anyway.
  if (fonts && fonts_ready_) {
    // ImGui's backend of this version makes its font texture once; it is
    // set up afresh, its descriptor set back in the emptied pool.
    vkDeviceWaitIdle(device_);
    // The idle device has finished that frame as well, so there is nothing left to wait for.
    frame_pending_ = false;
    ImGui_ImplVulkan_Shutdown();
    // Cleared before the restart is tried. If init_imgui() fails, later frames are refused and the
    // destructor does not shut the backend down a second time.
    imgui_ready_ = false;
    vkResetDescriptorPool(device_, imgui_pool_, 0);
    if (auto r = init_imgui(); !r) return r;
  }
  // Without ImGui's backend or its fonts no frame can be drawn: the caller
  // ends the window rather than show it blank.
  if (!imgui_ready_) return fail("ImGui's Vulkan backend did not start");
  // Covers the first frame as well as the one after a restart. The upload submits commands of its
  // own, so it happens here and not during the recording in render().
  if (!fonts_ready_)
    if (auto r = upload_fonts(); !r) return r;
  ImGui_ImplVulkan_NewFrame();
  return {};
}

void VulkanBackend::render(ImDrawData* data) {
  // Cleared first, so that each early return below turns present() and read_pixels() into no-ops
  // for this frame.
  drawn_this_frame_ = false;
  if (!imgui_ready_ || !fonts_ready_) return;
  int fw = 0, fh = 0;
  glfwGetFramebufferSize(window_, &fw, &fh);
  if (fw <= 0 || fh <= 0) return;
  // The size is compared as well as the flag because a driver need not report a resize as out of
  // date. The frame would otherwise be drawn at the old size.
  if (rebuild_ || !swapchain_ || std::uint32_t(fw) != extent_.width || std::uint32_t(fh) != extent_.height) {
    if (!create_swapchain() || !swapchain_) return;
  }
  // With one frame in flight, the command buffer is free to be recorded again only after this
  // wait.
  wait_frame();
  // Allows one retry. An out-of-date swapchain on attempt 0 is replaced and the acquire repeated,
  // with the new semaphores starting at index 0; a second refusal gives up this frame and leaves
  // the next one to try again.
  for (int attempt = 0;; ++attempt) {
    auto const r = vkAcquireNextImageKHR(device_, swapchain_, UINT64_MAX, acquired_[semaphore_index_], VK_NULL_HANDLE,
                                         &image_);
    if (r == VK_SUCCESS) break;
    if (r == VK_SUBOPTIMAL_KHR) {
      // A suboptimal acquire has still delivered the image and will signal the semaphore, so both
      // must be used. Replacing the swapchain here would throw them away.
      rebuild_ = true;  // drawn this time, rebuilt before the next
      break;
    }
    if (r != VK_ERROR_OUT_OF_DATE_KHR || attempt > 0 || !create_swapchain() || !swapchain_) return;
  }

  vkResetCommandBuffer(frame_commands_, 0);
  auto begin = vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(frame_commands_, &begin);
  VkClearValue clear{};
  clear.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
  auto pass = vk_struct<VkRenderPassBeginInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO);
  pass.renderPass = render_pass_;
  pass.framebuffer = framebuffers_[image_];
  pass.renderArea.extent = extent_;
  pass.clearValueCount = 1;
  pass.pClearValues = &clear;
  vkCmdBeginRenderPass(frame_commands_, &pass, VK_SUBPASS_CONTENTS_INLINE);
  // Comes inside the render pass and before ImGui's lists are drawn, so the pictures have the
  // command buffer and the display rectangle while ImGui's draw data is recorded.
  pictures_->begin_frame(frame_commands_, data->DisplayPos, data->DisplaySize);
  ImGui_ImplVulkan_RenderDrawData(data, frame_commands_);
  pictures_->end_frame();
  vkCmdEndRenderPass(frame_commands_);
  vkEndCommandBuffer(frame_commands_);

  // Only colour output waits for the image; earlier stages may start before it is available. The
  // stage matches the external dependency of the render pass, which moves the image's layout
  // change behind the same wait.
  VkPipelineStageFlags const stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  auto submit = vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
  submit.waitSemaphoreCount = 1;
  submit.pWaitSemaphores = &acquired_[semaphore_index_];
  submit.pWaitDstStageMask = &stage;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &frame_commands_;
  submit.signalSemaphoreCount = 1;
  // Chosen by image and not by semaphore_index_: once an image is acquired again, its earlier
  // presentation has finished waiting on this semaphore.
  submit.pSignalSemaphores = &drawn_[image_];
  // Left until a submit follows at once. Resetting earlier would leave an unsignalled fence behind
  // each early return above.
  vkResetFences(device_, 1, &frame_fence_);
  if (vkQueueSubmit(queue_, 1, &submit, frame_fence_) != VK_SUCCESS) return;
  frame_pending_ = true;
  drawn_this_frame_ = true;
}

void VulkanBackend::present() {
  if (!drawn_this_frame_) return;
  // One present per drawn frame. It also ends the time in which read_pixels() may touch the image,
  // which belongs to the presentation engine from here on.
  drawn_this_frame_ = false;
  auto info = vk_struct<VkPresentInfoKHR>(VK_STRUCTURE_TYPE_PRESENT_INFO_KHR);
  info.waitSemaphoreCount = 1;
  info.pWaitSemaphores = &drawn_[image_];
  info.swapchainCount = 1;
  info.pSwapchains = &swapchain_;
  info.pImageIndices = &image_;
  auto const r = vkQueuePresentKHR(queue_, &info);
  // The frame itself is not repeated; the next render() makes a fitting swapchain.
  if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_SUBOPTIMAL_KHR) rebuild_ = true;
  // Moves on to the next acquire semaphore and wraps around: with three images the index goes 0,
  // 1, 2, 0. The list cannot be empty here, as a drawn frame has used one of its entries.
  semaphore_index_ = (semaphore_index_ + 1) % std::uint32_t(acquired_.size());
}

// Has to run between render() and present(). Without a drawn frame, or with images that cannot be
// copied, the result is 0 by 0 with no bytes, while the capacity of the buffer is kept.
void VulkanBackend::read_pixels(Pixels& p) {
  if (!drawn_this_frame_ || !readable_) {
    p.width = p.height = 0;
    p.rgba.clear();
    return;
  }
  wait_frame();
  // Four bytes a pixel, widened to 64 bits before multiplying. A 960 by 680 window needs 2,611,200
  // bytes.
  VkDeviceSize const size = VkDeviceSize(extent_.width) * extent_.height * 4;
  if (size > readback_size_) {
    if (readback_) vkDestroyBuffer(device_, readback_, nullptr);
    if (readback_memory_) vkFreeMemory(device_, readback_memory_, nullptr);
    readback_ = VK_NULL_HANDLE;
    readback_memory_ = VK_NULL_HANDLE;
    // Handles and size are cleared together, so a failed allocation leaves no stale buffer behind
    // and the next call tries again.
    readback_size_ = 0;
    if (!dev_.make_buffer(size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, readback_, readback_memory_)) return;
    readback_size_ = size;
  }
  VkImage const image = images_[image_];
  auto const extent = extent_;
  auto const buffer = readback_;
  if (!dev_.run_once([&](VkCommandBuffer cmd) {
        change_layout(cmd, image,
                      {VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                       VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                       VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT});
        // Row length and image height stay 0, which Vulkan reads as tightly packed rows. The
        // conversion loop below depends on that, walking the buffer without any row padding.
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {extent.width, extent.height, 1};
        vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
        // Back as the presentation engine expects it.
        change_layout(cmd, image,
                      {VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                       VK_ACCESS_TRANSFER_READ_BIT, 0, VK_PIPELINE_STAGE_TRANSFER_BIT,
                       VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT});
      }))
    return;
  void* mapped = nullptr;
  // Maps the bytes of this frame and not the whole buffer, which may be larger after the window
  // has shrunk.
  if (vkMapMemory(device_, readback_memory_, 0, size, 0, &mapped) != VK_SUCCESS) return;
  p.width = int(extent.width);
  p.height = int(extent.height);
  p.rgba.resize(std::size_t(size));
  auto const* src = static_cast<std::uint8_t const*>(mapped);
  // Both BGRA variants need red and blue swapped: stored bytes 10, 20, 30 become red 30, green 20,
  // blue 10. Other formats are copied in the order stored. sRGB values are passed on as they are
  // stored, without conversion.
  bool const bgra = format_.format == VK_FORMAT_B8G8R8A8_UNORM || format_.format == VK_FORMAT_B8G8R8A8_SRGB;
  for (std::size_t i = 0; i < std::size_t(size); i += 4) {
    p.rgba[i + 0] = src[i + (bgra ? 2 : 0)];
    p.rgba[i + 1] = src[i + 1];
    p.rgba[i + 2] = src[i + (bgra ? 0 : 2)];
    // The window is opaque: what it shows has no alpha.
    p.rgba[i + 3] = 255;
  }
  vkUnmapMemory(device_, readback_memory_);
}

// Also runs after init() stopped halfway, so each handle is tested first. The order is the reverse
// of creation: the device must be idle before anything goes, its objects go before the device, and
// the surface before the instance. The ImGui context has to be alive still if ImGui's Vulkan
// backend was started.
VulkanBackend::~VulkanBackend() {
  if (device_) vkDeviceWaitIdle(device_);
  if (imgui_ready_) ImGui_ImplVulkan_Shutdown();
  // There is no flag of its own for ImGui's GLFW part. Its user data pointer tells whether init()
  // got as far as starting it.
  if (ImGui::GetCurrentContext() && ImGui::GetIO().BackendPlatformUserData) ImGui_ImplGlfw_Shutdown();
  if (device_) {
    pictures_.reset();
    if (readback_) vkDestroyBuffer(device_, readback_, nullptr);
    if (readback_memory_) vkFreeMemory(device_, readback_memory_, nullptr);
    destroy_swapchain_parts();
    if (swapchain_) vkDestroySwapchainKHR(device_, swapchain_, nullptr);
    if (render_pass_) vkDestroyRenderPass(device_, render_pass_, nullptr);
    if (imgui_pool_) vkDestroyDescriptorPool(device_, imgui_pool_, nullptr);
    if (frame_fence_) vkDestroyFence(device_, frame_fence_, nullptr);
    if (once_fence_) vkDestroyFence(device_, once_fence_, nullptr);
    // Frees both command buffers along with the pool.
    if (command_pool_) vkDestroyCommandPool(device_, command_pool_, nullptr);
    vkDestroyDevice(device_, nullptr);
  }
  if (surface_) vkDestroySurfaceKHR(instance_, surface_, nullptr);
  if (instance_) vkDestroyInstance(instance_, nullptr);
}

}  // namespace

// Has to be called before the window is created, since GLFW reads hints only then. Without it the
// window would get an OpenGL context, and GLFW refuses to make a Vulkan surface for such a window.
void vulkan_window_hints() { glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API); }

// Hands out a backend only once it is fully started. When init() fails, the local pointer destroys
// the half-built object, whose destructor releases what had been created, and the caller receives
// the error alone.
Result<std::unique_ptr<RenderBackend>> make_vulkan_backend(GLFWwindow* window, WindowOptions const& options) {
  if (!glfwVulkanSupported()) return fail("Vulkan is not available (no loader or no driver)");
  auto backend = std::make_unique<VulkanBackend>(window, options.no_vsync, options.renderer_fault);
  if (auto r = backend->init(); !r) return fail(std::move(r.error()));
  return std::unique_ptr<RenderBackend>(std::move(backend));
}

}  // namespace qel::gui::window
