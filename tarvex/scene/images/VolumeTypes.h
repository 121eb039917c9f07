#pragma once

// The image types that volumes and masks hold, forward-declared so that headers of the scene
// model stay free of ITK. Code that reads or writes voxels includes "itkImage.h" (and
// "itkIndex.h", "itkMatrix.h", "itkCovariantVector.h" as needed) itself.
//
// The aliases name exactly the ITK types (itk::SmartPointer<itk::Image<short, 3>> and so on),
// so callers may spell them either way.

namespace itk {
template <typename TObjectType> class SmartPointer;
template <typename TPixel, unsigned int VImageDimension> class Image;
template <typename T, unsigned int NVectorDimension> class CovariantVector;
template <unsigned int VDimension> struct Index;
template <typename T, unsigned int NRows, unsigned int NColumns> class Matrix;
} // namespace itk

// 16-bit signed voxels (volumes and label masks); x fastest, then y, then z.
using VolumeImageType = itk::Image<short, 3>;
using VolumeImagePointer = itk::SmartPointer<VolumeImageType>;
// One unit gradient vector per voxel.
using VolumeGradientType = itk::Image<itk::CovariantVector<float, 3>, 3>;
using VolumeGradientPointer = itk::SmartPointer<VolumeGradientType>;
// A slice of a volume or mask: the two remaining axes in increasing order.
using SliceImageType = itk::Image<short, 2>;
using SliceImagePointer = itk::SmartPointer<SliceImageType>;
// Voxel index (i, j, k).
using VoxelIndex = itk::Index<3>;
// Direction matrix: column a is image axis a in patient coordinates.
using DirectionMatrix = itk::Matrix<double, 3, 3>;
