#pragma once
// Pictures for the Vulkan renderer (the flags). ImGui's Vulkan backend of
// this version draws every command with its font texture, so each picture
// is painted between two draw callbacks: the first binds a pipeline of ours
// with the picture's descriptor set, the second hands the backend its own
// state back.

#include <imgui.h>
#include <vulkan/vulkan.h>

#include <optional>
#include <span>
#include <vector>

#include "qel-gui/app/window/vulkan_device.hpp"

namespace qel::gui::window {

class VulkanPictures {
 public:
  VulkanPictures() = default;
  ~VulkanPictures();
  VulkanPictures(VulkanPictures const&) = delete;
  VulkanPictures& operator=(VulkanPictures const&) = delete;

  // The pipeline for the render pass the frames are drawn in.
  Result<void> init(VulkanDevice const& dev, VkRenderPass render_pass);
  // An 8-bit RGBA picture, linear, edges clamped; none when the device
  // refuses it or the pool is full.
  std::optional<ImTextureID> make_texture(int width, int height, std::span<unsigned char const> rgba);
  void add_image(ImDrawList& list, ImTextureID id, ImVec2 min, ImVec2 max);

  // Around the recording of ImGui's draw data into `commands`.
  void begin_frame(VkCommandBuffer commands, ImVec2 display_pos, ImVec2 display_size);
  void end_frame();

 private:
  struct Picture {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
  };
  static void bind_picture(ImDrawList const* list, ImDrawCmd const* cmd);

  VulkanDevice dev_;
  VkSampler sampler_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout pipeline_layout_ = VK_NULL_HANDLE;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
  VkDescriptorPool pool_ = VK_NULL_HANDLE;
  std::vector<Picture> pictures_;
  // The frame being recorded, for the callback.
  inline static VulkanPictures* recording_ = nullptr;
  VkCommandBuffer commands_ = VK_NULL_HANDLE;
  ImVec2 display_pos_{}, display_size_{};
};

}  // namespace qel::gui::window
