#pragma once

// Internal to the processing functions: a VTK view of an ITK volume's voxels.

#include "scene/images/VolumeTypes.h"

#include <vtkSmartPointer.h>

class vtkImageData;

namespace processing {

// A vtkImageData over the voxels of `image` without copying them: same dimensions, origin of
// the first buffered voxel and spacing (the direction is taken as the identity, as volumes
// hold it). The voxels stay owned by the ITK image, which must outlive the returned view and
// every filter that reads it. Null for a null image or one whose buffer is not its whole
// largest region.
vtkSmartPointer<vtkImageData> viewOf(const VolumeImageType* image);

} // namespace processing
