#version 450
// Overlay text (program 5): the glyph coverage becomes the alpha of the text colour.
in vec2 texCoord;

layout(binding = 0) uniform sampler2D glyph;
layout(location = 0) uniform vec4 color;

layout(location = 0) out vec4 fragColor;

void main()
{
    fragColor = vec4(1.0, 1.0, 1.0, texture(glyph, texCoord).r) * color;
}
