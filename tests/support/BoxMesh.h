#pragma once

// A closed axis-aligned box as a triangle mesh (two triangles a face, faces outward), the
// views' tests' solid of choice: its cuts, picks and silhouettes have closed forms.
#include "scene/pointsets/MeshObject.h"

#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace tarvex::test {

// Corner c has x from bit 0, y from bit 1, z from bit 2 (set: the high side).
inline MeshObject* makeBox(const Eigen::Vector3d& lo, const Eigen::Vector3d& hi)
{
    std::vector<float> p;
    for (int c = 0; c < 8; ++c)
        p.insert(p.end(),
            {float((c & 1) ? hi.x() : lo.x()), float((c & 2) ? hi.y() : lo.y()), float((c & 4) ? hi.z() : lo.z())});
    const std::vector<uint32_t> idx = {
        0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4, 2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
    auto* m = new MeshObject;
    m->setTriangleMesh(p, idx, {}, {});
    return m;
}

// A cube of side 2 * half centred on the model origin.
inline MeshObject* makeCube(double half)
{
    return makeBox(Eigen::Vector3d::Constant(-half), Eigen::Vector3d::Constant(half));
}

} // namespace tarvex::test
