#pragma once

#include "TarvexExport.h"
#include "views/menu/SliceRowFill.h"

#include <Eigen/Core>

#include <functional>

// Labelling a closed mesh into a volume, slice by slice: the mesh is cut with the plane of
// each slice on the GPU (a geometry shader emits the points where triangle edges cross the
// plane, captured as line segments by transform feedback) and the rows are filled on the CPU
// (fillSlice). Shared by the views' "label region" action and the brain stripper.
namespace slicefill {

// Bytes of the feedback buffer that receives one slice's cut.
constexpr long kCutFeedbackBytes = 4L * 1024 * 1024;

struct CutMesh
{
    // A program with the mesh-cut stages (the views' program 6 or a copy of its sources):
    // uniform 0 matrix (dmat4), 1 a point of the plane, 2 the plane normal (dvec3, model
    // coordinates), atomic counter binding 0, one feedback varying of three floats.
    unsigned program = 0;
    unsigned vertexBuffer = 0;
    unsigned indexBuffer = 0; // unsigned ints, three a triangle
    unsigned indexCount = 0;
    int strideBytes = 0;
    int positionOffsetBytes = 0;
    Eigen::Matrix4d toWorld = Eigen::Matrix4d::Identity(); // mesh model -> world
    // The triangles to draw for slice k, as (first index, index count); empty: all. Drawing
    // fewer than all must not leave out a triangle that reaches the slice's plane.
    std::function<void(int k, double planeModelZ, unsigned& first, unsigned& count)> range;
};

// Writes `label` into the voxels of every slice of `labels` (the whole volume of `grid`, x
// fastest) that lie inside the mesh. Needs a current GL context whose entry points GLEW has
// loaded. The segments of a slice are counted as primitives written (two points each),
// clamped to the feedback buffer, so single points of strips that make no segment and stale
// points never enter the fill. GL state is put back as it was (program, array buffer, vertex
// array); rasterizer discard is off afterwards.
TARVEX_EXPORT void cutAndFill(const CutMesh& mesh, const Grid& grid, short label, short* labels);

} // namespace slicefill
