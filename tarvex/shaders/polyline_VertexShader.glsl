#version 450
// Polylines (program 13): each vertex carries its local z (shown as the normal) and y axes.
layout(location = 0) in vec3 position;
layout(location = 1) in vec3 z;
layout(location = 2) in vec3 y;

out vec3 vPosition;
out vec3 vZ;
out vec3 vY;

void main()
{
    vPosition = position;
    vZ = z;
    vY = y;
}
