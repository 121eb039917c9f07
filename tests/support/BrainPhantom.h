#pragma once

// A synthetic head for the brain extraction tests and benchmark: a noisy dark background, a
// bright scalp shell, a dark skull shell and a brain ellipsoid of about 100 +- 10, all
// centred in the volume and scaled with its extent. Deterministic for a given seed.
#include <cstdint>
#include <vector>

namespace brainphantom {

struct Phantom
{
    unsigned dims[3] = {0, 0, 0};
    double spacing[3] = {1, 1, 1};
    double origin[3] = {0, 0, 0};
    std::vector<short> voxels;  // x fastest
    std::vector<uint8_t> brain; // 1 inside the brain ellipsoid
    double centre[3] = {0, 0, 0};
    double semiAxes[3] = {0, 0, 0}; // of the brain ellipsoid, millimetres
};

// origin is (-dims/2 * spacing) rounded to whole voxels, so the centre lies near 0.
Phantom make(unsigned nx, unsigned ny, unsigned nz, double spacing, unsigned seed = 7);

// 2 |A n B| / (|A| + |B|) of two 0/non-0 arrays of one size; 1 when both are empty.
double dice(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

} // namespace brainphantom
