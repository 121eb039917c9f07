#pragma once

// A CPU reference of the deformable surface's update rule, written from the rule's
// description (not from the shader), in double precision, with the guards the shader keeps:
// a vertex without neighbours stays where it is (its normal kept), a degenerate fan triangle
// adds no direction, a zero fan sum keeps the old normal, and the intensity term divides by
// at least 1. Used by the GL tests to check both GPU programs and by the benchmark as the
// one-thread peer.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace surfaceref {

// 16-bit voxels, x fastest; voxel (i, j, k) covers the cube centred on origin + (i, j, k) *
// spacing, so a point reads the nearest voxel, and 0 outside the volume.
struct Volume
{
    const short* voxels = nullptr;
    unsigned dims[3] = {0, 0, 0};
    double spacing[3] = {1, 1, 1};
    double origin[3] = {0, 0, 0};
};

struct Parameters
{
    double pos[3] = {0, 0, 0}; // the surface's position: model = world - pos
    int t2 = 0, t98 = 0, t = 0, tm = 0;
    double alpha = 1, beta = 8, bt = 0.5, theta = 0;
    int d1 = 20, d2 = 20;
    int outlierTest = 0, outlierValue = 0;
    double a = 1, b = 8;
};

// Why a vertex's GPU result may differ from the reference by more than rounding: one of its
// samples lies within 1e-5 voxel of a voxel boundary (which voxel is read is then down to
// single-precision rounding), its search depth lies within 1 ulp of an integer, but not on
// it, before truncation (the depth is taken in single precision, as the rule's numbers are),
// or, with d1 and d2 different, the angle that chooses between them is not settled in single
// precision (within about 1e-5 of a limit, or the neighbours' mean on the x axis).
enum Tie : unsigned char
{
    None = 0,
    SampleOnBoundary = 1,
    DepthOnInteger = 2,
    AngleOnBranch = 4
};

// One step for `count` vertices: positions and normals three floats each (model
// coordinates), the neighbour table six entries a vertex (-1 fills). Writes the new
// positions and normals (three floats each) and a Tie mask per vertex.
void step(const Volume& volume, const Parameters& p, const float* positions, const float* normals, const int32_t* table,
    size_t count, float* newPositions, float* newNormals, unsigned char* ties);

// The voxel value a model point reads (0 outside); `onBoundary` reports a coordinate within
// 1e-5 voxel of a voxel boundary.
int sample(const Volume& volume, const Parameters& p, const double* q, bool* onBoundary);

} // namespace surfaceref
