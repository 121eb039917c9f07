#version 450
// Point clouds (program 12), drawn instanced: one small sphere mesh per point, placed at
// the point read from the `points` buffer texture (`offset` texels a point: position, then
// colour).
layout(location = 0) in vec3 position;
layout(location = 2) in vec3 normal;

layout(location = 0) uniform dmat4 matrix;
layout(location = 7) uniform int offset;
layout(binding = 0) uniform samplerBuffer points;

out vec3 fPosition;
out vec3 fNormal;
flat out vec3 fCentre;
flat out vec3 fPointColor;
flat out int fInstance;

void main()
{
    int first = offset * gl_InstanceID;
    vec3 centre = texelFetch(points, first).xyz;
    vec3 p = position + centre;
    fPosition = p;
    fNormal = normal;
    fCentre = centre;
    fPointColor = texelFetch(points, first + 1).xyz;
    fInstance = gl_InstanceID;
    gl_Position = vec4(matrix * dvec4(p, 1.0));
}
