#version 450
// Mesh cut by a plane (program 6): every triangle edge that crosses or touches the plane
// gives one vertex of the cut line. The vertices are counted on `counter`; with transform
// feedback in GL_LINES mode "fragPosition" captures the cut segments in model coordinates.
layout(triangles) in;
layout(line_strip, max_vertices = 4) out;

layout(location = 0) uniform dmat4 matrix;
layout(location = 1) uniform dvec3 op;
layout(location = 2) uniform dvec3 np;
layout(binding = 0, offset = 0) uniform atomic_uint counter;

in vec3 vPosition[];
in vec3 vColor[];

out vec3 fragPosition;
out vec3 fColor;

void main()
{
    int emitted = 0;
    for (int i = 0; i < 3; ++i) {
        int j = (i + 1) % 3;
        double a = dot(dvec3(vPosition[i]) - op, np);
        double b = dot(dvec3(vPosition[j]) - op, np);
        double l = abs(a) + abs(b);
        if (a * b <= 1e-6 && l > 1e-6) {
            float t = float(abs(a) / l);
            fragPosition = mix(vPosition[i], vPosition[j], t);
            fColor = mix(vColor[i], vColor[j], t);
            atomicCounterIncrement(counter);
            gl_Position = vec4(matrix * dvec4(fragPosition, 1.0));
            EmitVertex();
            ++emitted;
        }
    }
    if (emitted > 0)
        EndPrimitive();
}
