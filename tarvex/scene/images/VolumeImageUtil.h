#pragma once

// Image helpers shared by VolumeObject and VolumeMask; internal to the scene model (the
// header pulls in ITK).

#include "scene/images/VolumeTypes.h"

#include "itkImage.h"

namespace volimg {

// True when the image holds its whole largest region in one allocated buffer, the layout the
// linear-offset code relies on.
bool isLinear(const VolumeImageType* image);
// Width, height, depth of the largest region (0s for null).
void dimsOf(const VolumeImageType* image, unsigned* dims);
bool sameDims(const VolumeImageType* image, const unsigned* dims);
size_t voxelCount(const unsigned* dims);
// A new image with the same meta-information and regions and a copy of every voxel; null
// for an image that is not linear.
VolumeImagePointer deepCopy(const VolumeImageType* image);
// A new zero image with the meta-information and regions of `like`.
VolumeImagePointer zeroLike(const VolumeImageType* like);
// Gives `target` the spacing, origin, direction and regions of `source` (same size
// required; the buffer is kept).
void copyGeometry(VolumeImageType* target, const VolumeImageType* source);
// A second header over `image`'s voxels (shared, not copied) with its information and regions
// but `origin`: the image placed elsewhere, the image itself unchanged.
VolumeImagePointer withOrigin(const VolumeImageType* image, const double* origin);
// The slice perpendicular to `orientation` at `index` (relative to the region start), the
// two remaining axes in increasing order, identity direction. Null when out of range or
// when the library fails (logged).
SliceImagePointer extractSlice(const VolumeImageType* image, int orientation, int index);

} // namespace volimg
