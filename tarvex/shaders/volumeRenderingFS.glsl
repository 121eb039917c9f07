#version 450
// Volume box entry/exit pass (program 2): the world position of the box face, alpha 1 where
// the box was hit.
in vec3 nCoord;

layout(location = 0) out vec4 fragmentColor;
layout(location = 1) out vec4 fragmentColor2;

void main()
{
    fragmentColor = vec4(nCoord, 1.0);
    fragmentColor2 = vec4(nCoord, 1.0);
}
