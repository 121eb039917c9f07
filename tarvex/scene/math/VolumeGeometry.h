#pragma once

#include "TarvexExport.h"

#include <array>
#include <cstddef>
#include <string>
#include <vector>

// Index and world maths of an axis-aligned voxel grid, free of any image library: voxel
// (i, j, k) has its centre at origin + (i, j, k) * spacing (mm) and lies at linear offset
// (k * height + j) * width + i. Rounding to voxels is half away from zero throughout
// (std::round), also for negative coordinates.
namespace volgeom {

// The two axes that span a slice perpendicular to `orientation` (0, 1, 2), in increasing
// order. False for any other orientation.
TARVEX_EXPORT bool inPlaneAxes(int orientation, int& u, int& v);

// Eight corners of the outer box of the voxels (24 doubles), corner c at
// origin - spacing / 2 + (x * dims[0], y * dims[1], z * dims[2]) * spacing with x, y, z the
// bits 0, 1, 2 of c.
TARVEX_EXPORT void boxCorners(const double* origin, const double* spacing, const unsigned* dims, double* corners);

TARVEX_EXPORT size_t indexToOffset(const int* ijk, const unsigned* dims);
// k = offset / (w h), j = (offset mod w h) / w, i = offset mod w. All 0 for an empty grid.
TARVEX_EXPORT void offsetToIndex(size_t offset, const unsigned* dims, int* ijk);

// round((xyz[a] - origin[a]) / spacing[a]) axis by axis, stopping at the first axis whose
// index falls outside 0..dims[a]-1 (that index is still written when it is a finite value
// within int range; later axes are not written). True when all three are inside. A NaN
// coordinate or a zero spacing counts as outside.
TARVEX_EXPORT bool worldToVoxel(
    const double* xyz, const double* origin, const double* spacing, const unsigned* dims, int* ijk);

// The voxels inside a closed polygon lying on slice `slice` perpendicular to `orientation`,
// scan line by scan line at voxel centres: rows from round((vmin - origin[v]) / spacing[v])
// to round((vmax - origin[v]) / spacing[v]) clamped to the grid; on each row the polygon
// edges crossing it (a * b <= 1e-9 and |a| + |b| > 1e-9 for the end points' offsets a, b
// from the row) give crossings that are sorted and taken in pairs (an odd last one dropped);
// each pair covers the columns round((x1 - origin[u]) / spacing[u]) ..
// round((x2 - origin[u]) / spacing[u]) clamped to the grid. `points` holds three world
// coordinates a point. Appends (i, j, k) triples to `out`. Nothing for no points, a point
// that is not finite, a non-positive spacing, a bad orientation or a slice outside the grid.
TARVEX_EXPORT void fillPolygonOnSlice(const std::vector<double>& points, int orientation, int slice,
    const double* origin, const double* spacing, const unsigned* dims, std::vector<std::array<int, 3>>& out);

// Axis names: entry a (0..2) names the positive end of image axis a, a + 3 its negative end;
// the letter at position 3 (inside the parentheses) is the anatomical direction.
TARVEX_EXPORT std::vector<std::string> defaultAxisNames();
// For each column a of the direction matrix `m` (row-major, m[row * 3 + col]; column a is
// image axis a in patient coordinates) the dominant row e (ties to the lower row) gives the
// letters: from names e / e + 3 when m(e, a) > 0, swapped otherwise. Reads a copy of `names`,
// so the result does not depend on the order of the axes. Names shorter than four characters
// are left alone.
TARVEX_EXPORT void axisNamesFromDirection(const double* m, std::vector<std::string>& names);

} // namespace volgeom
