#pragma once

#include "TarvexExport.h"

#include <Eigen/Core>

#include <vector>

// The CPU half of labelling a closed mesh into a volume: the cut of the mesh with the plane
// of one slice arrives as segments (consecutive point pairs, world millimetres), and the
// voxels of that slice enclosed by them receive a label.
namespace slicefill {

struct Grid
{
    int dims[3] = {0, 0, 0};
    double spacing[3] = {1, 1, 1};
    double origin[3] = {0, 0, 0};
};

// Segments equal up to direction count once (an edge lying in the plane arrives from both
// of its triangles). For every voxel row j of slice k between the segments' lowest and
// highest y (rounded to rows, clipped to the grid): the crossings of the segments with the
// line y = row y + 0.001 spacing y, each segment counted when its ends lie on different
// sides (half-open: an end exactly on the line belongs to the upper side, so a cut point
// shared by two segments counts once). Crossings sorted by x are filled pairwise: the columns
// from round(x1) to round(x2) on the grid, halves away from zero, clipped; an odd last
// crossing is ignored.
// `labels` holds the whole volume, x fastest. An odd last point of `points` is ignored.
TARVEX_EXPORT void fillSlice(
    const std::vector<Eigen::Vector3d>& points, const Grid& grid, int k, short label, short* labels);

} // namespace slicefill
