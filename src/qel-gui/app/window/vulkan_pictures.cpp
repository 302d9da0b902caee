/*
 * Uploads pictures as sampled images and draws them inside ImGui's own draw lists. init builds the
 * shared sampler, layouts, pool and pipeline, and has to succeed before make_texture, which
 * returns a descriptor set disguised as a texture id. add_image only queues commands in a draw
 * list; bind_picture runs later, when the backend records that list between begin_frame and
 * end_frame. Those two set the static recording_ pointer through which the callback finds its
 * object. The images live until the destructor.
 */
#include "qel-gui/app/window/vulkan_pictures.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qel::gui::window {
namespace {

#include "image_frag.h"
#include "image_vert.h"

// Pictures are the flags: a few dozen at most.
constexpr std::uint32_t kPictureSets = 64;

}  // namespace

// Stops at the first failure and leaves what was already created in the members, for the
// destructor to release.
Result<void> VulkanPictures::init(VulkanDevice const& dev, VkRenderPass render_pass) {
  // Copied before anything is created, because the destructor does nothing while dev_.device is
  // null. The copy holds handles only, so the real device must outlive this object.
  dev_ = dev;
  auto s = vk_struct<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
  s.magFilter = VK_FILTER_LINEAR;
  s.minFilter = VK_FILTER_LINEAR;
  s.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
  s.addressModeU = s.addressModeV = s.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  // make_texture creates a single mip level, so there is no second level to blend with.
  s.maxLod = 0.25f;
  s.maxAnisotropy = 1.0f;
  if (auto r = vkCreateSampler(dev_.device, &s, nullptr, &sampler_); r != VK_SUCCESS)
    return fail(vk_error("could not create a sampler", r));
  // One combined image and sampler at binding 0, read by the fragment shader; make_texture writes
  // to this same binding.
  VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT,
                                       nullptr};
  auto l = vk_struct<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
  l.bindingCount = 1;
  l.pBindings = &binding;
  if (auto r = vkCreateDescriptorSetLayout(dev_.device, &l, nullptr, &set_layout_); r != VK_SUCCESS)
    return fail(vk_error("could not create a descriptor set layout", r));
  // Four floats, 16 bytes: scale x and y, then offset x and y. bind_picture pushes exactly this
  // block, so its size, stage and order must change together with this range and the vertex
  // shader.
  VkPushConstantRange push{VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof(float) * 4};
  auto pl = vk_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
  pl.setLayoutCount = 1;
  pl.pSetLayouts = &set_layout_;
  pl.pushConstantRangeCount = 1;
  pl.pPushConstantRanges = &push;
  if (auto r = vkCreatePipelineLayout(dev_.device, &pl, nullptr, &pipeline_layout_); r != VK_SUCCESS)
    return fail(vk_error("could not create a pipeline layout", r));
  // Each picture takes one set with one descriptor, so the same number bounds both. The pool is
  // made without the flag for freeing single sets; they go back only when the pool is destroyed.
  VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kPictureSets};
  auto dp = vk_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
  dp.maxSets = kPictureSets;
  dp.poolSizeCount = 1;
  dp.pPoolSizes = &size;
  if (auto r = vkCreateDescriptorPool(dev_.device, &dp, nullptr, &pool_); r != VK_SUCCESS)
    return fail(vk_error("could not create a descriptor pool", r));

  // Yields a null handle on failure instead of an error; both handles are tested before the
  // pipeline is created.
  auto module = [&](std::uint32_t const* code, std::size_t bytes) {
    auto m = vk_struct<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    m.codeSize = bytes;
    m.pCode = code;
    VkShaderModule out = VK_NULL_HANDLE;
    vkCreateShaderModule(dev_.device, &m, nullptr, &out);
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
  // Locations 0, 1 and 2 are position, texture coordinate and colour. UNORM turns each colour byte
  // into a float from 0 to 1, so 255 arrives as 1.0.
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
  // Counts without rectangles: viewport and scissor are dynamic states below, so they must be set
  // in the command buffer before the draw.
  vp.viewportCount = 1;
  vp.scissorCount = 1;
  auto rs = vk_struct<VkPipelineRasterizationStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
  rs.polygonMode = VK_POLYGON_MODE_FILL;
  // Triangles are drawn whichever way they wind, so the front face setting discards nothing.
  rs.cullMode = VK_CULL_MODE_NONE;
  rs.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
  rs.lineWidth = 1.0f;
  auto ms = vk_struct<VkPipelineMultisampleStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
  ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  VkPipelineColorBlendAttachmentState blend{};
  // Ordinary blending for colour that is not premultiplied. Alpha uses factor ONE for the source,
  // so drawing over an opaque target keeps it opaque: source 0.5 on 1.0 gives 0.5 + 1.0 * 0.5 =
  // 1.0.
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
  // Left zeroed, which turns depth and stencil tests off; pictures appear in the order of the draw
  // list.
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
  p.layout = pipeline_layout_;
  // The subpass stays 0 from the zeroed structure, so pictures have to be drawn in the first
  // subpass of this render pass or a compatible one.
  p.renderPass = render_pass;
  // A missing shader module is reported as a failed initialization without calling the driver.
  auto const r = vert && frag ? vkCreateGraphicsPipelines(dev_.device, VK_NULL_HANDLE, 1, &p, nullptr, &pipeline_)
                              : VK_ERROR_INITIALIZATION_FAILED;
  // The modules are needed only while the pipeline is being created, so they go on success and
  // failure alike, before r is looked at.
  if (vert) vkDestroyShaderModule(dev_.device, vert, nullptr);
  if (frag) vkDestroyShaderModule(dev_.device, frag, nullptr);
  if (r != VK_SUCCESS) return fail(vk_error("could not create the picture pipeline", r));
  return {};
}

// Creates the image, its memory and view, fills it through a staging buffer, then allocates the
// descriptor set. The picture joins pictures_ only after all of that worked; until then drop
// cleans up. The call blocks until the GPU has copied the pixels.
std::optional<ImTextureID> VulkanPictures::make_texture(int width, int height,
                                                       std::span<unsigned char const> rgba) {
  // Widened before multiplying, so the product is not computed in int. A 2 by 2 picture needs 16
  // bytes; a longer span is accepted and its tail ignored.
  if (width <= 0 || height <= 0 || rgba.size() < std::size_t(width) * std::size_t(height) * 4) return std::nullopt;
  Picture pic;
  // Releases whatever exists so far, view before image and image before memory. The set needs no
  // handling, as its allocation is the last step that can fail.
  auto drop = [&] {
    if (pic.view) vkDestroyImageView(dev_.device, pic.view, nullptr);
    if (pic.image) vkDestroyImage(dev_.device, pic.image, nullptr);
    if (pic.memory) vkFreeMemory(dev_.device, pic.memory, nullptr);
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
  // Sampled for drawing, and a transfer destination because optimal tiling cannot be filled by a
  // plain memory copy.
  ii.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  ii.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  if (vkCreateImage(dev_.device, &ii, nullptr, &pic.image) != VK_SUCCESS) return drop();
  VkMemoryRequirements req;
  vkGetImageMemoryRequirements(dev_.device, pic.image, &req);
  // Device-local memory need not be visible to the CPU, hence the staging buffer further down.
  auto const type = dev_.memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  if (!type) return drop();
  auto alloc = vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
  alloc.allocationSize = req.size;
  alloc.memoryTypeIndex = *type;
  if (vkAllocateMemory(dev_.device, &alloc, nullptr, &pic.memory) != VK_SUCCESS) return drop();
  vkBindImageMemory(dev_.device, pic.image, pic.memory, 0);
  auto vi = vk_struct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
  vi.image = pic.image;
  vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
  vi.format = VK_FORMAT_R8G8B8A8_UNORM;
  // The same single level and layer that change_layout covers.
  vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  if (vkCreateImageView(dev_.device, &vi, nullptr, &pic.view) != VK_SUCCESS) return drop();

  VkBuffer staging = VK_NULL_HANDLE;
  VkDeviceMemory staging_memory = VK_NULL_HANDLE;
  VkDeviceSize const bytes = VkDeviceSize(width) * VkDeviceSize(height) * 4;
  if (!dev_.make_buffer(bytes, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, staging, staging_memory)) return drop();
  void* mapped = nullptr;
  bool uploaded = false;
  if (vkMapMemory(dev_.device, staging_memory, 0, bytes, 0, &mapped) == VK_SUCCESS) {
    // The staging memory is host-coherent, so no flush is needed before the copy is submitted.
    // Rows are packed without padding.
    std::memcpy(mapped, rgba.data(), std::size_t(bytes));
    vkUnmapMemory(dev_.device, staging_memory);
    uploaded = bool(dev_.run_once([&](VkCommandBuffer cmd) {
      // Coming from UNDEFINED drops the old contents, which is fine because the copy overwrites
      // the whole image.
      change_layout(cmd, pic.image,
                    {VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
                     VK_PIPELINE_STAGE_HOST_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT});
      // The zeroed row length and image height mean tightly packed rows, matching the memcpy
      // above; the offsets stay 0.
      VkBufferImageCopy region{};
      region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      region.imageExtent = ii.extent;
      vkCmdCopyBufferToImage(cmd, staging, pic.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
      // Makes the copied pixels visible to fragment shaders and leaves the image in the layout
      // that the descriptor below names. Without it the set would describe a layout the image is
      // not in.
      change_layout(cmd, pic.image,
                    {VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                     VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                     VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT});
    }));
  }
  // Can go at once, because run_once has waited for the copy. This runs whether or not the upload
  // worked, before a failure is returned.
  vkDestroyBuffer(dev_.device, staging, nullptr);
  vkFreeMemory(dev_.device, staging_memory, nullptr);
  if (!uploaded) return drop();

  auto da = vk_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
  da.descriptorPool = pool_;
  da.descriptorSetCount = 1;
  da.pSetLayouts = &set_layout_;
  if (vkAllocateDescriptorSets(dev_.device, &da, &pic.set) != VK_SUCCESS) return drop();
  // Sampler and view are written into the set once, so drawing needs only the set. Both must stay
  // alive as long as the set is used.
  VkDescriptorImageInfo image_info{sampler_, pic.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  auto w = vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
  w.dstSet = pic.set;
  w.descriptorCount = 1;
  w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  w.pImageInfo = &image_info;
  vkUpdateDescriptorSets(dev_.device, 1, &w, 0, nullptr);
  pictures_.push_back(pic);
  // The id is the descriptor set handle itself; bind_picture casts it back. It stays valid until
  // this object is destroyed.
  return reinterpret_cast<ImTextureID>(pic.set);
}

// Draw callback before a picture: our pipeline and the picture's set stay
// bound for the image command that follows, which ImGui's backend draws
// with its own scissor and offsets; the reset callback after it gives the
// backend its state back.
void VulkanPictures::bind_picture(ImDrawList const*, ImDrawCmd const* cmd) {
  // ImGui takes a plain function and the user data already carries the set, so the object comes
  // from the static pointer. Outside begin_frame and end_frame it is null and nothing is bound.
  auto* self = recording_;
  if (!self) return;
  auto const set = reinterpret_cast<VkDescriptorSet>(cmd->UserCallbackData);
  auto const buffer = self->commands_;
  vkCmdBindPipeline(buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, self->pipeline_);
  vkCmdBindDescriptorSets(buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, self->pipeline_layout_, 0, 1, &set, 0,
                          nullptr);
  // Maps the display rectangle to Vulkan's -1 to 1 range as position * scale + offset. With
  // display_pos_.x 100 and width 800, the scale is 0.0025 and the offset -1.25, so x = 100 gives
  // -1 and x = 900 gives 1. Both display sizes must be nonzero.
  float const scale[2] = {2.0f / self->display_size_.x, 2.0f / self->display_size_.y};
  float const placement[4] = {scale[0], scale[1], -1.0f - self->display_pos_.x * scale[0],
                              -1.0f - self->display_pos_.y * scale[1]};
  vkCmdPushConstants(buffer, self->pipeline_layout_, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof placement,
                     placement);
}

// The order of the three entries matters: bind, draw, restore. Without the last, later ImGui
// commands would be drawn with the picture pipeline. The id must come from make_texture, since the
// callback treats it as a descriptor set.
void VulkanPictures::add_image(ImDrawList& list, ImTextureID id, ImVec2 min, ImVec2 max) {
  list.AddCallback(bind_picture, id);
  // The corners 0,0 and 1,1 stretch the whole picture over the rectangle from min to max.
  list.AddImage(id, min, max, {0, 0}, {1, 1});
  // A special marker that the backend recognises and answers by setting up its own state; it is
  // not called as a function.
  list.AddCallback(ImDrawCallback_ResetRenderState, nullptr);
}

// Call before the backend records the draw data, with that data's display position and size.
// Because recording_ is shared by all objects of the class, only one can be recording at a time.
void VulkanPictures::begin_frame(VkCommandBuffer commands, ImVec2 display_pos, ImVec2 display_size) {
  commands_ = commands;
  display_pos_ = display_pos;
  display_size_ = display_size;
  recording_ = this;
}

// Clears the pointers so that a later callback cannot record into a finished command buffer.
void VulkanPictures::end_frame() {
  recording_ = nullptr;
  commands_ = VK_NULL_HANDLE;
}

// The GPU must have finished with the pictures and the pipeline, and the device must still exist.
VulkanPictures::~VulkanPictures() {
  // Still null when init was never called, in which case nothing was created.
  if (!dev_.device) return;
  for (auto const& p : pictures_) {
    vkDestroyImageView(dev_.device, p.view, nullptr);
    vkDestroyImage(dev_.device, p.image, nullptr);
    vkFreeMemory(dev_.device, p.memory, nullptr);
  }
  // Frees the pictures' descriptor sets along with it, so they are not released one by one. The
  // null checks cover an init that stopped halfway.
  if (pool_) vkDestroyDescriptorPool(dev_.device, pool_, nullptr);
  if (pipeline_) vkDestroyPipeline(dev_.device, pipeline_, nullptr);
  if (pipeline_layout_) vkDestroyPipelineLayout(dev_.device, pipeline_layout_, nullptr);
  if (set_layout_) vkDestroyDescriptorSetLayout(dev_.device, set_layout_, nullptr);
  if (sampler_) vkDestroySampler(dev_.device, sampler_, nullptr);
}

}  // namespace qel::gui::window
