#version 450
// ImGui's vertices as its own pipeline reads them: position, texture
// coordinate, colour; the push constant maps display points to clip space.
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 texture_at;
layout(location = 2) in vec4 colour;
layout(push_constant) uniform Placement {
  vec2 scale;
  vec2 offset;
} placement;
layout(location = 0) out vec4 out_colour;
layout(location = 1) out vec2 out_texture_at;

void main() {
  out_colour = colour;
  out_texture_at = texture_at;
  gl_Position = vec4(position * placement.scale + placement.offset, 0.0, 1.0);
}
