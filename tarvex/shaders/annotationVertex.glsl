#version 450
// Annotations (program 4; also the vertex stage of program 8).
layout(location = 0) in vec3 position;
layout(location = 0) uniform dmat4 matrix;

out vec3 vPosition;

void main()
{
    vPosition = position;
    gl_Position = vec4(matrix * dvec4(position, 1.0));
}
