#version 450
// Annotations (program 4): a flat colour and the picking position and id.
in vec3 vPosition;

layout(location = 2) uniform vec3 color;
layout(location = 3) uniform uint id;

layout(location = 0) out vec4 fragColor;
layout(location = 1) out vec4 fragPositionId;

void main()
{
    fragColor = vec4(color, 1.0);
    fragPositionId = vec4(vPosition, float(id));
}
