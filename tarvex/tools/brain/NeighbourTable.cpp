/*
 * Sorts each vertex's neighbour list by its angle around the vertex normal and writes the sorted
 * lists into a fixed-width table padded with -1.
 */
#include "tools/brain/NeighbourTable.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <utility>

namespace neighbours {

bool buildTable(const float* vertices, uint32_t count, int stride, int normalOffset,
    std::vector<std::vector<uint32_t>>& lists, int width, std::vector<int32_t>& table)
{
    table.clear();
    if (lists.size() < count || width <= 0)
        return false;
    for (uint32_t v = 0; v < count; ++v)
        if (lists[v].size() > size_t(width))
            return false;
    auto position = [&](uint32_t v) {
        const float* p = vertices + size_t(v) * size_t(stride);
        return Eigen::Vector3d(p[0], p[1], p[2]);
    };
    // Every slot starts at -1, so a vertex with five neighbours keeps one -1 at the end of its
    // row, and a vertex with an empty list, skipped below, keeps a row of -1.
    table.assign(size_t(count) * size_t(width), -1);
    std::vector<std::pair<double, uint32_t>> keyed;
    for (uint32_t v = 0; v < count; ++v) {
        std::vector<uint32_t>& list = lists[v];
        if (list.empty())
            continue;
        const float* nf = vertices + size_t(v) * size_t(stride) + normalOffset;
        const Eigen::Vector3d n(nf[0], nf[1], nf[2]);
        const Eigen::Vector3d p = position(v);
        // For a unit normal n, t1 is e projected onto the plane normal to n, and t2 = n x e is a
        // quarter turn from it about n, so atan2 of a neighbour's offset along t2 and t1 gives its
        // angle, with the first neighbour at 0.
        const Eigen::Vector3d e = (position(list.front()) - p).normalized();
        const Eigen::Vector3d t1 = n.cross(e).cross(n);
        const Eigen::Vector3d t2 = n.cross(e);
        keyed.clear();
        for (uint32_t k : list) {
            const Eigen::Vector3d d = position(k) - p;
            keyed.emplace_back(std::atan2(d.dot(t2), d.dot(t1)), k);
        }
        // Angles run from -pi to pi, so the first neighbour is not always first in the row: angles
        // -2.1, 0 and 1.0 put the -2.1 neighbour first.
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (size_t i = 0; i < keyed.size(); ++i) {
            // The caller's list is rewritten in the sorted order too.
            list[i] = keyed[i].second;
            table[size_t(v) * size_t(width) + i] = int32_t(keyed[i].second);
        }
    }
    return true;
}

} // namespace neighbours
