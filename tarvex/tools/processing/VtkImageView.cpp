/*
 * Wraps an ITK volume's voxel buffer in a vtkImageData without copying it, so that VTK filters can
 * read the voxels in place: the scalar array points straight at the ITK buffer, and the image
 * takes the buffer's dimensions, the physical point of its first voxel as origin, and its spacing.
 */
#include "tools/processing/VtkImageView.h"

#include "itkImage.h"

#include <vtkImageData.h>
#include <vtkPointData.h>
#include <vtkShortArray.h>

namespace processing {

vtkSmartPointer<vtkImageData> viewOf(const VolumeImageType* image)
{
    if (!image || !image->GetBufferPointer())
        return nullptr;
    const auto region = image->GetBufferedRegion();
    // The dimensions below come from the buffered region, so a buffer smaller than the whole image
    // would not match them; refusing that case keeps the scalar count equal to
    // dimensions[0]·[1]·[2].
    if (region != image->GetLargestPossibleRegion())
        return nullptr;
    const auto size = region.GetSize();
    VolumeImageType::PointType first;
    // The origin is the physical point of the region's first index, not the image origin: a start
    // index of (2,0,0) with origin 0 and spacing 0.5 gives x = 1.0.
    image->TransformIndexToPhysicalPoint(region.GetIndex(), first);
    const auto spacing = image->GetSpacing();

    auto scalars = vtkSmartPointer<vtkShortArray>::New();
    // save = 1: VTK never frees or reallocates the ITK buffer; the filters only read it.
    scalars->SetArray(const_cast<short*>(image->GetBufferPointer()), vtkIdType(region.GetNumberOfPixels()), 1);
    scalars->SetName("voxels");
    auto view = vtkSmartPointer<vtkImageData>::New();
    view->SetDimensions(int(size[0]), int(size[1]), int(size[2]));
    view->SetOrigin(first[0], first[1], first[2]);
    view->SetSpacing(spacing[0], spacing[1], spacing[2]);
    view->GetPointData()->SetScalars(scalars);
    return view;
}

} // namespace processing
