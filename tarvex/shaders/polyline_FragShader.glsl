#version 450
// Polylines (program 13): colour with the picking position and id; translucent lines go to
// the per-pixel fragment lists.
layout(early_fragment_tests) in;
layout(pixel_center_integer) in vec4 gl_FragCoord;

in vec3 fPosition;
in vec3 fColor;

layout(location = 4) uniform uint objId;
layout(location = 5) uniform float opacity = 1.0;

layout(binding = 0, offset = 0) uniform atomic_uint fragmentCounter;
layout(r32ui, binding = 0) uniform coherent uimage2D headPointers;
layout(rgba32ui, binding = 1) uniform writeonly uimageBuffer fragmentList;

layout(location = 0) out vec4 fragColor;
layout(location = 1) out vec4 fragPositionId;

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
    vec4 color = vec4(fColor, opacity);
    fragColor = color;
    fragPositionId = vec4(fPosition, float(objId));
    if (opacity < 1.0)
        appendFragment(color);
}
