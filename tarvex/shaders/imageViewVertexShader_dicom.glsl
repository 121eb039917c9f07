#version 450
// Slice image (program 1): a section polygon of the volume, corners in world millimetres
// with their 3-D texture coordinates; the camera matrix is applied in double precision.
layout(location = 0) uniform dmat4 matrix;

layout(location = 0) in vec3 position;
layout(location = 1) in vec3 st;

out vec3 fragPosition;
out vec3 texCoord;

void main()
{
    fragPosition = position;
    texCoord = st;
    gl_Position = vec4(matrix * dvec4(position, 1.0));
}
