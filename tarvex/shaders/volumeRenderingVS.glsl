#version 450
// Volume box entry/exit pass (program 2): the box corners are world positions; they pass
// through unchanged so that the fragment stage can store where each ray enters or leaves.
layout(location = 0) in vec3 position;
layout(location = 0) uniform dmat4 matrix;

out vec3 nCoord;

void main()
{
    nCoord = position;
    gl_Position = vec4(matrix * dvec4(position, 1.0));
}
