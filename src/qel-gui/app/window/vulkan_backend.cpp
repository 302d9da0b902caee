// The Vulkan renderer: instance, surface from GLFW, one adapter and queue,
// a swapchain with one frame in flight, ImGui's Vulkan backend for the draw
// data, and a small pipeline of ours for pictures (ImGui's backend of this
// version draws every command with its font texture).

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

namespace qel::gui::window {
namespace {

#include "image_frag.h"
#include "image_vert.h"

std::string vk_text(VkResult r) {
  switch (r) {
    case VK_ERROR_OUT_OF_HOST_MEMORY: return "out of host memory";
    case VK_ERROR_OUT_OF_DEVICE_MEMORY: return "out of device memory";
    case VK_ERROR_INITIALIZATION_FAILED: return "initialization failed";
    case VK_ERROR_DEVICE_LOST: return "device lost";
    case VK_ERROR_EXTENSION_NOT_PRESENT: return "extension not present";
    case VK_ERROR_INCOMPATIBLE_DRIVER: return "incompatible driver";
    case VK_ERROR_SURFACE_LOST_KHR: return "surface lost";
    case VK_ERROR_NATIVE_WINDOW_IN_USE_KHR: return "native window in use";
    default: return fmt::format("error {}", int(r));
  }
}

// A zeroed Vulkan structure with its type set.
template <class T>
T vk_struct(VkStructureType type) {
  T v{};
  v.sType = type;
  return v;
}

Error vk_error(std::string_view what, VkResult r) { return Error(fmt::format("{}: {}", what, vk_text(r))); }

// ImGui's backend reports failures through this; the frame goes on.
void ignore_result(VkResult) {}

DeviceKind kind_of(VkPhysicalDeviceType t) {
  switch (t) {
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return DeviceKind::integrated;
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return DeviceKind::discrete;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return DeviceKind::virtual_gpu;
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return DeviceKind::cpu;
    default: return DeviceKind::other;
  }
}

PresentMode mode_of(VkPresentModeKHR m) {
  switch (m) {
    case VK_PRESENT_MODE_IMMEDIATE_KHR: return PresentMode::immediate;
    case VK_PRESENT_MODE_MAILBOX_KHR: return PresentMode::mailbox;
    case VK_PRESENT_MODE_FIFO_RELAXED_KHR: return PresentMode::fifo_relaxed;
    default: return PresentMode::fifo;
  }
}

VkPresentModeKHR vk_mode(PresentMode m) {
  switch (m) {
    case PresentMode::immediate: return VK_PRESENT_MODE_IMMEDIATE_KHR;
    case PresentMode::mailbox: return VK_PRESENT_MODE_MAILBOX_KHR;
    case PresentMode::fifo_relaxed: return VK_PRESENT_MODE_FIFO_RELAXED_KHR;
    case PresentMode::fifo: break;
  }
  return VK_PRESENT_MODE_FIFO_KHR;
}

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

template <class T, class F>
std::vector<T> enumerate(F&& call) {
  std::uint32_t n = 0;
  call(&n, nullptr);
  std::vector<T> out(n);
  call(&n, out.data());
  out.resize(n);
  return out;
}

// A picture made by make_texture(), alive until the renderer ends.
struct Picture {
  VkImage image = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  VkDescriptorSet set = VK_NULL_HANDLE;
};

class VulkanBackend final : public RenderBackend {
 public:
  VulkanBackend(GLFWwindow* window, bool no_vsync) : window_(window), no_vsync_(no_vsync) {}
  ~VulkanBackend() override;

  Result<void> init();

  void new_frame(bool fonts) override;
  void render(ImDrawData* data) override;
  void present() override;
  void read_pixels(Pixels& into) override;
  std::optional<ImTextureID> make_texture(std::string const& name, int width, int height,
                                          std::span<unsigned char const> rgba) override;
  void add_image(ImDrawList& list, ImTextureID id, ImVec2 min, ImVec2 max) override;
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
  Result<void> create_picture_pipeline();
  // Records and runs one command buffer, waiting for it.
  Result<void> run_once(std::function<void(VkCommandBuffer)> const& record);
  std::optional<std::uint32_t> memory_type(std::uint32_t bits, VkMemoryPropertyFlags flags) const;
  Result<void> make_buffer(VkDeviceSize size, VkBufferUsageFlags usage, VkBuffer& buffer, VkDeviceMemory& memory);
  void wait_frame();
  static void bind_picture(ImDrawList const* list, ImDrawCmd const* cmd);

  GLFWwindow* window_;
  bool no_vsync_;
  AdapterInfo adapter_;
  VkInstance instance_ = VK_NULL_HANDLE;
  VkSurfaceKHR surface_ = VK_NULL_HANDLE;
  VkPhysicalDevice physical_ = VK_NULL_HANDLE;
  std::uint32_t queue_family_ = 0;
  VkDevice device_ = VK_NULL_HANDLE;
  VkQueue queue_ = VK_NULL_HANDLE;
  VkSurfaceFormatKHR format_{};
  VkPresentModeKHR present_mode_ = VK_PRESENT_MODE_FIFO_KHR;
  VkRenderPass render_pass_ = VK_NULL_HANDLE;
  VkDescriptorPool imgui_pool_ = VK_NULL_HANDLE;
  VkCommandPool command_pool_ = VK_NULL_HANDLE;
  VkCommandBuffer frame_commands_ = VK_NULL_HANDLE;
  VkCommandBuffer once_commands_ = VK_NULL_HANDLE;
  VkFence frame_fence_ = VK_NULL_HANDLE;
  VkFence once_fence_ = VK_NULL_HANDLE;
  bool frame_pending_ = false;  // frame_fence_ waits for a submitted frame

  VkSwapchainKHR swapchain_ = VK_NULL_HANDLE;
  VkExtent2D extent_{};
  bool readable_ = false;  // the swapchain's images can be copied out
  std::uint32_t min_images_ = 2;
  std::uint32_t imgui_images_ = 0;  // the image count ImGui was set up with
  std::vector<VkImage> images_;
  std::vector<VkImageView> views_;
  std::vector<VkFramebuffer> framebuffers_;
  std::vector<VkSemaphore> acquired_;  // by semaphore_index_
  std::vector<VkSemaphore> drawn_;     // by image index
  std::uint32_t semaphore_index_ = 0;
  std::uint32_t image_ = 0;
  bool drawn_this_frame_ = false;
  bool rebuild_ = false;
  bool imgui_ready_ = false;
  bool fonts_ready_ = false;

  VkBuffer readback_ = VK_NULL_HANDLE;
  VkDeviceMemory readback_memory_ = VK_NULL_HANDLE;
  VkDeviceSize readback_size_ = 0;

  VkSampler picture_sampler_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout picture_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout picture_pipeline_layout_ = VK_NULL_HANDLE;
  VkPipeline picture_pipeline_ = VK_NULL_HANDLE;
  VkDescriptorPool picture_pool_ = VK_NULL_HANDLE;
  std::vector<Picture> pictures_;

  // The frame being recorded, for the picture callback.
  inline static VulkanBackend* recording_ = nullptr;
  ImVec2 display_pos_{}, display_size_{};
};

constexpr std::uint32_t kPictureSets = 64;

Result<void> VulkanBackend::init() {
  if (auto r = create_instance(); !r) return r;
  if (auto r = pick_device(); !r) return r;
  if (auto r = create_device(); !r) return r;
  if (auto r = create_render_pass(); !r) return r;
  if (auto r = create_swapchain(); !r) return r;
  if (auto r = create_picture_pipeline(); !r) return r;
  ImGui_ImplGlfw_InitForVulkan(window_, true);
  return init_imgui();
}

Result<void> VulkanBackend::create_instance() {
  std::uint32_t count = 0;
  char const** names = glfwGetRequiredInstanceExtensions(&count);
  if (!names) return fail("Vulkan cannot draw into this display's windows");
  auto app = vk_struct<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
  app.pApplicationName = "Lumivex";
  app.apiVersion = VK_API_VERSION_1_0;
  auto info = vk_struct<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
  info.pApplicationInfo = &app;
  info.enabledExtensionCount = count;
  info.ppEnabledExtensionNames = names;
  if (auto r = vkCreateInstance(&info, nullptr, &instance_); r != VK_SUCCESS)
    return fail(vk_error("could not create the Vulkan instance", r));
  if (auto r = glfwCreateWindowSurface(instance_, window_, nullptr, &surface_); r != VK_SUCCESS)
    return fail(vk_error("could not create the window's Vulkan surface", r));
  return {};
}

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
    auto const queues = enumerate<VkQueueFamilyProperties>([&](std::uint32_t* n, VkQueueFamilyProperties* q) {
      vkGetPhysicalDeviceQueueFamilyProperties(d, n, q);
      return VK_SUCCESS;
    });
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
  auto fence = vk_struct<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
  if (vkCreateFence(device_, &fence, nullptr, &frame_fence_) != VK_SUCCESS ||
      vkCreateFence(device_, &fence, nullptr, &once_fence_) != VK_SUCCESS)
    return fail("could not create fences");

  // ImGui's font texture; it is set up again from an empty pool when the
  // atlas changes.
  VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 4};
  auto dp = vk_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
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
  colour.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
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

Result<void> VulkanBackend::create_swapchain() {
  wait_frame();
  VkSurfaceCapabilitiesKHR caps;
  if (auto r = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(physical_, surface_, &caps); r != VK_SUCCESS)
    return fail(vk_error("could not read the window surface", r));
  int fw = 0, fh = 0;
  glfwGetFramebufferSize(window_, &fw, &fh);
  VkExtent2D extent = caps.currentExtent;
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
  min_images_ = std::max(caps.minImageCount + 1, 2u);
  if (caps.maxImageCount) min_images_ = std::min(min_images_, caps.maxImageCount);
  auto info = vk_struct<VkSwapchainCreateInfoKHR>(VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR);
  info.surface = surface_;
  info.minImageCount = min_images_;
  info.imageFormat = format_.format;
  info.imageColorSpace = format_.colorSpace;
  info.imageExtent = extent;
  info.imageArrayLayers = 1;
  readable_ = (caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) != 0;
  info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | (readable_ ? VK_IMAGE_USAGE_TRANSFER_SRC_BIT : 0);
  info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.preTransform = caps.currentTransform;
  info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  if (!(caps.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR))
    for (auto bit : {VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR, VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR,
                     VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR})
      if (caps.supportedCompositeAlpha & bit) {
        info.compositeAlpha = bit;
        break;
      }
  info.presentMode = present_mode_;
  info.clipped = VK_TRUE;
  info.oldSwapchain = swapchain_;
  VkSwapchainKHR created = VK_NULL_HANDLE;
  auto const r = vkCreateSwapchainKHR(device_, &info, nullptr, &created);
  if (swapchain_) vkDestroySwapchainKHR(device_, swapchain_, nullptr);
  swapchain_ = VK_NULL_HANDLE;
  if (r != VK_SUCCESS) return fail(vk_error("could not create the swapchain", r));
  swapchain_ = created;
  extent_ = extent;
  images_ = enumerate<VkImage>([&](std::uint32_t* n, VkImage* i) { return vkGetSwapchainImagesKHR(device_, swapchain_, n, i); });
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
  if (imgui_ready_) ImGui_ImplVulkan_SetMinImageCount(min_images_);
  return {};
}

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
  if (!imgui_images_) imgui_images_ = std::max<std::uint32_t>(std::uint32_t(images_.size()), min_images_);
  info.ImageCount = imgui_images_;
  info.MSAASamples = VK_SAMPLE_COUNT_1_BIT;
  info.CheckVkResultFn = ignore_result;
  if (!ImGui_ImplVulkan_Init(&info, render_pass_)) return fail("ImGui's Vulkan backend did not start");
  imgui_ready_ = true;
  fonts_ready_ = false;
  return {};
}

Result<void> VulkanBackend::upload_fonts() {
  auto r = run_once([](VkCommandBuffer cmd) { ImGui_ImplVulkan_CreateFontsTexture(cmd); });
  ImGui_ImplVulkan_DestroyFontUploadObjects();
  if (r) fonts_ready_ = true;
  return r;
}

void VulkanBackend::wait_frame() {
  if (!frame_pending_) return;
  vkWaitForFences(device_, 1, &frame_fence_, VK_TRUE, UINT64_MAX);
  frame_pending_ = false;
}

Result<void> VulkanBackend::run_once(std::function<void(VkCommandBuffer)> const& record) {
  vkResetCommandBuffer(once_commands_, 0);
  auto begin = vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(once_commands_, &begin);
  record(once_commands_);
  vkEndCommandBuffer(once_commands_);
  auto submit = vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &once_commands_;
  vkResetFences(device_, 1, &once_fence_);
  if (auto r = vkQueueSubmit(queue_, 1, &submit, once_fence_); r != VK_SUCCESS) return fail(vk_error("submit", r));
  vkWaitForFences(device_, 1, &once_fence_, VK_TRUE, UINT64_MAX);
  return {};
}

void VulkanBackend::new_frame(bool fonts) {
  if (fonts && fonts_ready_) {
    // ImGui's backend of this version makes its font texture once; it is
    // set up afresh, its descriptor set back in the emptied pool.
    vkDeviceWaitIdle(device_);
    frame_pending_ = false;
    ImGui_ImplVulkan_Shutdown();
    imgui_ready_ = false;
    vkResetDescriptorPool(device_, imgui_pool_, 0);
    (void)init_imgui();
  }
  if (imgui_ready_ && !fonts_ready_) (void)upload_fonts();
  if (imgui_ready_) ImGui_ImplVulkan_NewFrame();
}

void VulkanBackend::render(ImDrawData* data) {
  drawn_this_frame_ = false;
  if (!imgui_ready_ || !fonts_ready_) return;
  int fw = 0, fh = 0;
  glfwGetFramebufferSize(window_, &fw, &fh);
  if (fw <= 0 || fh <= 0) return;
  if (rebuild_ || !swapchain_ || std::uint32_t(fw) != extent_.width || std::uint32_t(fh) != extent_.height) {
    if (!create_swapchain() || !swapchain_) return;
  }
  wait_frame();
  for (int attempt = 0;; ++attempt) {
    auto const r = vkAcquireNextImageKHR(device_, swapchain_, UINT64_MAX, acquired_[semaphore_index_], VK_NULL_HANDLE,
                                         &image_);
    if (r == VK_SUCCESS) break;
    if (r == VK_SUBOPTIMAL_KHR) {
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
  display_pos_ = data->DisplayPos;
  display_size_ = data->DisplaySize;
  recording_ = this;
  ImGui_ImplVulkan_RenderDrawData(data, frame_commands_);
  recording_ = nullptr;
  vkCmdEndRenderPass(frame_commands_);
  vkEndCommandBuffer(frame_commands_);

  VkPipelineStageFlags const stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  auto submit = vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
  submit.waitSemaphoreCount = 1;
  submit.pWaitSemaphores = &acquired_[semaphore_index_];
  submit.pWaitDstStageMask = &stage;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &frame_commands_;
  submit.signalSemaphoreCount = 1;
  submit.pSignalSemaphores = &drawn_[image_];
  vkResetFences(device_, 1, &frame_fence_);
  if (vkQueueSubmit(queue_, 1, &submit, frame_fence_) != VK_SUCCESS) return;
  frame_pending_ = true;
  drawn_this_frame_ = true;
}

void VulkanBackend::present() {
  if (!drawn_this_frame_) return;
  drawn_this_frame_ = false;
  auto info = vk_struct<VkPresentInfoKHR>(VK_STRUCTURE_TYPE_PRESENT_INFO_KHR);
  info.waitSemaphoreCount = 1;
  info.pWaitSemaphores = &drawn_[image_];
  info.swapchainCount = 1;
  info.pSwapchains = &swapchain_;
  info.pImageIndices = &image_;
  auto const r = vkQueuePresentKHR(queue_, &info);
  if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_SUBOPTIMAL_KHR) rebuild_ = true;
  semaphore_index_ = (semaphore_index_ + 1) % std::uint32_t(acquired_.size());
}

std::optional<std::uint32_t> VulkanBackend::memory_type(std::uint32_t bits, VkMemoryPropertyFlags flags) const {
  VkPhysicalDeviceMemoryProperties props;
  vkGetPhysicalDeviceMemoryProperties(physical_, &props);
  for (std::uint32_t i = 0; i < props.memoryTypeCount; ++i)
    if ((bits & (1u << i)) && (props.memoryTypes[i].propertyFlags & flags) == flags) return i;
  return std::nullopt;
}

Result<void> VulkanBackend::make_buffer(VkDeviceSize size, VkBufferUsageFlags usage, VkBuffer& buffer,
                                        VkDeviceMemory& memory) {
  auto info = vk_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
  info.size = size;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  if (auto r = vkCreateBuffer(device_, &info, nullptr, &buffer); r != VK_SUCCESS) return fail(vk_error("buffer", r));
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(device_, buffer, &req);
  auto const type = memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  auto alloc = vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
  alloc.allocationSize = req.size;
  alloc.memoryTypeIndex = type.value_or(0);
  if (!type || vkAllocateMemory(device_, &alloc, nullptr, &memory) != VK_SUCCESS) {
    vkDestroyBuffer(device_, buffer, nullptr);
    buffer = VK_NULL_HANDLE;
    return fail("no host-visible memory for a buffer");
  }
  vkBindBufferMemory(device_, buffer, memory, 0);
  return {};
}

void VulkanBackend::read_pixels(Pixels& p) {
  if (!drawn_this_frame_ || !readable_) {
    p.width = p.height = 0;
    p.rgba.clear();
    return;
  }
  wait_frame();
  VkDeviceSize const size = VkDeviceSize(extent_.width) * extent_.height * 4;
  if (size > readback_size_) {
    if (readback_) vkDestroyBuffer(device_, readback_, nullptr);
    if (readback_memory_) vkFreeMemory(device_, readback_memory_, nullptr);
    readback_ = VK_NULL_HANDLE;
    readback_memory_ = VK_NULL_HANDLE;
    readback_size_ = 0;
    if (!make_buffer(size, VK_BUFFER_USAGE_TRANSFER_DST_BIT, readback_, readback_memory_)) return;
    readback_size_ = size;
  }
  VkImage const image = images_[image_];
  auto const barrier = [image](VkCommandBuffer cmd, VkImageLayout from, VkImageLayout to, VkAccessFlags src,
                               VkAccessFlags dst) {
    auto b = vk_struct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
    b.srcAccessMask = src;
    b.dstAccessMask = dst;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &b);
  };
  auto const extent = extent_;
  auto const buffer = readback_;
  if (!run_once([&](VkCommandBuffer cmd) {
        barrier(cmd, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT);
        VkBufferImageCopy region{};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {extent.width, extent.height, 1};
        vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
        barrier(cmd, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_ACCESS_TRANSFER_READ_BIT,
                0);
      }))
    return;
  void* mapped = nullptr;
  if (vkMapMemory(device_, readback_memory_, 0, size, 0, &mapped) != VK_SUCCESS) return;
  p.width = int(extent.width);
  p.height = int(extent.height);
  p.rgba.resize(std::size_t(size));
  auto const* src = static_cast<std::uint8_t const*>(mapped);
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

Result<void> VulkanBackend::create_picture_pipeline() {
  auto s = vk_struct<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
  s.magFilter = VK_FILTER_LINEAR;
  s.minFilter = VK_FILTER_LINEAR;
  s.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
  s.addressModeU = s.addressModeV = s.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  s.maxLod = 0.25f;
  s.maxAnisotropy = 1.0f;
  if (auto r = vkCreateSampler(device_, &s, nullptr, &picture_sampler_); r != VK_SUCCESS)
    return fail(vk_error("could not create a sampler", r));
  VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT,
                                       nullptr};
  auto l = vk_struct<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
  l.bindingCount = 1;
  l.pBindings = &binding;
  if (auto r = vkCreateDescriptorSetLayout(device_, &l, nullptr, &picture_layout_); r != VK_SUCCESS)
    return fail(vk_error("could not create a descriptor set layout", r));
  VkPushConstantRange push{VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(float) * 4};
  auto pl = vk_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
  pl.setLayoutCount = 1;
  pl.pSetLayouts = &picture_layout_;
  pl.pushConstantRangeCount = 1;
  pl.pPushConstantRanges = &push;
  if (auto r = vkCreatePipelineLayout(device_, &pl, nullptr, &picture_pipeline_layout_); r != VK_SUCCESS)
    return fail(vk_error("could not create a pipeline layout", r));
  VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kPictureSets};
  auto dp = vk_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
  dp.maxSets = kPictureSets;
  dp.poolSizeCount = 1;
  dp.pPoolSizes = &size;
  if (auto r = vkCreateDescriptorPool(device_, &dp, nullptr, &picture_pool_); r != VK_SUCCESS)
    return fail(vk_error("could not create a descriptor pool", r));

  auto module = [&](std::uint32_t const* code, std::size_t bytes) {
    auto m = vk_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    m.codeSize = bytes;
    m.pCode = code;
    VkShaderModule out = VK_NULL_HANDLE;
    vkCreateShaderModule(device_, &m, nullptr, &out);
    return out;
  };
  VkShaderModule const vert = module(image_vert, sizeof image_vert);
  VkShaderModule const frag = module(image_frag, sizeof image_frag);
  VkPipelineShaderStageCreateInfo stages[2] = {
      vk_struct<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO),
      vk_struct<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO)};
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = vert;
  stages[0].pName = "main";
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = frag;
  stages[1].pName = "main";
  // ImGui's vertex buffer, as its own pipeline reads it.
  VkVertexInputBindingDescription vb{0, sizeof(ImDrawVert), VK_VERTEX_INPUT_RATE_VERTEX};
  VkVertexInputAttributeDescription attrs[3] = {
      {0, 0, VK_FORMAT_R32G32_SFLOAT, std::uint32_t(offsetof(ImDrawVert, pos))},
      {1, 0, VK_FORMAT_R32G32_SFLOAT, std::uint32_t(offsetof(ImDrawVert, uv))},
      {2, 0, VK_FORMAT_R8G8B8A8_UNORM, std::uint32_t(offsetof(ImDrawVert, col))},
  };
  auto vi = vk_struct<VkPipelineVertexInputStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
  vi.vertexBindingDescriptionCount = 1;
  vi.pVertexBindingDescriptions = &vb;
  vi.vertexAttributeDescriptionCount = 3;
  vi.pVertexAttributeDescriptions = attrs;
  auto ia = vk_struct<VkPipelineInputAssemblyStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
  ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  auto vp = vk_struct<VkPipelineViewportStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
  vp.viewportCount = 1;
  vp.scissorCount = 1;
  auto rs = vk_struct<VkPipelineRasterizationStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
  rs.polygonMode = VK_POLYGON_MODE_FILL;
  rs.cullMode = VK_CULL_MODE_NONE;
  rs.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
  rs.lineWidth = 1.0f;
  auto ms = vk_struct<VkPipelineMultisampleStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
  ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  VkPipelineColorBlendAttachmentState blend{};
  blend.blendEnable = VK_TRUE;
  blend.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
  blend.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
  blend.colorBlendOp = VK_BLEND_OP_ADD;
  blend.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
  blend.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
  blend.alphaBlendOp = VK_BLEND_OP_ADD;
  blend.colorWriteMask =
      VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
  auto cb = vk_struct<VkPipelineColorBlendStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
  cb.attachmentCount = 1;
  cb.pAttachments = &blend;
  auto ds = vk_struct<VkPipelineDepthStencilStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO);
  VkDynamicState dyn[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  auto dy = vk_struct<VkPipelineDynamicStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO);
  dy.dynamicStateCount = 2;
  dy.pDynamicStates = dyn;
  auto p = vk_struct<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO);
  p.stageCount = 2;
  p.pStages = stages;
  p.pVertexInputState = &vi;
  p.pInputAssemblyState = &ia;
  p.pViewportState = &vp;
  p.pRasterizationState = &rs;
  p.pMultisampleState = &ms;
  p.pDepthStencilState = &ds;
  p.pColorBlendState = &cb;
  p.pDynamicState = &dy;
  p.layout = picture_pipeline_layout_;
  p.renderPass = render_pass_;
  auto const r = vert && frag ? vkCreateGraphicsPipelines(device_, VK_NULL_HANDLE, 1, &p, nullptr, &picture_pipeline_)
                              : VK_ERROR_INITIALIZATION_FAILED;
  if (vert) vkDestroyShaderModule(device_, vert, nullptr);
  if (frag) vkDestroyShaderModule(device_, frag, nullptr);
  if (r != VK_SUCCESS) return fail(vk_error("could not create the picture pipeline", r));
  return {};
}

std::optional<ImTextureID> VulkanBackend::make_texture(std::string const&, int width, int height,
                                                       std::span<unsigned char const> rgba) {
  if (width <= 0 || height <= 0 || rgba.size() < std::size_t(width) * std::size_t(height) * 4) return std::nullopt;
  Picture pic;
  auto drop = [&] {
    if (pic.view) vkDestroyImageView(device_, pic.view, nullptr);
    if (pic.image) vkDestroyImage(device_, pic.image, nullptr);
    if (pic.memory) vkFreeMemory(device_, pic.memory, nullptr);
    return std::nullopt;
  };
  auto ii = vk_struct<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
  ii.imageType = VK_IMAGE_TYPE_2D;
  ii.format = VK_FORMAT_R8G8B8A8_UNORM;
  ii.extent = {std::uint32_t(width), std::uint32_t(height), 1};
  ii.mipLevels = 1;
  ii.arrayLayers = 1;
  ii.samples = VK_SAMPLE_COUNT_1_BIT;
  ii.tiling = VK_IMAGE_TILING_OPTIMAL;
  ii.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  ii.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  if (vkCreateImage(device_, &ii, nullptr, &pic.image) != VK_SUCCESS) return drop();
  VkMemoryRequirements req;
  vkGetImageMemoryRequirements(device_, pic.image, &req);
  auto const type = memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  if (!type) return drop();
  auto alloc = vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
  alloc.allocationSize = req.size;
  alloc.memoryTypeIndex = *type;
  if (vkAllocateMemory(device_, &alloc, nullptr, &pic.memory) != VK_SUCCESS) return drop();
  vkBindImageMemory(device_, pic.image, pic.memory, 0);
  auto vi = vk_struct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
  vi.image = pic.image;
  vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
  vi.format = VK_FORMAT_R8G8B8A8_UNORM;
  vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  if (vkCreateImageView(device_, &vi, nullptr, &pic.view) != VK_SUCCESS) return drop();

  VkBuffer staging = VK_NULL_HANDLE;
  VkDeviceMemory staging_memory = VK_NULL_HANDLE;
  VkDeviceSize const bytes = VkDeviceSize(width) * VkDeviceSize(height) * 4;
  if (!make_buffer(bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, staging, staging_memory)) return drop();
  void* mapped = nullptr;
  bool uploaded = false;
  if (vkMapMemory(device_, staging_memory, 0, bytes, 0, &mapped) == VK_SUCCESS) {
    std::memcpy(mapped, rgba.data(), std::size_t(bytes));
    vkUnmapMemory(device_, staging_memory);
    uploaded = bool(run_once([&](VkCommandBuffer cmd) {
      auto b = vk_struct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
      b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
      b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
      b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
      b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      b.image = pic.image;
      b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
      vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_HOST_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr,
                           1, &b);
      VkBufferImageCopy region{};
      region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      region.imageExtent = ii.extent;
      vkCmdCopyBufferToImage(cmd, staging, pic.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
      b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
      b.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
      b.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
      b.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
      vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, nullptr,
                           0, nullptr, 1, &b);
    }));
  }
  vkDestroyBuffer(device_, staging, nullptr);
  vkFreeMemory(device_, staging_memory, nullptr);
  if (!uploaded) return drop();

  auto da = vk_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
  da.descriptorPool = picture_pool_;
  da.descriptorSetCount = 1;
  da.pSetLayouts = &picture_layout_;
  if (vkAllocateDescriptorSets(device_, &da, &pic.set) != VK_SUCCESS) return drop();
  VkDescriptorImageInfo image_info{picture_sampler_, pic.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  auto w = vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
  w.dstSet = pic.set;
  w.descriptorCount = 1;
  w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  w.pImageInfo = &image_info;
  vkUpdateDescriptorSets(device_, 1, &w, 0, nullptr);
  pictures_.push_back(pic);
  return reinterpret_cast<ImTextureID>(pic.set);
}

// Draw callback before a picture: our pipeline and the picture's set stay
// bound for the image command that follows, which ImGui's backend draws
// with its own scissor and offsets; the reset callback after it gives the
// backend its state back.
void VulkanBackend::bind_picture(ImDrawList const*, ImDrawCmd const* cmd) {
  auto* self = recording_;
  if (!self) return;
  auto const set = reinterpret_cast<VkDescriptorSet>(cmd->UserCallbackData);
  auto const buffer = self->frame_commands_;
  vkCmdBindPipeline(buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, self->picture_pipeline_);
  vkCmdBindDescriptorSets(buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, self->picture_pipeline_layout_, 0, 1, &set, 0,
                          nullptr);
  float const scale[2] = {2.0f / self->display_size_.x, 2.0f / self->display_size_.y};
  float const placement[4] = {scale[0], scale[1], -1.0f - self->display_pos_.x * scale[0],
                              -1.0f - self->display_pos_.y * scale[1]};
  vkCmdPushConstants(buffer, self->picture_pipeline_layout_, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof placement,
                     placement);
}

void VulkanBackend::add_image(ImDrawList& list, ImTextureID id, ImVec2 min, ImVec2 max) {
  list.AddCallback(bind_picture, id);
  list.AddImage(id, min, max, {0, 0}, {1, 1});
  list.AddCallback(ImDrawCallback_ResetRenderState, nullptr);
}

VulkanBackend::~VulkanBackend() {
  if (device_) vkDeviceWaitIdle(device_);
  if (imgui_ready_) ImGui_ImplVulkan_Shutdown();
  if (ImGui::GetCurrentContext() && ImGui::GetIO().BackendPlatformUserData) ImGui_ImplGlfw_Shutdown();
  if (device_) {
    for (auto const& p : pictures_) {
      vkDestroyImageView(device_, p.view, nullptr);
      vkDestroyImage(device_, p.image, nullptr);
      vkFreeMemory(device_, p.memory, nullptr);
    }
    if (picture_pool_) vkDestroyDescriptorPool(device_, picture_pool_, nullptr);
    if (picture_pipeline_) vkDestroyPipeline(device_, picture_pipeline_, nullptr);
    if (picture_pipeline_layout_) vkDestroyPipelineLayout(device_, picture_pipeline_layout_, nullptr);
    if (picture_layout_) vkDestroyDescriptorSetLayout(device_, picture_layout_, nullptr);
    if (picture_sampler_) vkDestroySampler(device_, picture_sampler_, nullptr);
    if (readback_) vkDestroyBuffer(device_, readback_, nullptr);
    if (readback_memory_) vkFreeMemory(device_, readback_memory_, nullptr);
    destroy_swapchain_parts();
    if (swapchain_) vkDestroySwapchainKHR(device_, swapchain_, nullptr);
    if (render_pass_) vkDestroyRenderPass(device_, render_pass_, nullptr);
    if (imgui_pool_) vkDestroyDescriptorPool(device_, imgui_pool_, nullptr);
    if (frame_fence_) vkDestroyFence(device_, frame_fence_, nullptr);
    if (once_fence_) vkDestroyFence(device_, once_fence_, nullptr);
    if (command_pool_) vkDestroyCommandPool(device_, command_pool_, nullptr);
    vkDestroyDevice(device_, nullptr);
  }
  if (surface_) vkDestroySurfaceKHR(instance_, surface_, nullptr);
  if (instance_) vkDestroyInstance(instance_, nullptr);
}

}  // namespace

void vulkan_window_hints() { glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API); }

Result<std::unique_ptr<RenderBackend>> make_vulkan_backend(GLFWwindow* window, WindowOptions const& options) {
  if (!glfwVulkanSupported()) return fail("Vulkan is not available (no loader or no driver)");
  auto backend = std::make_unique<VulkanBackend>(window, options.no_vsync);
  if (auto r = backend->init(); !r) return fail(std::move(r.error()));
  return std::unique_ptr<RenderBackend>(std::move(backend));
}

}  // namespace qel::gui::window
