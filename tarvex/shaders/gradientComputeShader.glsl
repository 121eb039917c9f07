#version 450
// Volume gradients (program 9): 3x3x3 Sobel gradients, stored as unit directions. Work
// groups of 16 x 16 x 4 voxels overlap by two, so each computes its 14 x 14 x 2 inner voxels
// from a patch held in shared memory. The work-group size below is the only place that
// states it: the host reads it back from the linked program to size its dispatch.
layout(local_size_x = 16, local_size_y = 16, local_size_z = 4) in;

const ivec3 groupSize = ivec3(gl_WorkGroupSize);
const ivec3 innerSize = groupSize - ivec3(2);

layout(location = 0) uniform vec3 spacing;
layout(location = 1) uniform uvec3 dim;
layout(r16i, binding = 0) uniform readonly iimage3D volume;
layout(rgba8_snorm, binding = 1) uniform writeonly image3D gradient;

shared int patchValues[gl_WorkGroupSize.x * gl_WorkGroupSize.y * gl_WorkGroupSize.z];

const float KX[27] = float[27](-1, 0, 1, -2, 0, 2, -1, 0, 1,
                               -2, 0, 2, -4, 0, 4, -2, 0, 2,
                               -1, 0, 1, -2, 0, 2, -1, 0, 1);
const float KY[27] = float[27](-1, -2, -1, 0, 0, 0, 1, 2, 1,
                               -2, -4, -2, 0, 0, 0, 2, 4, 2,
                               -1, -2, -1, 0, 0, 0, 1, 2, 1);
const float KZ[27] = float[27](-1, -2, -1, -2, -4, -2, -1, -2, -1,
                               0, 0, 0, 0, 0, 0, 0, 0, 0,
                               1, 2, 1, 2, 4, 2, 1, 2, 1);

int patchIndex(ivec3 local)
{
    return (local.z * groupSize.y + local.y) * groupSize.x + local.x;
}

void main()
{
    ivec3 local = ivec3(gl_LocalInvocationID);
    ivec3 voxel = ivec3(gl_WorkGroupID) * innerSize + local;
    patchValues[patchIndex(local)] = imageLoad(volume, voxel).r;
    barrier();

    if (any(lessThan(local, ivec3(1))) || any(greaterThan(local, innerSize)))
        return;
    // Stores outside the image are dropped anyway; skipping them saves the arithmetic.
    if (any(greaterThanEqual(uvec3(voxel), dim)))
        return;
    vec3 g = vec3(0.0);
    for (int k = 0; k < 3; ++k)
        for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 3; ++i) {
                float v = float(patchValues[patchIndex(local + ivec3(i - 1, j - 1, k - 1))]);
                int w = k * 9 + j * 3 + i;
                g += v * vec3(KX[w], KY[w], KZ[w]);
            }
    g /= 2.0 * spacing;
    float len = length(g);
    imageStore(gradient, voxel, len > 0.0 ? vec4(g / len, 0.0) : vec4(0.0));
}
