#version 450
// Mesh cut by a plane (program 6): positions and colours go on to the geometry stage.
layout(location = 0) in vec3 position;
layout(location = 1) in vec3 color;
layout(location = 2) in vec3 normal;

out vec3 vPosition;
out vec3 vColor;

void main()
{
    vPosition = position;
    vColor = color;
}
