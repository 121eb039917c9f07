/*
 * Works out which voxels one brush dab covers, in two ways. alignedFootprint scans a clipped box
 * on the picked slice and tests each voxel centre against the circle or square. obliqueFootprint
 * turns frame-buffer pixels into world points, projects them onto the slice plane and collects
 * their voxels. Both rely on voxelOf, which defers to the volume's own world-to-voxel rule.
 * brushPixels and outlinePixels scale millimetres to widget pixels, and obliqueWindow gives the
 * pixel rectangle that the oblique path reads.
 */
#include "views/input/MaskBrush.h"

#include "scene/math/VolumeGeometry.h"

#include <algorithm>
#include <cmath>

namespace maskbrush {

namespace {

    // Orders by k, then j, then i, so equal voxels end up adjacent and the sort followed by unique
    // leaves each one once.
    bool lessKji(const Eigen::Vector3i& a, const Eigen::Vector3i& b)
    {
        if (a.z() != b.z())
            return a.z() < b.z();
        if (a.y() != b.y())
            return a.y() < b.y();
        return a.x() < b.x();
    }

} // namespace

bool voxelOf(const Grid& grid, const Eigen::Vector3d& p, Eigen::Vector3i& ijk)
{
    // The volume's own rule, so that a brush voxel is the voxel a pick reports.
    if (grid.dims.minCoeff() <= 0)
        return false;
    // The dims were checked to be positive just above, so the conversion to unsigned cannot wrap.
    const unsigned dims[3] = {unsigned(grid.dims[0]), unsigned(grid.dims[1]), unsigned(grid.dims[2])};
    int v[3] = {0, 0, 0};
    if (!volgeom::worldToVoxel(p.data(), grid.origin.data(), grid.spacing.data(), dims, v))
        return false;
    ijk = Eigen::Vector3i(v[0], v[1], v[2]);
    return true;
}

VoxelList alignedFootprint(const Grid& grid, int orientation, const Eigen::Vector3d& centre, double sizeMm, int shape)
{
    VoxelList out;
    if (orientation < 0 || orientation > 2 || (shape != 0 && shape != 1) || !(sizeMm > 0.0) || !std::isfinite(sizeMm))
        return out;
    Eigen::Vector3i c;
    if (!voxelOf(grid, centre, c))
        return out;
    Eigen::Vector3i lo = c, hi = c;
    for (int a = 0; a < 3; ++a) {
        if (a == orientation)
            continue;
        // One voxel beyond half the brush on each side: the picked point may sit anywhere in
        // its voxel, so the footprint can reach one voxel further on that side.
        const long r = std::lround(sizeMm / grid.spacing[a]);
        // Example: sizeMm 5 with spacing 2 gives r = lround(2.5) = 3 and half = 1, so with the
        // extra voxel the box spans c - 2 to c + 2 on that axis.
        const long half = r / 2;
        lo[a] = int(std::max<long>(c[a] - half - 1, 0));
        hi[a] = int(std::min<long>(c[a] + half + 1, grid.dims[a] - 1));
    }
    const double reach = sizeMm / 2.0;
    for (int k = lo.z(); k <= hi.z(); ++k)
        for (int j = lo.y(); j <= hi.y(); ++j)
            for (int i = lo.x(); i <= hi.x(); ++i) {
                const Eigen::Vector3i v(i, j, k);
                const Eigen::Vector3d p = grid.origin + v.cast<double>().cwiseProduct(grid.spacing);
                const Eigen::Vector3d d = p - centre;
                // Distances are measured from the unsnapped centre, not from the centre of voxel
                // c, so the kept set can sit off-centre within the box.
                const bool inside = shape == 1 ? d.norm() <= reach : d.cwiseAbs().maxCoeff() <= reach;
                if (inside)
                    out.push_back(v);
            }
    return out;
}

int brushPixels(double sizeMm, int widgetWidth, double focusPlaneWidthMm)
{
    if (!(focusPlaneWidthMm > 0.0) || !std::isfinite(focusPlaneWidthMm) || !std::isfinite(sizeMm))
        return 0;
    return int(std::lround(widgetWidth / focusPlaneWidthMm * sizeMm));
}

int outlinePixels(double sizeMm, int widgetWidth, double focusPlaneWidthMm)
{
    if (!std::isfinite(sizeMm))
        return 0;
    // Example: sizeMm 5.7 is cut to 5 before scaling, so the outline can be smaller than the
    // painted brush.
    return brushPixels(std::trunc(sizeMm), widgetWidth, focusPlaneWidthMm);
}

PixelWindow obliqueWindow(int x, int y, int edge, int widgetWidth, int widgetHeight)
{
    PixelWindow w;
    if (edge <= 0 || widgetWidth <= 0 || widgetHeight <= 0)
        return w;
    const int half = edge / 2;
    // The brush square cut with the widget: a brush wholly outside (a drag past the edge)
    // covers no pixel rather than the edge column or row.
    w.x0 = std::max(0, x - half);
    w.y0 = std::max(0, y - half);
    // x + edge - half puts the extra pixel of an odd edge on the right: edge 5 at x 10 covers
    // columns 8 to 12.
    w.width = std::min(x + edge - half, widgetWidth) - w.x0;
    w.height = std::min(y + edge - half, widgetHeight) - w.y0;
    return w;
}

VoxelList obliqueFootprint(const float* pixels, int count, const ToWorld& toWorld, const Eigen::Vector3d& planePos,
    const Eigen::Vector3d& planeNormal, const Grid& grid)
{
    VoxelList out;
    if (!pixels)
        return out;
    for (int n = 0; n < count; ++n) {
        const float* p = pixels + 4 * size_t(n);
        const float idValue = p[3];
        // The negated comparison also skips a NaN id, and anything below 0.5 would round to id 0.
        if (!(idValue >= 0.5f))
            continue;
        // Adding 0.5 before truncating makes a float id such as 6.9999 read as 7.
        const unsigned id = unsigned(idValue + 0.5f);
        double xyz[3] = {p[0], p[1], p[2]};
        if (toWorld)
            toWorld(id, xyz);
        const Eigen::Vector3d world(xyz[0], xyz[1], xyz[2]);
        const Eigen::Vector3d onPlane = world - (world - planePos).dot(planeNormal) * planeNormal;
        Eigen::Vector3i v;
        if (voxelOf(grid, onPlane, v))
            out.push_back(v);
    }
    std::sort(out.begin(), out.end(), lessKji);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

} // namespace maskbrush
