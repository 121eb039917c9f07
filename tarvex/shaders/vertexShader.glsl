#version 450
// Surface meshes (programs 0 and 15): the attributes go on unchanged; the geometry stage
// transforms them and chooses the normal.
layout(location = 0) in vec3 position;
layout(location = 1) in vec3 color;
layout(location = 2) in vec3 normal;

out VertexData {
    vec3 position;
    vec3 color;
    vec3 normal;
} vOut;

void main()
{
    vOut.position = position;
    vOut.color = color;
    vOut.normal = normal;
}
