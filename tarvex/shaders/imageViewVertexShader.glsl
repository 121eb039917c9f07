#version 450
// 2-D image view: the image quad in world millimetres, camera matrix in double precision.
layout(location = 0) uniform dmat4 matrix;

layout(location = 0) in vec3 position;
layout(location = 1) in vec2 st;

out vec2 texCoord;
out vec3 fragPosition;

void main()
{
    texCoord = st;
    fragPosition = position;
    gl_Position = vec4(matrix * dvec4(position, 1.0));
}
