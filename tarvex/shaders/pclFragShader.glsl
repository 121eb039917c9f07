#version 450
// Point clouds (program 12): lit spheres with the picking outputs; in a slice view only the
// points closer than `dist` to the slice plane are drawn.
layout(early_fragment_tests) in;
layout(pixel_center_integer) in vec4 gl_FragCoord;

in vec3 fPosition;
in vec3 fNormal;
flat in vec3 fCentre;
flat in vec3 fPointColor;
flat in int fInstance;

layout(location = 1) uniform dvec3 eyePos;
layout(location = 2) uniform vec3 MaterialColor;
layout(location = 3) uniform vec4 Kadss;
layout(location = 4) uniform bool usingColor;
layout(location = 5) uniform uint objId;
layout(location = 6) uniform float opacity = 1.0;
layout(location = 8) uniform dvec3 planeOrigin;
layout(location = 9) uniform dvec3 planeNormal;
layout(location = 10) uniform int isSlice = 0;
layout(location = 11) uniform float dist = 1e-6;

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
    if (index >= uint(imageSize(fragmentList)))
        return;
    uint previous = imageAtomicExchange(headPointers, ivec2(gl_FragCoord.xy), index);
    imageStore(fragmentList, int(index), uvec4(previous, packUnorm4x8(color), floatBitsToUint(gl_FragCoord.z), 0u));
}

void main()
{
    if (isSlice == 1 && abs(dot(dvec3(fCentre) - planeOrigin, planeNormal)) >= double(dist))
        discard;
    vec3 base = usingColor ? fPointColor : MaterialColor;
    vec4 color = vec4(shade(base), opacity);
    fragColor = color;
    fragPositionId = vec4(fCentre, float(objId));
    fragPrimitive = vec4(float(fInstance), float(objId), 0.0, 0.0);
    if (isSlice == 0 && opacity < 1.0)
        appendFragment(color);
}
