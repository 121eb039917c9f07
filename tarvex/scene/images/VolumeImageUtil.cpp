/*
 * Small helpers over the 3-D volume image type: layout checks, dimension reads, copies that keep
 * geometry, a re-placed header over shared voxels and slice extraction. Helpers that touch the
 * buffer first require isLinear, so plain offset arithmetic over the largest region stays inside
 * the allocated container.
 */
#include "scene/images/VolumeImageUtil.h"

#include "log/Log.h"
#include "scene/images/LibraryMessage.h"

#include "itkExtractImageFilter.h"

#include <algorithm>
#include <cstring>

namespace volimg {

bool isLinear(const VolumeImageType* image)
{
    if (!image || !image->GetBufferPointer())
        return false;
    const auto largest = image->GetLargestPossibleRegion();
    const auto buffered = image->GetBufferedRegion();
    // The largest region must be the buffered one so offset 0 is its first voxel, and the
    // container must hold at least its voxel count, e.g. 64 for 4 x 4 x 4.
    return largest == buffered && image->GetPixelContainer()->Size() >= largest.GetNumberOfPixels();
}

void dimsOf(const VolumeImageType* image, unsigned* dims)
{
    for (int a = 0; a < 3; ++a)
        dims[a] = image ? unsigned(image->GetLargestPossibleRegion().GetSize()[a]) : 0u;
}

bool sameDims(const VolumeImageType* image, const unsigned* dims)
{
    unsigned d[3];
    dimsOf(image, d);
    return d[0] == dims[0] && d[1] == dims[1] && d[2] == dims[2];
}

size_t voxelCount(const unsigned* dims) { return size_t(dims[0]) * dims[1] * dims[2]; }

VolumeImagePointer deepCopy(const VolumeImageType* image)
{
    if (!isLinear(image))
        return nullptr;
    auto copy = VolumeImageType::New();
    copy->CopyInformation(image);
    copy->SetRegions(image->GetLargestPossibleRegion());
    copy->Allocate();
    // The byte count is voxels times sizeof(short), matching the short buffers the mask code reads
    // from this image type.
    std::memcpy(copy->GetBufferPointer(), image->GetBufferPointer(),
        image->GetLargestPossibleRegion().GetNumberOfPixels() * sizeof(short));
    return copy;
}

VolumeImagePointer zeroLike(const VolumeImageType* like)
{
    auto image = VolumeImageType::New();
    image->CopyInformation(like);
    image->SetRegions(like->GetLargestPossibleRegion());
    // Allocate(true) zero-fills the buffer, which gives an all-background label image.
    image->Allocate(true);
    return image;
}

void copyGeometry(VolumeImageType* target, const VolumeImageType* source)
{
    target->CopyInformation(source);
    target->SetRegions(source->GetLargestPossibleRegion());
}

VolumeImagePointer withOrigin(const VolumeImageType* image, const double* origin)
{
    auto header = VolumeImageType::New();
    header->CopyInformation(image);
    header->SetRegions(image->GetLargestPossibleRegion());
    header->SetBufferedRegion(image->GetBufferedRegion());
    // The container is shared, so writes through either header show in both; the const_cast lets
    // the new header hold it although the input is const.
    header->SetPixelContainer(const_cast<VolumeImageType::PixelContainer*>(image->GetPixelContainer()));
    header->SetOrigin(origin);
    return header;
}

SliceImagePointer extractSlice(const VolumeImageType* image, int orientation, int index)
{
    if (!isLinear(image) || orientation < 0 || orientation > 2 || index < 0)
        return nullptr;
    auto region = image->GetLargestPossibleRegion();
    if (itk::SizeValueType(index) >= region.GetSize()[orientation])
        return nullptr;
    // Size 0 along the chosen axis makes the extract filter drop that dimension; index is
    // relative, so index 2 on a region starting at 5 takes plane 7.
    region.SetIndex(orientation, region.GetIndex()[orientation] + index);
    region.SetSize(orientation, 0);

    using Extract = itk::ExtractImageFilter<VolumeImageType, SliceImageType>;
    auto filter = Extract::New();
    filter->SetInput(image);
    filter->SetExtractionRegion(region);
    filter->SetDirectionCollapseToIdentity();
    try {
        filter->Update();
    } catch (const itk::ExceptionObject& e) {
        LOG << QStringLiteral("Slice extraction failed: %1").arg(libraryMessage(e));
        return nullptr;
    }
    SliceImagePointer slice = filter->GetOutput();
    // Detaching the output lets the slice outlive the filter without a later pipeline update
    // overwriting it.
    slice->DisconnectPipeline();
    return slice;
}

} // namespace volimg
