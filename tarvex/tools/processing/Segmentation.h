#pragma once

#include "TarvexExport.h"
#include "scene/images/VolumeTypes.h"

#include <QString>

#include <memory>

class VolumeMask;

// The label-image operations behind the segmentation tools: plain functions of an image or
// mask and their parameters, no widgets, no GL, no scene. Images are 16-bit signed and keep
// the input's geometry (size, spacing, origin, direction). A run the image library refuses
// (ITK throws) returns null and writes the library's message to `error` when it is given;
// nothing is logged here, the caller decides. Null input returns null with an error too.
namespace segmentation {

// `inside` where lower <= value <= upper (both ends included), 0 elsewhere. lower > upper is
// refused by the library.
TARVEX_EXPORT VolumeImagePointer threshold(
    const VolumeImagePointer& image, short lower, short upper, short inside, QString* error = nullptr);

// The face-connected (6-neighbour) piece of voxels equal to `label` that holds voxel `seed`
// (i, j, k), written as `replace`; 0 elsewhere. A seed outside the image, or on another
// value, gives an all-zero image.
TARVEX_EXPORT VolumeImagePointer connectedRegion(
    const VolumeImagePointer& labels, const int* seed, short label, short replace, QString* error = nullptr);

// The 2-D counterpart on one slice: the 4-connected piece of `label` holding pixel
// (x, y), written as `label`; every other pixel becomes 0.
TARVEX_EXPORT SliceImagePointer connectedRegion2D(
    const SliceImagePointer& slice, int x, int y, short label, QString* error = nullptr);

// The binary operations of the morphology tool on one label. Radii are in voxels; the kernel
// is the library's ball of that radius (voxels whose offset satisfies
// x² + y² + z² <= (r + 1/2)²).
enum class MorphologyOp
{
    Dilate = 0,
    Erode = 1,
    Closing = 2,
    Opening = 3,
    FillHoles = 4
};

// The filter output O on the whole label image with foreground `label` and background 0:
// dilation and erosion with the ball (erosion counts voxels outside the image as foreground),
// closing = dilation then erosion, opening = erosion then dilation, fill holes = the
// background pieces not face-connected to the border become `label` (no kernel). Voxels of
// other labels count as background of the operation.
TARVEX_EXPORT VolumeImagePointer morphologyImage(
    const VolumeImagePointer& labels, MorphologyOp op, short label, int radius, QString* error = nullptr);

// The morphology tool's whole run on `source`: a new, unbound mask without parent (owned by
// the caller) holding a copy of the source without `label`, into whose 0 voxels the filter
// output is merged (as VolumeMask::unionMaskImage does), its current label set to `label`.
// So the operation never overwrites another label. The source is unchanged. Null (and
// `error`) on a refusal, or for a source without image; no mask is left behind then.
TARVEX_EXPORT std::unique_ptr<VolumeMask> morphologyMask(
    const VolumeMask& source, MorphologyOp op, short label, int radius, QString* error = nullptr);

// The mask tool's combination of two label images of one size: a new, unbound mask (owned
// by the caller, current label 0) holding a copy of `a` with `b` merged in by `op`:
// 0 union (0 voxels take b's value), 1 intersection (voxels where b is 0 become 0),
// 2 subtraction (voxels where b is not 0 become 0). Null for another op, a missing image
// or images of different sizes (with `error`).
TARVEX_EXPORT std::unique_ptr<VolumeMask> combineMasks(
    const VolumeMask& a, const VolumeMask& b, int op, QString* error = nullptr);

} // namespace segmentation
