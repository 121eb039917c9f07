#version 450
// Resolve of the translucent fragment lists (program 10), drawn as a full-screen quad and
// blended over the opaque picture. At most 20 fragments a pixel are composed, back to front.
layout(pixel_center_integer) in vec4 gl_FragCoord;

layout(binding = 0) uniform usampler2D headPointers;
layout(binding = 1) uniform usamplerBuffer fragmentList;

layout(location = 0) out vec4 fragColor;

const int MAX_FRAGMENTS = 20;

void main()
{
    uint colors[MAX_FRAGMENTS];
    float depths[MAX_FRAGMENTS];
    int count = 0;
    uint index = texelFetch(headPointers, ivec2(gl_FragCoord.xy), 0).r;
    while (index != 0u && count < MAX_FRAGMENTS) {
        uvec4 entry = texelFetch(fragmentList, int(index));
        colors[count] = entry.y;
        depths[count] = uintBitsToFloat(entry.z);
        ++count;
        index = entry.x;
    }
    if (count == 0)
        discard;

    // Nearest first.
    for (int i = 0; i < count - 1; ++i)
        for (int j = 0; j < count - 1 - i; ++j)
            if (depths[j] > depths[j + 1]) {
                float d = depths[j];
                depths[j] = depths[j + 1];
                depths[j + 1] = d;
                uint c = colors[j];
                colors[j] = colors[j + 1];
                colors[j + 1] = c;
            }

    // Back to front with premultiplied colour: each nearer fragment covers what lies behind
    // it by its alpha. Mixing straight colours and then blending the mix once by one alpha
    // would under-weight the nearer layers.
    vec4 farthest = unpackUnorm4x8(colors[count - 1]);
    vec3 premultiplied = farthest.rgb * farthest.a;
    float transmittance = 1.0 - farthest.a;
    float lastDepth = depths[count - 1];
    for (int i = count - 2; i >= 0; --i) {
        // Adjacent triangles leave two fragments of equal depth on their shared edge;
        // blending both would draw the edge.
        if (abs(depths[i] - lastDepth) > 1e-6) {
            vec4 c = unpackUnorm4x8(colors[i]);
            premultiplied = c.rgb * c.a + (1.0 - c.a) * premultiplied;
            transmittance *= 1.0 - c.a;
            lastDepth = depths[i];
        }
    }
    float coverage = 1.0 - transmittance;
    if (coverage <= 0.0)
        discard;
    // Blended over the opaque picture with (alpha, 1 - alpha): the result is the layers'
    // colour plus the picture seen through all of them.
    fragColor = vec4(premultiplied / coverage, coverage);
}
