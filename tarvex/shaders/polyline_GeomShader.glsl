#version 450
// Polylines (program 13): the segment in the material colour and, on request, at both ends
// the local z axis in blue and the local y and x axes in green and red.
layout(lines) in;
layout(line_strip, max_vertices = 14) out;

layout(location = 0) uniform dmat4 matrix;
layout(location = 1) uniform vec3 MaterialColor;
layout(location = 2) uniform bool isNormalOn;
layout(location = 3) uniform bool isPoseOn;
layout(location = 6) uniform vec3 scale;

in vec3 vPosition[];
in vec3 vZ[];
in vec3 vY[];

out vec3 fPosition;
out vec3 fColor;

void emitPoint(vec3 p, vec3 color)
{
    fPosition = p;
    fColor = color;
    gl_Position = vec4(matrix * dvec4(p, 1.0));
    EmitVertex();
}

void emitLine(vec3 from, vec3 to, vec3 color)
{
    emitPoint(from, color);
    emitPoint(to, color);
    EndPrimitive();
}

void main()
{
    emitLine(vPosition[0], vPosition[1], MaterialColor);
    for (int i = 0; i < 2; ++i) {
        vec3 p = vPosition[i];
        if (isNormalOn)
            emitLine(p, p + scale.z * vZ[i], vec3(0.0, 0.0, 1.0));
        if (isPoseOn) {
            emitLine(p, p + scale.y * vY[i], vec3(0.0, 1.0, 0.0));
            emitLine(p, p + scale.x * cross(vY[i], vZ[i]), vec3(1.0, 0.0, 0.0));
        }
    }
}
