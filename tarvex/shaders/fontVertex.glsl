#version 450
// Overlay text (program 5): glyph quads already in normalised device coordinates.
layout(location = 0) in vec2 position;
layout(location = 1) in vec2 st;

out vec2 texCoord;

void main()
{
    texCoord = st;
    gl_Position = vec4(position, 0.0, 1.0);
}
