#version 450
// Mesh cut by a plane (program 6): the cut line in the vertex or material colour, with
// the picking position and id. basePID is declared so that the uniform locations match
// program 0's; the cut has no primitive output.
in vec3 fragPosition;
in vec3 fColor;

layout(location = 3) uniform vec3 MaterialColor;
layout(location = 4) uniform uint objId;
layout(location = 5) uniform bool usingColor;
layout(location = 8) uniform int basePID = 0;

layout(location = 0) out vec4 outColor;
layout(location = 1) out vec4 outPositionId;

void main()
{
    outColor = vec4(usingColor ? fColor : MaterialColor, 1.0);
    outPositionId = vec4(fragPosition, float(objId));
}
