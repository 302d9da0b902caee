#version 450
// A picture tinted by the vertex colour.
layout(location = 0) in vec4 colour;
layout(location = 1) in vec2 texture_at;
layout(set = 0, binding = 0) uniform sampler2D picture;
layout(location = 0) out vec4 out_colour;

void main() { out_colour = colour * texture(picture, texture_at); }
