#include "support/BrainPhantom.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace brainphantom {

Phantom make(unsigned nx, unsigned ny, unsigned nz, double s, unsigned seed)
{
    Phantom p;
    p.dims[0] = nx;
    p.dims[1] = ny;
    p.dims[2] = nz;
    for (int a = 0; a < 3; ++a) {
        p.spacing[a] = s;
        p.origin[a] = -double(p.dims[a] / 2) * s;
        // Off the grid's symmetry by a fraction of a voxel, so that the brain's centre (and
        // with it the surface's symmetric vertices) does not sit on voxel boundaries.
        const double offset[3] = {0.37, -0.21, 0.13};
        p.centre[a] = p.origin[a] + ((p.dims[a] - 1) / 2.0 + offset[a]) * s;
    }
    // The head fills about 80 % of the field of view; the brain sits inside a 7 % skull
    // shell and a 6 % scalp shell (of the head's semi-axes).
    p.semiAxes[0] = 0.30 * nx * s;
    p.semiAxes[1] = 0.33 * ny * s;
    p.semiAxes[2] = 0.30 * nz * s;
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const size_t total = size_t(nx) * ny * nz;
    p.voxels.resize(total);
    p.brain.resize(total);
    size_t at = 0;
    for (unsigned k = 0; k < nz; ++k)
        for (unsigned j = 0; j < ny; ++j)
            for (unsigned i = 0; i < nx; ++i, ++at) {
                const double x = p.origin[0] + i * s - p.centre[0];
                const double y = p.origin[1] + j * s - p.centre[1];
                const double z = p.origin[2] + k * s - p.centre[2];
                const double e =
                    std::sqrt(x * x / (p.semiAxes[0] * p.semiAxes[0]) + y * y / (p.semiAxes[1] * p.semiAxes[1]) +
                              z * z / (p.semiAxes[2] * p.semiAxes[2]));
                const double noise = unit(random) + unit(random) + unit(random) - 1.5; // about +-1.5, sd 0.5
                double value;
                if (e <= 1.0) {
                    value = 100 + 12 * noise;
                    p.brain[at] = 1;
                } else if (e <= 1.10) {
                    value = 15 + 6 * noise; // skull (and the dark gap around the brain)
                } else if (e <= 1.20) {
                    value = 160 + 12 * noise; // scalp
                } else {
                    value = std::max(0.0, 8 + 6 * noise);
                }
                p.voxels[at] = short(std::lround(value));
            }
    return p;
}

double dice(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    size_t both = 0, na = 0, nb = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        na += a[i] != 0;
        nb += b[i] != 0;
        both += (a[i] != 0) && (b[i] != 0);
    }
    return na + nb == 0 ? 1.0 : 2.0 * double(both) / double(na + nb);
}

} // namespace brainphantom
