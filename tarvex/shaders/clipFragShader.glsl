#version 450
// Surface meshes cut by a clipping plane in the opaque pass (program 15). Unlike program 0
// the depth test runs after the shader, so clipped-away fragments write no depth.
in vec3 fPosition;
in vec3 fColor;
in vec3 fNormal;

layout(location = 1) uniform dvec3 eyePos;
layout(location = 2) uniform vec4 Kadss;
layout(location = 3) uniform vec3 MaterialColor;
layout(location = 4) uniform bool usingColor;
layout(location = 5) uniform uint objId;
layout(location = 6) uniform float opacity = 1.0;
layout(location = 8) uniform int basePID = 0;
layout(location = 9) uniform dvec3 planeOrigin;
layout(location = 10) uniform dvec3 planeNormal;
layout(location = 11) uniform int isClipping = 0;

layout(location = 0) out vec4 fragColor;
layout(location = 1) out vec4 fragPositionId;
layout(location = 2) out vec4 fragPrimitive;

vec3 shade(vec3 base)
{
    vec3 n = normalize(fNormal);
    vec3 l = normalize(vec3(eyePos) - fPosition);
    vec3 h = normalize(l + l);
    return base * Kadss.x + base * Kadss.y * abs(dot(l, n)) + base * Kadss.z * pow(abs(dot(h, n)), Kadss.w);
}

void main()
{
    if (isClipping == 1 && dot(dvec3(fPosition) - planeOrigin, planeNormal) <= 0.0)
        discard;
    vec3 base = usingColor ? fColor : MaterialColor;
    fragColor = vec4(shade(base), opacity);
    fragPositionId = vec4(fPosition, float(objId));
    fragPrimitive = vec4(float(gl_PrimitiveID + basePID), float(objId), 0.0, 0.0);
}
