#pragma once

#include "TarvexExport.h"
#include "scene/images/VolumeTypes.h"

class VolumeObject;

// Volumes made from another volume's voxels (the results of tools and processing functions)
// stand in the patient frame where their source stands. A VolumeObject holds its image with
// the identity direction at its scene placement and keeps the file's direction matrix and its
// patient origin beside it (getDirections, getPatientOrigin), so a result built from getImage()
// alone would be saved unrotated, and a region cut from it would be saved at origin + spacing k
// instead of where voxel k stands. Such results take their geometry through inPatientFrame and
// are handed to their volume by takeResult. They take the source's axis names after
// VolumeObject::setImage, which derives names from the image's direction: names copied
// before it would be turned a second time and show mirrored letters.
namespace derivedvolume {

// `image`'s voxels (shared, not copied) under a new header with `image`'s spacing and regions,
// `source`'s stored direction matrix and the origin `source` puts `image`'s origin x at in the
// patient frame, P + D (x - O) (O the source's origin, P its patient origin, D its direction
// matrix); `image` is on the scene's axes, as the source's own image. An image on the source's
// voxel grid is so placed as the source's file places it. A filter run on inPatientFrame(source)
// carries that placement into its output, and VolumeObject::setImage then takes the output's
// direction as the new volume's matrix. A singular stored matrix cannot be carried: the header
// keeps the identity direction and one line is logged. Null for a null image.
TARVEX_EXPORT VolumeImagePointer inPatientFrame(VolumeObject& source, const VolumeImagePointer& image);
// The source's own image in the patient frame.
TARVEX_EXPORT VolumeImagePointer inPatientFrame(VolumeObject& source);

// How the voxels of a tool's result come from its source's: result axis r runs along source
// axis axis[r] (a permutation of 0, 1, 2), backwards when reversed[r], and the result holds the
// source's voxels from `start` on (source indices; all 0 unless the result is a cut). Result
// voxel m holds source voxel n with n[axis[r]] = start[axis[r]] + m[r], or
// start[axis[r]] + size[r] - 1 - m[r] when reversed, size the result's dims.
struct TARVEX_EXPORT VoxelMap
{
    int axis[3] = {0, 1, 2};
    bool reversed[3] = {false, false, false};
    int start[3] = {0, 0, 0};

    // Every voxel where it was (smoothing, masks, subtraction, brain extraction).
    static VoxelMap same() { return {}; }
    // Axis `along` (0..2) backwards.
    static VoxelMap flip(int along);
    // Result axis r is source axis order[r] (order a permutation of 0, 1, 2).
    static VoxelMap permutation(const int* order);
    // The source's voxels from `first` on.
    static VoxelMap cut(const int* first);
    // The map of a result that keeps the patient position of every voxel on a grid of the
    // source's spacing with its axes along the source's, reversed or swapped (as a
    // reorientation makes): read from the two placements. False, with `out` untouched, when the
    // result's axes or voxels do not fall on the source's.
    static bool keepingPositions(const VolumeObject& source, const VolumeImagePointer& image, VoxelMap& out);
};

// Gives `result` `image`, a filter's output in the patient frame made from `source` (one run on
// inPatientFrame(source)) whose voxels come from the source's by `map`, through the
// one-argument VolumeObject::setImage (with `gradient`, the two-argument one and the image's
// direction as its matrix). The rule for every volume made from another's voxels: `result` is
// saved where `image` stands (its patient origin is `image`'s origin), and in the scene each of
// its voxels is drawn where the same tool run on the source's whole (see VolumeObject's
// Geometry) draws it, that whole result standing as far from its patient origin as the source's
// whole stands from its own. With D, s, k, O, P the source's direction matrix, spacing, start in
// its whole, origin and patient origin, and D', s', P' the image's direction, spacing and origin,
// the result lies at m0 in that whole result (m0[r] = k[a] + start[a], or for a reversed axis
// the whole's size along a less k[a] + start[a] + the result's size, a = axis[r]) and stands at
//   P' + (O - P) - (I - D) s k + (I - D') s' m0.
// For a source as read (k = 0, O = P) a result over every voxel stands at P'; a result that
// keeps the source's direction stands where its voxels stood in the source; a cut stands over
// them. A map that does not fit (an axis twice, a start or size beyond the source) places the
// result as its own whole, at P' + (O - P) - (I - D) s k. `image` itself is not changed.
// Nothing for a null image.
TARVEX_EXPORT void takeResult(
    VolumeObject& result, const VolumeObject& source, const VolumeImagePointer& image, const VoxelMap& map);
TARVEX_EXPORT void takeResult(VolumeObject& result, const VolumeObject& source, const VolumeImagePointer& image,
    const VoxelMap& map, const VolumeGradientPointer& gradient);

} // namespace derivedvolume
