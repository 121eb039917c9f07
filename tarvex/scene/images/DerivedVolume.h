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

// Gives `result` `image`, a filter's output in the patient frame made from `source` (one run on
// inPatientFrame(source)), through the one-argument VolumeObject::setImage: `result` is saved
// where `image` stands, and stands in the scene as far from there as `source` stands from its
// own patient origin (origin - patient origin), so that a result on the source's grid is drawn
// over the source. For a volume as read that distance is 0: the result stands at `image`'s
// origin. `image` itself is not changed. Nothing for a null image.
TARVEX_EXPORT void takeResult(VolumeObject& result, const VolumeObject& source, const VolumeImagePointer& image);

} // namespace derivedvolume
