#version 450
// Surface meshes (programs 0 and 15): one triangle in, the same triangle out, with either
// the vertex normals (smooth shading) or the face normal.
layout(triangles) in;
layout(triangle_strip, max_vertices = 3) out;

layout(location = 0) uniform dmat4 matrix;
layout(location = 7) uniform bool isSmooth;

in VertexData {
    vec3 position;
    vec3 color;
    vec3 normal;
} gIn[];

out vec3 fPosition;
out vec3 fColor;
out vec3 fNormal;

void main()
{
    vec3 p0 = gIn[0].position;
    vec3 p1 = gIn[1].position;
    vec3 p2 = gIn[2].position;
    vec3 faceNormal = normalize(cross(p1 - p0, p2 - p0));
    for (int i = 0; i < 3; ++i) {
        gl_PrimitiveID = gl_PrimitiveIDIn;
        fPosition = gIn[i].position;
        fColor = gIn[i].color;
        fNormal = isSmooth ? gIn[i].normal : faceNormal;
        gl_Position = vec4(matrix * dvec4(gIn[i].position, 1.0));
        EmitVertex();
    }
    EndPrimitive();
}
