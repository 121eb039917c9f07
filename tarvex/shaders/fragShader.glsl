#version 450
// Surface meshes (program 0; also the fragment stage of program 8). Head-light Phong
// shading of both faces, the picking outputs, an optional clipping plane, and for
// translucent objects an entry in the per-pixel fragment lists.
layout(early_fragment_tests) in;
layout(pixel_center_integer) in vec4 gl_FragCoord;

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

layout(binding = 0, offset = 0) uniform atomic_uint fragmentCounter;
layout(r32ui, binding = 0) uniform coherent uimage2D headPointers;
layout(rgba32ui, binding = 1) uniform writeonly uimageBuffer fragmentList;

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

void appendFragment(vec4 color)
{
    uint index = atomicCounterIncrement(fragmentCounter);
    // A list that is full drops the fragment rather than linking to an entry never stored.
    if (index >= uint(imageSize(fragmentList)))
        return;
    uint previous = imageAtomicExchange(headPointers, ivec2(gl_FragCoord.xy), index);
    imageStore(fragmentList, int(index), uvec4(previous, packUnorm4x8(color), floatBitsToUint(gl_FragCoord.z), 0u));
}

void main()
{
    if (isClipping == 1 && dot(dvec3(fPosition) - planeOrigin, planeNormal) <= 0.0)
        discard;
    vec3 base = usingColor ? fColor : MaterialColor;
    vec4 color = vec4(shade(base), opacity);
    fragColor = color;
    fragPositionId = vec4(fPosition, float(objId));
    fragPrimitive = vec4(float(gl_PrimitiveID + basePID), float(objId), 0.0, 0.0);
    if (opacity < 1.0)
        appendFragment(color);
}
