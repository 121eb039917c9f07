#version 450
// One step of the deformable brain surface (program 11), run with transform feedback and
// rasterisation off. The rule itself is surfaceRule, linked into the same program; the
// vertex array holds nine floats a vertex (position, colour, normal), three texels of `va`.
layout(location = 0) in vec3 position;
layout(location = 1) in vec3 color;
layout(location = 2) in vec3 normal;

out vec3 newPos;
out vec3 newColor;
out vec3 newNormal;

void surfaceStep(vec3 position, vec3 normal, int vertex, int texelsPerVertex, out vec3 newPos, out vec3 newNormal);

void main()
{
    newColor = color;
    surfaceStep(position, normal, gl_VertexID, 3, newPos, newNormal);
}
