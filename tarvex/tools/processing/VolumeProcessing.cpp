#include "tools/processing/VolumeProcessing.h"

#include "log/Log.h"
#include "scene/Scene.h"
#include "scene/annotations/BBX.h"
#include "scene/images/DerivedVolume.h"
#include "scene/images/LibraryMessage.h"
#include "scene/images/VolumeMask.h"
#include "scene/images/VolumeObject.h"

#include "itkCovariantVector.h"
#include "itkDiscreteGaussianImageFilter.h"
#include "itkImage.h"
#include "itkMultiThreaderBase.h"
#include "itkRegionOfInterestImageFilter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

std::string nameOf(SceneObject* o) { return o->getName(); }

// The settings a derived volume inherits so that it looks like its source. After setImage:
// taking an image re-derives the axis names from its direction, which would turn copied names
// a second time.
void copyDisplaySettings(VolumeObject* from, VolumeObject* to)
{
    to->copyAxisNames(from->getAxisNames());
    to->setWindowLevel(from->getWindowLevel());
    to->setISOValue(from->getISOValue());
}

// Hands a finished volume to the scene; a null scene leaves it with nobody, so it is freed.
VolumeObject* hand(std::unique_ptr<VolumeObject> volume, Scene* scene)
{
    if (!scene) {
        LOG << "Volume processing: no scene to add the result to; nothing added";
        return nullptr;
    }
    VolumeObject* raw = volume.release();
    scene->addVolume(raw);
    return raw;
}

size_t voxelCountOf(const VolumeImageType* image)
{
    return image ? size_t(image->GetLargestPossibleRegion().GetNumberOfPixels()) : 0;
}

struct ForegroundCounts
{
    uint64_t a = 0, b = 0, both = 0;
};

// Voxels above 0 in `pa`, in `pb` and in both, over `n` voxels. Whole masks are hundreds of
// megabytes, so the count runs in blocks shared among ITK's work units; within a block 32-bit
// counters and a branch-free body let the compiler vectorise the loop.
ForegroundCounts countForeground(const short* pa, const short* pb, size_t n)
{
    constexpr size_t block = size_t(1) << 18;
    const size_t blocks = (n + block - 1) / block;
    std::vector<ForegroundCounts> perBlock(blocks);
    auto countBlock = [&](itk::SizeValueType k) {
        const size_t begin = size_t(k) * block;
        const size_t end = std::min(n, begin + block);
        uint32_t na = 0, nb = 0, nab = 0;
        for (size_t i = begin; i < end; ++i) {
            const uint32_t x = pa[i] > 0;
            const uint32_t y = pb[i] > 0;
            na += x;
            nb += y;
            nab += x & y;
        }
        perBlock[size_t(k)] = {na, nb, nab};
    };
    itk::MultiThreaderBase::New()->ParallelizeArray(0, itk::SizeValueType(blocks), countBlock, nullptr);
    ForegroundCounts total;
    for (const ForegroundCounts& c : perBlock) {
        total.a += c.a;
        total.b += c.b;
        total.both += c.both;
    }
    return total;
}

} // namespace

VolumeObject* applyMask(VolumeObject* image, VolumeObject* mask, Scene* scene)
{
    if (!image || !mask)
        return nullptr;
    const VolumeImagePointer& src = image->getImage();
    const VolumeImagePointer& sel = mask->getImage();
    if (!src || !sel) {
        LOG << "Apply mask: a volume without image; nothing added";
        return nullptr;
    }
    // Reading the mask over the image's voxel count would run past a smaller mask.
    const auto a = src->GetLargestPossibleRegion().GetSize();
    const auto b = sel->GetLargestPossibleRegion().GetSize();
    if (a != b) {
        LOG << QString("Apply mask: mask %1 is %2 x %3 x %4 voxels, image %5 is %6 x %7 x %8; nothing added")
                   .arg(QString::fromStdString(nameOf(mask)))
                   .arg(b[0])
                   .arg(b[1])
                   .arg(b[2])
                   .arg(QString::fromStdString(nameOf(image)))
                   .arg(a[0])
                   .arg(a[1])
                   .arg(a[2]);
        return nullptr;
    }
    VolumeImagePointer out;
    try {
        out = VolumeImageType::New();
        out->CopyInformation(src);
        out->SetRegions(src->GetLargestPossibleRegion());
        out->Allocate();
    } catch (const std::exception& e) {
        LOG << QStringLiteral("Apply mask: %1").arg(libraryMessage(e));
        return nullptr;
    }
    const short* in = src->GetBufferPointer();
    const short* m = sel->GetBufferPointer();
    short* o = out->GetBufferPointer();
    const size_t n = voxelCountOf(src);
    for (size_t i = 0; i < n; ++i)
        o[i] = m[i] != 0 ? in[i] : short(-1000);

    auto result = std::make_unique<VolumeObject>();
    derivedvolume::takeResult(
        *result, *image, derivedvolume::inPatientFrame(*image, out), derivedvolume::VoxelMap::same());
    result->setName((nameOf(image) + "_mask").c_str());
    copyDisplaySettings(image, result.get());
    return hand(std::move(result), scene);
}

VolumeObject* cropVolume(VolumeObject* volume, BBX* box, Scene* scene)
{
    if (!volume || !box)
        return nullptr;
    const VolumeImagePointer& image = volume->getImage();
    if (!image) {
        LOG << "Crop: the volume has no image; nothing added";
        return nullptr;
    }
    const double* c = box->getPos();
    const double* l = box->getSize();
    const double* o = volume->getOrigin();
    const double* s = volume->getSpacing();
    const unsigned* d = volume->getDims();

    VolumeImageType::RegionType region;
    for (int k = 0; k < 3; ++k) {
        const double lo = std::round((c[k] - l[k] / 2 - o[k]) / s[k]);
        const double hi = std::round((c[k] + l[k] / 2 - o[k]) / s[k]);
        // Compared as doubles: a box far outside must neither wrap nor overflow an integer.
        const double start = std::max(lo, 0.0);
        const double end = std::min(hi, double(d[k]) - 1.0);
        if (!(end >= start)) {
            LOG << QString("Crop: the box misses volume %1 along axis %2; nothing added")
                       .arg(QString::fromStdString(nameOf(volume)))
                       .arg(k);
            return nullptr;
        }
        region.SetIndex(k, itk::IndexValueType(start));
        region.SetSize(k, itk::SizeValueType(end - start + 1));
    }

    VolumeImagePointer cropped;
    VolumeGradientPointer croppedGrad;
    try {
        // Cut from the source as the scene holds it: the crop's first voxel is then drawn where
        // the source's voxel at the region's start is drawn, o + s k.
        auto roi = itk::RegionOfInterestImageFilter<VolumeImageType, VolumeImageType>::New();
        roi->SetInput(image);
        roi->SetRegionOfInterest(region);
        roi->Update();
        cropped = roi->GetOutput();
        cropped->DisconnectPipeline();
        if (const VolumeGradientPointer& grad = volume->getGrad()) {
            auto groi = itk::RegionOfInterestImageFilter<VolumeGradientType, VolumeGradientType>::New();
            groi->SetInput(grad);
            groi->SetRegionOfInterest(region);
            groi->Update();
            croppedGrad = groi->GetOutput();
            croppedGrad->DisconnectPipeline();
            grad->SetRequestedRegionToLargestPossibleRegion();
        }
    } catch (const std::exception& e) {
        LOG << QStringLiteral("Crop: %1").arg(libraryMessage(e));
        image->SetRequestedRegionToLargestPossibleRegion();
        return nullptr;
    }
    // Later users of the source (slice extraction, writers) must see the whole image again.
    image->SetRequestedRegionToLargestPossibleRegion();

    // In the patient frame the same voxel stands where the source places it, P + D s k: the
    // crop is saved there, while the views draw it over its box.
    const int first[3] = {int(region.GetIndex(0)), int(region.GetIndex(1)), int(region.GetIndex(2))};
    auto result = std::make_unique<VolumeObject>();
    derivedvolume::takeResult(*result, *volume, derivedvolume::inPatientFrame(*volume, cropped),
        derivedvolume::VoxelMap::cut(first), croppedGrad);
    if (!result->getImage())
        return nullptr; // refused and logged by the volume
    // The source's matrix as it is, also a singular one, which the patient-frame header cannot
    // carry.
    result->setDirections(volume->getDirections());
    result->setName((nameOf(volume) + "_crop").c_str());
    copyDisplaySettings(volume, result.get());
    return hand(std::move(result), scene);
}

VolumeObject* reorient(VolumeObject* volume, Scene* scene)
{
    if (!volume)
        return nullptr;
    VolumeImagePointer image = volume->getReorientedImage();
    if (!image) {
        LOG << QString("Reorient: volume %1 could not be reoriented; nothing added")
                   .arg(QString::fromStdString(nameOf(volume)));
        return nullptr;
    }
    auto result = std::make_unique<VolumeObject>();
    // The library only swaps and reverses axes, so every voxel keeps its patient position.
    derivedvolume::VoxelMap map;
    if (!derivedvolume::VoxelMap::keepingPositions(*volume, image, map)) {
        LOG << QString("Reorient: volume %1 came out off its voxels; nothing added")
                   .arg(QString::fromStdString(nameOf(volume)));
        return nullptr;
    }
    derivedvolume::takeResult(*result, *volume, image, map);
    return hand(std::move(result), scene);
}

VolumeObject* smoothingVolume(VolumeObject* volume, Scene* scene)
{
    if (!volume)
        return nullptr;
    const VolumeImagePointer& image = volume->getImage();
    if (!image) {
        LOG << "Smoothing: the volume has no image; nothing added";
        return nullptr;
    }
    VolumeImagePointer out;
    try {
        auto filter = itk::DiscreteGaussianImageFilter<VolumeImageType, VolumeImageType>::New();
        filter->SetVariance(0.1);
        filter->SetInput(derivedvolume::inPatientFrame(*volume));
        filter->Update();
        out = filter->GetOutput();
        out->DisconnectPipeline();
    } catch (const std::exception& e) {
        LOG << QStringLiteral("Smoothing: %1").arg(libraryMessage(e));
        return nullptr;
    }
    auto result = std::make_unique<VolumeObject>();
    derivedvolume::takeResult(*result, *volume, out, derivedvolume::VoxelMap::same());
    result->setName((nameOf(volume) + "_smooth").c_str());
    copyDisplaySettings(volume, result.get());
    return hand(std::move(result), scene);
}

double dice(VolumeMask* a, VolumeMask* b)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (!a || !b || !a->getMaskImage() || !b->getMaskImage()) {
        LOG << "Dice: a mask is missing or has no image; no value";
        return nan;
    }
    // Equal voxel counts are not enough: a 4x3x2 and a 3x4x2 mask (a permuted volume's)
    // would be compared voxel by voxel across different places.
    const size_t n = voxelCountOf(a->getMaskImage());
    if (a->getMaskImage()->GetLargestPossibleRegion().GetSize() !=
        b->getMaskImage()->GetLargestPossibleRegion().GetSize()) {
        LOG << QString("Dice: masks %1 and %2 differ in size; no value")
                   .arg(QString::fromStdString(nameOf(a)))
                   .arg(QString::fromStdString(nameOf(b)));
        return nan;
    }
    const ForegroundCounts c =
        countForeground(a->getMaskImage()->GetBufferPointer(), b->getMaskImage()->GetBufferPointer(), n);
    if (c.a + c.b == 0)
        return 1.0;
    return 2.0 * double(c.both) / double(c.a + c.b);
}
