#include "views/menu/SliceRowFill.h"

#include <algorithm>
#include <utility>
#include <cmath>

namespace slicefill {

void fillSlice(const std::vector<Eigen::Vector3d>& points, const Grid& grid, int k, short label, short* labels)
{
    size_t n = points.size() & ~size_t(1);
    if (n == 0 || !labels || k < 0 || k >= grid.dims[2])
        return;
    // A mesh edge lying in the slice plane comes from both triangles that share it, and a
    // triangle touching the plane at a vertex repeats that segment reversed: each segment
    // counts once, or its crossings pair up with themselves and the row stays empty.
    std::vector<std::pair<Eigen::Vector3d, Eigen::Vector3d>> segments;
    segments.reserve(n / 2);
    auto less = [](const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
        return std::lexicographical_compare(a.data(), a.data() + 3, b.data(), b.data() + 3);
    };
    for (size_t s = 0; s + 1 < n; s += 2) {
        const Eigen::Vector3d& p = points[s];
        const Eigen::Vector3d& q = points[s + 1];
        segments.emplace_back(less(q, p) ? std::make_pair(q, p) : std::make_pair(p, q));
    }
    auto pairLess = [&](const auto& a, const auto& b) {
        return less(a.first, b.first) || (!less(b.first, a.first) && less(a.second, b.second));
    };
    std::sort(segments.begin(), segments.end(), pairLess);
    segments.erase(std::unique(segments.begin(), segments.end()), segments.end());
    double yMin = points[0].y(), yMax = points[0].y();
    for (size_t i = 1; i < n; ++i) {
        yMin = std::min(yMin, points[i].y());
        yMax = std::max(yMax, points[i].y());
    }
    const double sx = grid.spacing[0], sy = grid.spacing[1];
    const double ox = grid.origin[0], oy = grid.origin[1];
    const long j0 = std::max(0L, std::lround((yMin - oy) / sy));
    const long j1 = std::min(long(grid.dims[1]) - 1, std::lround((yMax - oy) / sy));
    const size_t slice = size_t(k) * size_t(grid.dims[0]) * size_t(grid.dims[1]);
    // A far crossing is held within one voxel of the grid before rounding, so that the
    // rounded value fits a long.
    auto column = [&](double x) { return std::lround(std::clamp((x - ox) / sx, -1.0, double(grid.dims[0]))); };
    std::vector<double> xs;
    for (long j = j0; j <= j1; ++j) {
        const double y = j * sy + oy + 0.001 * sy;
        xs.clear();
        for (const auto& segment : segments) {
            const Eigen::Vector3d& p = segment.first;
            const Eigen::Vector3d& q = segment.second;
            if ((p.y() >= y) == (q.y() >= y))
                continue;
            const double t = (y - p.y()) / (q.y() - p.y());
            xs.push_back(p.x() + t * (q.x() - p.x()));
        }
        std::sort(xs.begin(), xs.end());
        short* row = labels + slice + size_t(j) * size_t(grid.dims[0]);
        for (size_t c = 0; c + 1 < xs.size(); c += 2) {
            // Both ends rounded to the nearest voxel (halves away from zero), the convention
            // the contour fill keeps and stored masks were made with.
            const long i0 = std::max(0L, column(xs[c]));
            const long i1 = std::min(long(grid.dims[0]) - 1, column(xs[c + 1]));
            for (long i = i0; i <= i1; ++i)
                row[i] = label;
        }
    }
}

} // namespace slicefill
