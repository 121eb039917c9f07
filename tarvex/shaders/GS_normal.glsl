#version 450
// Flat-shaded surfaces (program 8): the face normal from the positions alone. No vertex
// colour reaches this stage, so callers draw with usingColor false.
layout(triangles) in;
layout(triangle_strip, max_vertices = 3) out;

layout(location = 0) uniform dmat4 matrix;

in vec3 vPosition[];

out vec3 fPosition;
out vec3 fColor;
out vec3 fNormal;

void main()
{
    vec3 p0 = vPosition[0];
    vec3 p1 = vPosition[1];
    vec3 p2 = vPosition[2];
    vec3 faceNormal = normalize(cross(p2 - p0, p1 - p0));
    for (int i = 0; i < 3; ++i) {
        gl_PrimitiveID = gl_PrimitiveIDIn;
        fPosition = vPosition[i];
        fColor = vec3(1.0);
        fNormal = faceNormal;
        gl_Position = vec4(matrix * dvec4(vPosition[i], 1.0));
        EmitVertex();
    }
    EndPrimitive();
}
