#pragma once

#include "TarvexExport.h"

#include <Eigen/Core>

#include <array>
#include <vector>

// Plain geometry of section planes: frames, segment crossings, the rectangle in which a plane
// meets a box with its 3-D texture coordinates, and rotations about an axis. World
// millimetres throughout; no Qt, no scene.
namespace planegeom {

// Appends to `out` (three doubles a point) where segment a-b meets the plane through
// `position` with normal `normal`, and returns how many points were appended: a when its
// signed distance is exactly 0, b when its distance is exactly 0, else the interior
// crossing when a and b lie on opposite sides. An end point on the plane is reported once
// for every edge it belongs to; so is a whole segment lying in the plane (both ends).
TARVEX_EXPORT int crossSegment(const Eigen::Vector3d& position, const Eigen::Vector3d& normal, const Eigen::Vector3d& a,
    const Eigen::Vector3d& b, std::vector<double>& out);

// right = up x normal, then up = normal x right, then each of the three scaled to unit
// length when its length is above 0. The result is right-handed in the order
// (right, up, normal) whenever up and normal are not parallel.
TARVEX_EXPORT void orthonormalizeFrame(Eigen::Vector3d& normal, Eigen::Vector3d& up, Eigen::Vector3d& right);

// Scales to unit length when the length is above 0; a zero vector stays zero.
TARVEX_EXPORT Eigen::Vector3d unitOrZero(const Eigen::Vector3d& v);

// The angle (radians) between two unit vectors. The dot product is clamped to [-1, 1]
// first, so rounding just past +-1 gives 0 or pi instead of NaN.
TARVEX_EXPORT double angleBetweenUnit(const Eigen::Vector3d& a, const Eigen::Vector3d& b);

// v turned by `angle` radians about `axis` (right-hand rule; the axis is scaled to unit
// length first, a zero axis leaves v as it is).
TARVEX_EXPORT Eigen::Vector3d rotateAbout(const Eigen::Vector3d& axis, double angle, const Eigen::Vector3d& v);

// p projected orthogonally on the plane through `position` with unit normal `normal`.
TARVEX_EXPORT Eigen::Vector3d projectOnPlane(
    const Eigen::Vector3d& position, const Eigen::Vector3d& normal, const Eigen::Vector3d& p);

// The box edges as corner pairs, in the order planes are intersected with them. Corner c
// has bit 0 for the upper x end, bit 1 for upper y, bit 2 for upper z.
TARVEX_EXPORT const std::array<std::array<int, 2>, 12>& sectionEdgeOrder();

// The voxel grid that texture coordinates are normalised over: voxel (i, j, k) centred at
// origin + (i, j, k) * spacing, dims voxels per axis. Texture coordinate 0 is the outer face
// of the first voxel, 1 the outer face of the last.
struct VoxelGrid
{
    Eigen::Vector3d origin = Eigen::Vector3d::Zero();
    Eigen::Vector3d spacing = Eigen::Vector3d::Ones();
    Eigen::Vector3d dims = Eigen::Vector3d::Zero();
};

// The corners of a section rectangle (world mm) and their texture coordinates: V[0]..V[3]
// are V1..V4, counter-clockwise in (right, up): (min, min), (max, min), (max, max), (min, max).
struct SectionRectangle
{
    std::array<Eigen::Vector3d, 4> V;
    std::array<Eigen::Vector3d, 4> T;
};

// The bounding rectangle, in the plane's own axes, of the points where the plane meets the
// twelve edges of the box `corners` (8 corners, 24 doubles), with texture coordinates over
// `grid`. The frame must already be orthonormal. Returns false, leaving `out` untouched,
// when the plane meets no edge.
TARVEX_EXPORT bool sectionRectangle(const Eigen::Vector3d& position, const Eigen::Vector3d& normal,
    const Eigen::Vector3d& up, const Eigen::Vector3d& right, const double* corners, const VoxelGrid& grid,
    SectionRectangle& out);

// Texture coordinate of world point p over `grid`; an axis with no voxels gives 0.
TARVEX_EXPORT Eigen::Vector3d textureCoordinate(const Eigen::Vector3d& p, const VoxelGrid& grid);

} // namespace planegeom
