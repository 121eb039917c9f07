#pragma once

#include "TarvexExport.h"
#include "scene/images/VolumeTypes.h"

class VolumeObject;

// Volumes made from another volume's voxels (the results of tools and processing functions)
// stand in the patient frame where their source stands. A VolumeObject holds its image with
// the identity direction and keeps the file's direction matrix beside it (getDirections), so
// a result built from getImage() alone would be saved unrotated, and a region cut from it
// would start at origin + spacing k instead of where voxel k stands. Such results take their
// geometry through inPatientFrame. They take the source's axis names after
// VolumeObject::setImage, which derives names from the image's direction: names copied
// before it would be turned a second time and show mirrored letters.
namespace derivedvolume {

// `image`'s voxels (shared, not copied) under a new header with `image`'s spacing, origin and
// regions and `source`'s stored direction matrix: an image on the source's voxel grid, placed
// as the source's file places it. A filter run on inPatientFrame(source) carries that
// placement into its output, and VolumeObject::setImage then takes the output's direction as
// the new volume's matrix. A singular stored matrix cannot be carried: the header keeps the
// identity direction and one line is logged. Null for a null image.
TARVEX_EXPORT VolumeImagePointer inPatientFrame(VolumeObject& source, const VolumeImagePointer& image);
// The source's own image in the patient frame.
TARVEX_EXPORT VolumeImagePointer inPatientFrame(VolumeObject& source);

} // namespace derivedvolume
