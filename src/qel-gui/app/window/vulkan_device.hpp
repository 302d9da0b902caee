#pragma once
// What the Vulkan renderer's parts share: the device with its queue and a
// command buffer for work that is waited for, and small helpers.

#include <vulkan/vulkan.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "qel-core/error.hpp"

namespace qel::gui::window {

// A zeroed Vulkan structure with its type set.
template <class T>
T vk_struct(VkStructureType type) {
  T v{};
  v.sType = type;
  return v;
}

Error vk_error(std::string_view what, VkResult r);

// A colour image's move from one layout to another, with the accesses and
// stages on either side.
struct LayoutChange {
  VkImageLayout from, to;
  VkAccessFlags src_access, dst_access;
  VkPipelineStageFlags src_stage, dst_stage;
};
void change_layout(VkCommandBuffer commands, VkImage image, LayoutChange const& change);

struct VulkanDevice {
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  VkQueue queue = VK_NULL_HANDLE;
  VkCommandBuffer once_commands = VK_NULL_HANDLE;
  VkFence once_fence = VK_NULL_HANDLE;

  // Records and runs one command buffer, waiting for it.
  Result<void> run_once(std::function<void(VkCommandBuffer)> const& record) const;
  std::optional<std::uint32_t> memory_type(std::uint32_t bits, VkMemoryPropertyFlags flags) const;
  // A host-visible, coherent buffer.
  Result<void> make_buffer(VkDeviceSize size, VkBufferUsageFlags usage, VkBuffer& buffer, VkDeviceMemory& memory) const;
};

}  // namespace qel::gui::window
