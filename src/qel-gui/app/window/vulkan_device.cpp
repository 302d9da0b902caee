/*
 * Wraps the Vulkan steps that uploads need: finding a memory type, making a buffer the CPU can
 * write, changing an image's layout and running commands to completion. make_buffer relies on
 * memory_type to place its buffer, while change_layout only records into a command buffer, such as
 * the one run_once hands to its callback. The handles in VulkanDevice are used as they are and
 * must be filled in before its methods are called.
 */
#include "qel-gui/app/window/vulkan_device.hpp"

#include <fmt/format.h>

#include <string>

namespace qel::gui::window {
namespace {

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
    // Any other code keeps its number, so VK_TIMEOUT reads "error 2".
    default: return fmt::format("error {}", int(r));
  }
}


}  // namespace

Error vk_error(std::string_view what, VkResult r) { return Error(fmt::format("{}: {}", what, vk_text(r))); }

void change_layout(VkCommandBuffer commands, VkImage image, LayoutChange const& c) {
  auto b = vk_struct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
  b.srcAccessMask = c.src_access;
  b.dstAccessMask = c.dst_access;
  b.oldLayout = c.from;
  b.newLayout = c.to;
  // Ignored on both sides means the image stays with its queue family; only layout and access
  // change.
  b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  // Covers mip level 0 and array layer 0 alone, so an image with more of either would be changed
  // only in part.
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdPipelineBarrier(commands, c.src_stage, c.dst_stage, 0, 0, nullptr, 0, nullptr, 1, &b);
}

// Bit i of bits allows memory type i. The first allowed type that has all of flags wins: with bits
// 0b0110 and only types 0 and 2 having the flags, the result is 2.
std::optional<std::uint32_t> VulkanDevice::memory_type(std::uint32_t bits, VkMemoryPropertyFlags flags) const {
  VkPhysicalDeviceMemoryProperties props;
  vkGetPhysicalDeviceMemoryProperties(physical, &props);
  for (std::uint32_t i = 0; i < props.memoryTypeCount; ++i)
    if ((bits & (1u << i)) && (props.memoryTypes[i].propertyFlags & flags) == flags) return i;
  return std::nullopt;
}

// On success the caller owns both buffer and memory and must release them; on failure there is
// nothing to release.
Result<void> VulkanDevice::make_buffer(VkDeviceSize size, VkBufferUsageFlags usage, VkBuffer& buffer,
                                       VkDeviceMemory& memory) const {
  auto info = vk_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
  info.size = size;
  info.usage = usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  if (auto r = vkCreateBuffer(device, &info, nullptr, &buffer); r != VK_SUCCESS) return fail(vk_error("buffer", r));
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(device, buffer, &req);
  auto const type = memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  auto alloc = vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
  alloc.allocationSize = req.size;
  // The 0 only fills the field when no type was found; the !type test below then skips the
  // allocation.
  alloc.memoryTypeIndex = type.value_or(0);
  if (!type || vkAllocateMemory(device, &alloc, nullptr, &memory) != VK_SUCCESS) {
    vkDestroyBuffer(device, buffer, nullptr);
    buffer = VK_NULL_HANDLE;
    return fail("no host-visible memory for a buffer");
  }
  vkBindBufferMemory(device, buffer, memory, 0);
  return {};
}

// The one command buffer and fence serve each call, so calls must not overlap or nest. Since a
// successful call waits for the GPU, the next may reset both. The command pool has to allow
// resetting single buffers.
Result<void> VulkanDevice::run_once(std::function<void(VkCommandBuffer)> const& record) const {
  vkResetCommandBuffer(once_commands, 0);
  auto begin = vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(once_commands, &begin);
  record(once_commands);
  vkEndCommandBuffer(once_commands);
  auto submit = vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &once_commands;
  // The fence is still signalled from the previous run, and a submit needs it unsignalled. A
  // failed submit returns before the wait, which would otherwise never end.
  vkResetFences(device, 1, &once_fence);
  if (auto r = vkQueueSubmit(queue, 1, &submit, once_fence); r != VK_SUCCESS) return fail(vk_error("submit", r));
  vkWaitForFences(device, 1, &once_fence, VK_TRUE, UINT64_MAX);
  return {};
}

}  // namespace qel::gui::window
