#pragma once

// Internal to the surface functions: the steps that make flying-edges output equal to what
// marching cubes gives (no Qt here: VTK's SMP header, used for the threads, clashes with Qt's
// keyword macros).

#include "scene/images/VolumeTypes.h"

#include <cstdint>
#include <vector>

class vtkPolyData;

namespace processing {

// Where the voxel grid of an image lies (the direction taken as the identity).
struct Grid
{
    double origin[3];
    double spacing[3];
    double inverse[3]; // 1 / spacing
    int64_t dims[3];

    explicit Grid(const VolumeImageType* image);
    // The scan position (x fastest) of the cell of voxels holding the triangle: the cell of
    // its centroid, which lies inside the cell whose edges carry its corners.
    int64_t cellOf(const float* a, const float* b, const float* c) const
    {
        int64_t idx[3];
        for (int k = 0; k < 3; ++k) {
            const double centroid = (double(a[k]) + b[k] + c[k]) * (1.0 / 3.0);
            int64_t i = int64_t((centroid - origin[k]) * inverse[k] + 1.0) - 1; // floor for > -1
            idx[k] = i < 0 ? 0 : (i >= dims[k] ? dims[k] - 1 : i);
        }
        return (idx[2] * dims[1] + idx[1]) * dims[0] + idx[0];
    }
};

// Flying edges makes one point per crossed voxel edge, marching cubes one per position: where
// a voxel equals the iso value exactly, several flying-edges points coincide on it. Merges
// them per voxel (the first kept, the others removed from the point and normal arrays),
// renumbers the triangles and drops those that name a point twice, in place. Points must be
// float; otherwise nothing changes.
void mergePointsOnVoxels(vtkPolyData* pd, const Grid& grid);

// Splits the output of one multi-value discrete extraction (point scalars = the label of each
// point) into one new poly data per entry of `labels` (caller releases each), with triangles
// in the scan order of their cells of voxels and points numbered by first use, the order in
// which marching cubes emits them.
std::vector<vtkPolyData*> splitByLabel(vtkPolyData* all, const std::vector<short>& labels, const Grid& grid);

} // namespace processing
