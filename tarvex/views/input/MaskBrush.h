#pragma once

#include "TarvexExport.h"

#include <Eigen/Core>

#include <functional>
#include <vector>

// The footprint of the mask brush of the slice views: which voxels one dab paints. Plain
// functions, no Qt, no GL: the slice view reads the frame buffer and the scene and hands the
// numbers in. World millimetres; voxel (i, j, k) has its centre at origin + (i, j, k) * spacing
// and a world point belongs to the voxel nearest to it (rounding half away from zero).
namespace maskbrush {

struct Grid
{
    Eigen::Vector3d origin = Eigen::Vector3d::Zero();
    Eigen::Vector3d spacing = Eigen::Vector3d::Ones();
    Eigen::Vector3i dims = Eigen::Vector3i::Zero();
};

using VoxelList = std::vector<Eigen::Vector3i>;

// The voxel holding world point `p`; false outside the grid (or for a non-finite point).
TARVEX_EXPORT bool voxelOf(const Grid& grid, const Eigen::Vector3d& p, Eigen::Vector3i& ijk);

// Brush on a slice perpendicular to volume axis `orientation` (0, 1, 2). `centre` is the
// picked point already projected onto the slice plane; its voxel c fixes the slice c[o].
// Candidates are the voxels of that slice within round(sizeMm / spacing) / 2 + 1 voxels of c
// on the two other axes (clipped to the grid); shape 1 (circle) keeps those whose centre lies
// within sizeMm / 2 of `centre`, shape 0 (square) those whose every coordinate differs by at
// most sizeMm / 2. Another shape, an orientation outside 0..2, a centre outside the grid or
// a size that is not a positive finite number give an empty list. Neighbouring slices are
// never touched, even when their voxels lie within the footprint.
TARVEX_EXPORT VoxelList alignedFootprint(
    const Grid& grid, int orientation, const Eigen::Vector3d& centre, double sizeMm, int shape);

// Brush edge in widget pixels for a footprint of `sizeMm` when the view's focus plane is
// `focusPlaneWidthMm` wide across `widgetWidth` pixels: round(widgetWidth / width * sizeMm);
// 0 for a non-positive or non-finite width.
TARVEX_EXPORT int brushPixels(double sizeMm, int widgetWidth, double focusPlaneWidthMm);

// Widget pixels (top-left origin) under an oblique brush of `edge` pixels centred on (x, y):
// columns max(0, x - edge/2) to min(x + edge - edge/2, W) - 1, rows likewise with H (integer
// halves). Empty (width or height <= 0) when the brush misses the widget or edge <= 0.
struct PixelWindow
{
    int x0 = 0;
    int y0 = 0;
    int width = 0;
    int height = 0;
    bool empty() const { return width <= 0 || height <= 0; }
    // The first row of the window counted from the bottom of a frame `frameHeight` rows high,
    // as a frame buffer read wants it.
    int bottomRow(int frameHeight) const { return frameHeight - y0 - height; }
};
TARVEX_EXPORT PixelWindow obliqueWindow(int x, int y, int edge, int widgetWidth, int widgetHeight);

// Maps a position-attachment value (x, y, z as written by the drawing programs) with the
// id found beside it to a world point, in place: picking's own step (a point set writes its
// model position).
using ToWorld = std::function<void(unsigned id, double* xyz)>;

// Voxels under the brush pixels of an oblique slice. `pixels` holds `count` entries of four
// floats (x, y, z, id) as read from the position attachment; each pixel with an id above 0
// is carried to the world by `toWorld`, projected orthogonally onto the plane through
// `planePos` with unit normal `planeNormal`, and its voxel joins the list when it lies in
// the grid. Every voxel appears once, in ascending (k, j, i) order.
TARVEX_EXPORT VoxelList obliqueFootprint(const float* pixels, int count, const ToWorld& toWorld,
    const Eigen::Vector3d& planePos, const Eigen::Vector3d& planeNormal, const Grid& grid);

// Outline edge in pixels: the brush size cut to whole millimetres, scaled to the widget:
// round(trunc(sizeMm) * widgetWidth / focusPlaneWidthMm); 0 for a bad width.
TARVEX_EXPORT int outlinePixels(double sizeMm, int widgetWidth, double focusPlaneWidthMm);

} // namespace maskbrush
