/*
 * Maths of an axis-aligned voxel grid with no shared state: conversions between (i, j, k), linear
 * offsets and world coordinates, the box around the voxels, the voxels inside a polygon on one
 * slice, and anatomical axis letters from a direction matrix. fillPolygonOnSlice takes its two
 * in-plane axes from inPlaneAxes and rounds world coordinates to rows and columns with the same
 * formula as worldToVoxel.
 */
#include "scene/math/VolumeGeometry.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace volgeom {

namespace {

    // Grid coordinates are rounded in double and compared before any cast, so a coordinate far
    // outside the grid (or NaN) never reaches an int conversion.
    bool fitsInt(double r) { return std::isfinite(r) && r >= double(INT_MIN) && r <= double(INT_MAX); }

} // namespace

bool inPlaneAxes(int orientation, int& u, int& v)
{
    switch (orientation) {
    case 0:
        u = 1;
        v = 2;
        return true;
    case 1:
        u = 0;
        v = 2;
        return true;
    case 2:
        u = 0;
        v = 1;
        return true;
    default:
        return false;
    }
}

// Bit a of c picks the low or high face on axis a: with origin 0, spacing 1 and dims 4, axis a
// runs from -0.5 to 3.5, half a voxel beyond the centres 0 and 3.
void boxCorners(const double* origin, const double* spacing, const unsigned* dims, double* corners)
{
    for (int c = 0; c < 8; ++c) {
        const int bit[3] = {c & 1, (c >> 1) & 1, (c >> 2) & 1};
        for (int a = 0; a < 3; ++a)
            corners[3 * c + a] = origin[a] - spacing[a] / 2 + bit[a] * double(dims[a]) * spacing[a];
    }
}

size_t indexToOffset(const int* ijk, const unsigned* dims)
{
    // No bounds check, so each index must lie in 0..dims-1. Dims 4 x 3 x 2 and (1, 2, 1) give (1 *
    // 3 + 2) * 4 + 1 = 21.
    return (size_t(ijk[2]) * dims[1] + size_t(ijk[1])) * dims[0] + size_t(ijk[0]);
}

void offsetToIndex(size_t offset, const unsigned* dims, int* ijk)
{
    const size_t plane = size_t(dims[0]) * dims[1];
    // A zero width also makes the plane zero, so this one test keeps both divisions below from
    // dividing by zero.
    if (plane == 0) {
        ijk[0] = ijk[1] = ijk[2] = 0;
        return;
    }
    ijk[2] = int(offset / plane);
    ijk[1] = int((offset % plane) / dims[0]);
    ijk[0] = int(offset % dims[0]);
}

bool worldToVoxel(const double* xyz, const double* origin, const double* spacing, const unsigned* dims, int* ijk)
{
    for (int a = 0; a < 3; ++a) {
        const double r = std::round((xyz[a] - origin[a]) / spacing[a]);
        // A rounded value that is not finite or beyond int range is not written, but it still
        // fails the range test, so the result is false.
        if (fitsInt(r))
            ijk[a] = int(r);
        if (!(r >= 0.0 && r <= double(dims[a]) - 1.0))
            return false;
    }
    return true;
}

void fillPolygonOnSlice(const std::vector<double>& points, int orientation, int slice, const double* origin,
    const double* spacing, const unsigned* dims, std::vector<std::array<int, 3>>& out)
{
    int u = 0, v = 0;
    if (!inPlaneAxes(orientation, u, v))
        return;
    // The slice is tested for being negative before the unsigned cast, so -1 cannot wrap into a
    // large index.
    if (slice < 0 || unsigned(slice) >= dims[orientation] || dims[u] == 0 || dims[v] == 0)
        return;
    if (!(spacing[u] > 0) || !(spacing[v] > 0))
        return;
    const size_t count = points.size() / 3;
    if (count == 0)
        return;
    for (size_t n = 0; n < 3 * count; ++n)
        if (!std::isfinite(points[n]))
            return;

    double vmin = points[v], vmax = points[v];
    for (size_t n = 1; n < count; ++n) {
        vmin = std::min(vmin, points[3 * n + v]);
        vmax = std::max(vmax, points[3 * n + v]);
    }
    // Clamping keeps rows on the grid; a polygon wholly above or below it leaves r0 > r1 and
    // returns here, so the int casts below only see rows in range.
    const double r0 = std::max(0.0, std::round((vmin - origin[v]) / spacing[v]));
    const double r1 = std::min(double(dims[v]) - 1.0, std::round((vmax - origin[v]) / spacing[v]));
    if (!(r0 <= r1))
        return;

    std::vector<double> crossings;
    for (int r = int(r0); r <= int(r1); ++r) {
        const double y = r * spacing[v] + origin[v];
        crossings.clear();
        for (size_t n = 0; n < count; ++n) {
            const double* p = &points[3 * n];
            const double* q = &points[3 * ((n + 1) % count)];
            const double a = p[v] - y;
            const double b = q[v] - y;
            // A vertex on the row is found once by each of its two edges; an edge lying on
            // the row adds nothing itself.
            if (a * b <= 1e-9 && std::abs(a) + std::abs(b) > 1e-9) {
                // t is how far along p to q the edge meets the row: p at 0, q at 4 and the row at
                // 1 give a = -1, b = 3, t = 0.25.
                const double t = std::abs(a) / (std::abs(a) + std::abs(b));
                crossings.push_back((1 - t) * p[u] + t * q[u]);
            }
        }
        // Sorted crossings alternate entering and leaving the polygon, so consecutive pairs bound
        // the runs inside.
        std::sort(crossings.begin(), crossings.end());
        for (size_t n = 0; n + 1 < crossings.size(); n += 2) {
            // A pair wholly outside the grid clamps to c0 > c1 and is skipped.
            const double c0 = std::max(0.0, std::round((crossings[n] - origin[u]) / spacing[u]));
            const double c1 = std::min(double(dims[u]) - 1.0, std::round((crossings[n + 1] - origin[u]) / spacing[u]));
            if (!(c0 <= c1))
                continue;
            for (int c = int(c0); c <= int(c1); ++c) {
                std::array<int, 3> ijk {};
                ijk[u] = c;
                ijk[v] = r;
                ijk[orientation] = slice;
                out.push_back(ijk);
            }
        }
    }
}

std::vector<std::string> defaultAxisNames() { return {"+X(L)", "+Y(P)", "+Z(S)", "-X(R)", "-Y(A)", "-Z(I)"}; }

void axisNamesFromDirection(const double* m, std::vector<std::string>& names)
{
    if (names.size() != 6)
        return;
    // Letters are read from this copy, so an axis never reads a letter an earlier axis has already
    // overwritten.
    const std::vector<std::string> before = names;
    for (int a = 0; a < 3; ++a) {
        int e = 0;
        if (std::abs(m[3 * 1 + a]) > std::abs(m[3 * e + a]))
            e = 1;
        if (std::abs(m[3 * 2 + a]) > std::abs(m[3 * e + a]))
            e = 2;
        const bool positive = m[3 * e + a] > 0;
        const std::string& pos = before[positive ? e : e + 3];
        const std::string& neg = before[positive ? e + 3 : e];
        // Only position 3 changes: a first column of (-1, 0, 0) gives e = 0 and a negative sign,
        // so +X(L) becomes +X(R) and -X(R) becomes -X(L).
        if (names[a].size() > 3 && pos.size() > 3)
            names[a][3] = pos[3];
        if (names[a + 3].size() > 3 && neg.size() > 3)
            names[a + 3][3] = neg[3];
    }
}

} // namespace volgeom
