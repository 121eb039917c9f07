#version 450
// One step of the brain stripper's surface, run with transform feedback and rasterisation
// off. The rule is surfaceRule, linked into the same program; the stripper's vertex array
// holds six floats a vertex (position, normal), two texels of `va`.
layout(location = 0) in vec3 position;
layout(location = 1) in vec3 normal;

out vec3 newPos;
out vec3 newNormal;

void surfaceStep(vec3 position, vec3 normal, int vertex, int texelsPerVertex, out vec3 newPos, out vec3 newNormal);

void main()
{
    surfaceStep(position, normal, gl_VertexID, 2, newPos, newNormal);
}
