#include "scene/images/VolumeObject.h"

#include "log/Log.h"
#include "scene/annotations/BBX.h"
#include "scene/annotations/Contour.h"
#include "scene/images/LibraryMessage.h"
#include "scene/images/VolumeImageUtil.h"
#include "scene/images/VolumeMask.h"
#include "scene/math/UnitGradient.h"
#include "scene/math/VolumeGeometry.h"
#include "scene/model/FileDialogs.h"

#include "itkCovariantVector.h"
#include "itkImportImageContainer.h"
#include "itkMatrix.h"
#include "itkMetaDataObject.h"
#include "itkOrientImageFilter.h"

#include <vtkCallbackCommand.h>
#include <vtkColorTransferFunction.h>
#include <vtkPiecewiseFunction.h>

#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <string>

std::atomic<bool> VolumeObject::isCalGradInCPU {false};

namespace {

// The least and greatest of `count` (at least one) voxels, at the speed of memory in every
// build: the compilers vectorise the plain loop at -O3 only (GCC at -O2 does not), and the
// scan of a CT, 100 million voxels, is then a large part of its load.
void voxelRange(const short* voxels, size_t count, short& lo, short& hi)
{
    lo = hi = voxels[0];
    size_t i = 0;
#if defined(__SSE2__)
    constexpr size_t kStep = 32; // four vectors of eight, so that the loads overlap
    if (count >= kStep) {
        auto load = [&](size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(voxels + at)); };
        __m128i low[4], high[4];
        for (int k = 0; k < 4; ++k)
            low[k] = high[k] = load(8 * size_t(k));
        for (; i + kStep <= count; i += kStep) {
            for (int k = 0; k < 4; ++k) {
                const __m128i v = load(i + 8 * size_t(k));
                low[k] = _mm_min_epi16(low[k], v);
                high[k] = _mm_max_epi16(high[k], v);
            }
        }
        const __m128i l = _mm_min_epi16(_mm_min_epi16(low[0], low[1]), _mm_min_epi16(low[2], low[3]));
        const __m128i h = _mm_max_epi16(_mm_max_epi16(high[0], high[1]), _mm_max_epi16(high[2], high[3]));
        alignas(16) short lanes[2][8];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes[0]), l);
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes[1]), h);
        for (int k = 0; k < 8; ++k) {
            lo = std::min(lo, lanes[0][k]);
            hi = std::max(hi, lanes[1][k]);
        }
    }
#endif
    for (; i < count; ++i) {
        const short v = voxels[i];
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
    }
}

} // namespace

struct VolumeObject::ItkState
{
    VolumeImagePointer image;
    VolumeGradientPointer gradient;
    DirectionMatrix directions;
};

// Forwards every edit of either transfer function to the volume as renderingSettingChanged.
struct TransferFunctionObserver
{
    static void onModified(vtkObject* caller, unsigned long, void* clientData, void*)
    {
        if (!vtkColorTransferFunction::SafeDownCast(caller) && !vtkPiecewiseFunction::SafeDownCast(caller))
            return;
        static_cast<VolumeObject*>(clientData)->emitRenderingSettingChanged();
    }
};

namespace {

// The transfer functions of a new volume, by Hounsfield unit: black air, brown soft tissue
// turning white through bone, lilac at the top of the range.
struct ColorPoint
{
    double hu, r, g, b;
};
struct OpacityPoint
{
    double hu, opacity;
};
constexpr ColorPoint kDefaultColors[] = {
    {-3024, 0, 0, 0},
    {144, 157 / 255., 91 / 255., 47 / 255.},
    {420, 1, 239 / 255., 244 / 255.},
    {3071, 211 / 255., 168 / 255., 1},
};
constexpr OpacityPoint kDefaultOpacities[] = {{-3024, 0}, {144, 0}, {420, 0.83}, {3071, 0.8}};

void loadDefaultColors(vtkColorTransferFunction* ctf)
{
    for (const ColorPoint& c : kDefaultColors)
        ctf->AddRGBPoint(c.hu, c.r, c.g, c.b);
}

void loadDefaultOpacities(vtkPiecewiseFunction* otf)
{
    for (const OpacityPoint& o : kDefaultOpacities)
        otf->AddPoint(o.hu, o.opacity);
}

void toRowMajor(const DirectionMatrix& m, double* out)
{
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            out[3 * r + c] = m(r, c);
}

// The gradient's vectors in memory of their own, in 2 MiB pages where the system offers them.
// Twelve bytes a voxel of fresh memory: with 4 KiB pages the kernel would take a fault for
// every page on its first touch (300,000 for a 512 x 512 x 400 volume), which on some machines
// costs more than the whole computation; a huge page takes the place of 512 of them.
class HugePageVectors : public itk::ImportImageContainer<itk::SizeValueType, VolumeGradientType::PixelType>
{
public:
    ITK_DISALLOW_COPY_AND_MOVE(HugePageVectors);
    using Self = HugePageVectors;
    using Superclass = itk::ImportImageContainer<itk::SizeValueType, VolumeGradientType::PixelType>;
    using Pointer = itk::SmartPointer<Self>;
    itkNewMacro(Self);
    itkTypeMacro(HugePageVectors, ImportImageContainer);

    // Room for `count` vectors; throws std::bad_alloc when the system has none.
    void allocate(size_t count)
    {
        constexpr size_t kHugePage = size_t(2) << 20;
        const size_t bytes = (count * sizeof(Element) + kHugePage - 1) / kHugePage * kHugePage;
        // One huge page more than needed, so that an aligned span lies within; the rest is given
        // back.
        void* mapped = ::mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED)
            throw std::bad_alloc();
        char* start = static_cast<char*>(mapped);
        char* aligned = start + (kHugePage - reinterpret_cast<uintptr_t>(start) % kHugePage) % kHugePage;
        if (aligned > start)
            ::munmap(start, size_t(aligned - start));
        if (size_t tail = size_t(start + bytes + kHugePage - (aligned + bytes)))
            ::munmap(aligned + bytes, tail);
#if defined(MADV_HUGEPAGE)
        ::madvise(aligned, bytes, MADV_HUGEPAGE); // advice only: without it the memory still works
#endif
        SetImportPointer(reinterpret_cast<Element*>(aligned), count, false);
        mapping_ = aligned;
        mappingBytes_ = bytes;
    }

protected:
    using Element = VolumeGradientType::PixelType;
    HugePageVectors() = default;
    ~HugePageVectors() override { unmap(); }

    // Called when the image lets its vectors go (or replaces them) before it is destroyed.
    void DeallocateManagedMemory() override
    {
        Superclass::DeallocateManagedMemory();
        unmap();
    }

private:
    void unmap()
    {
        if (mapping_)
            ::munmap(mapping_, mappingBytes_);
        mapping_ = nullptr;
        mappingBytes_ = 0;
    }
    void* mapping_ = nullptr;
    size_t mappingBytes_ = 0;
};

// The unit gradient of the image (zero where it is flat), or null with a log line when it
// cannot be computed or `progress` stopped it.
VolumeGradientPointer computeUnitGradient(
    const VolumeImagePointer& image, const VolumeObject::GradientProgress& progress)
{
    static_assert(sizeof(VolumeGradientType::PixelType) == 3 * sizeof(float), "three packed floats a voxel");
    const auto size = image->GetLargestPossibleRegion().GetSize();
    const auto sp = image->GetSpacing();
    const std::size_t dims[3] = {size[0], size[1], size[2]};
    const double spacing[3] = {sp[0], sp[1], sp[2]};
    const std::string refusal = gradient::gradientRefusal(dims, spacing, spacing[2]);
    if (!refusal.empty()) {
        LOG << QStringLiteral("Gradient computation refused: %1").arg(QString::fromStdString(refusal));
        return nullptr;
    }
    try {
        auto grad = VolumeGradientType::New();
        grad->CopyInformation(image);
        grad->SetRegions(image->GetLargestPossibleRegion());
        auto vectors = HugePageVectors::New();
        vectors->allocate(dims[0] * dims[1] * dims[2]);
        grad->SetPixelContainer(vectors);
        float* out = reinterpret_cast<float*>(grad->GetBufferPointer());
        if (gradient::unitGradient(image->GetBufferPointer(), dims, spacing, spacing[2], out, progress) !=
            gradient::Outcome::Done)
            return nullptr;
        return grad;
    } catch (const itk::ExceptionObject& e) {
        LOG << QStringLiteral("Gradient computation failed: %1").arg(libraryMessage(e));
    } catch (const std::bad_alloc&) {
        LOG << "Gradient computation failed: not enough memory";
    }
    return nullptr;
}

} // namespace

VolumeObject::VolumeObject(QObject* parent)
    : VisibleSceneObject(parent)
    , itk(std::make_unique<ItkState>())
    , axisNames(volgeom::defaultAxisNames())
{
    type = "Volume";
    // Identity until an image brings its own, so a volume set up with the two-argument
    // setImage still has a valid geometry to export and reorient.
    itk->directions.SetIdentity();
    volgeom::boxCorners(origin, spacing, dims, corners);

    otf = vtkPiecewiseFunction::New();
    ctf = vtkColorTransferFunction::New();
    loadDefaultOpacities(otf);
    loadDefaultColors(ctf);

    vtkCallbackCommand* command = vtkCallbackCommand::New();
    command->SetCallback(&TransferFunctionObserver::onModified);
    command->SetClientData(this);
    otfObserverTag = otf->AddObserver(vtkCommand::ModifiedEvent, command);
    ctfObserverTag = ctf->AddObserver(vtkCommand::ModifiedEvent, command);
    command->Delete();
}

VolumeObject::~VolumeObject()
{
    // The masks go with the volume as Qt children, after this list is gone.
    for (VolumeMask* mask : masks)
        disconnect(mask, nullptr, this, nullptr);
    setBBXObj(nullptr);
    // Someone may still hold a reference to a function; it must not call back into a
    // volume that is gone.
    otf->RemoveObserver(otfObserverTag);
    ctf->RemoveObserver(ctfObserverTag);
    otf->Delete();
    ctf->Delete();
}

// ---- Image and geometry ------------------------------------------------------------------

void VolumeObject::setImage(const VolumeImagePointer& image) { setImage(image, GradientProgress()); }

void VolumeObject::setImage(const VolumeImagePointer& image, const GradientProgress& progress)
{
    if (!volimg::isLinear(image) || image->GetLargestPossibleRegion().GetNumberOfPixels() == 0) {
        LOG << std::string("Volume ") + getName() + ": image without voxels ignored";
        return;
    }
    if (!takeImage(image, true))
        return;
    // Whatever was held belongs to the old voxels, even at their size: a stopped or refused
    // computation must not leave it to be drawn with the new ones.
    itk->gradient = nullptr;
    if (computesGradientOf(image))
        itk->gradient = computeUnitGradient(image, progress);
    dropMasksOfOtherSize();
}

void VolumeObject::setImage(const VolumeImagePointer& image, const VolumeGradientPointer& grad)
{
    if (!volimg::isLinear(image) || image->GetLargestPossibleRegion().GetNumberOfPixels() == 0) {
        LOG << std::string("Volume ") + getName() + ": image without voxels ignored";
        return;
    }
    if (!takeImage(image, false))
        return;
    itk->gradient = grad;
    dropMasksOfOtherSize();
}

bool VolumeObject::takeImage(const VolumeImagePointer& image, bool fromFileDirection)
{
    const DirectionMatrix fileDirection = image->GetDirection();
    DirectionMatrix identity;
    identity.SetIdentity();
    try {
        image->SetDirection(identity);
    } catch (const itk::ExceptionObject& e) {
        LOG << QStringLiteral("Volume %1: image ignored, %2").arg(QString::fromUtf8(getName()), libraryMessage(e));
        return false;
    }
    itk->image = image;
    if (fromFileDirection)
        setDirections(fileDirection);

    const auto sp = image->GetSpacing();
    const auto org = image->GetOrigin();
    volimg::dimsOf(image, dims);
    for (int a = 0; a < 3; ++a) {
        spacing[a] = sp[a];
        origin[a] = org[a];
        patientOrigin[a] = org[a];
        wholeStart[a] = 0;
        wholeDims[a] = dims[a];
    }
    volgeom::boxCorners(origin, spacing, dims, corners);
    for (int a = 0; a < 3; ++a)
        savedCursor[a] = origin[a] - spacing[a] / 2 + dims[a] * spacing[a] / 2;

    const size_t count = volimg::voxelCount(dims);
    short lo = 0, hi = 0;
    if (count)
        voxelRange(image->GetBufferPointer(), count, lo, hi);
    const int minimum = lo, maximum = hi;
    intensityRange[0] = maximum;
    intensityRange[1] = minimum;
    isoValue = short(std::trunc(0.1 * maximum + 0.9 * minimum));
    windowLevel[0] = maximum - minimum;
    windowLevel[1] = (maximum + minimum) / 2;
    return true;
}

void VolumeObject::dropMasksOfOtherSize()
{
    const std::vector<VolumeMask*> current = masks;
    for (VolumeMask* mask : current) {
        if (std::find(masks.begin(), masks.end(), mask) == masks.end())
            continue;
        if (volimg::sameDims(mask->getMaskImage(), dims)) {
            mask->setRefVolume(this); // takes the new spacing, origin and direction
        } else {
            LOG << std::string("Mask ") + mask->getName() + " does not fit the new image of volume " + getName() +
                       " and is removed";
            removeMask(mask);
        }
    }
}

const VolumeImagePointer& VolumeObject::getImage() const { return itk->image; }

const VolumeGradientPointer& VolumeObject::getGrad() const { return itk->gradient; }

const DirectionMatrix& VolumeObject::getDirections() const { return itk->directions; }

void VolumeObject::setPatientOrigin(const double* p) { std::copy(p, p + 3, patientOrigin); }

void VolumeObject::setPlaceInWhole(const int* start, const unsigned* whole)
{
    for (int a = 0; a < 3; ++a) {
        // In 64 bits: a start near the int range plus the dims must not wrap.
        if (!itk->image || start[a] < 0 || int64_t(start[a]) + dims[a] > int64_t(whole[a])) {
            LOG << std::string("Volume ") + getName() + ": a place outside its whole volume ignored";
            return;
        }
    }
    std::copy(start, start + 3, wholeStart);
    std::copy(whole, whole + 3, wholeDims);
}

void VolumeObject::setDirections(const DirectionMatrix& m)
{
    itk->directions = m;
    updateAxisNames(m);
}

const double* VolumeObject::getBBX() const { return roiBox ? roiBox->getBBX() : corners; }

void VolumeObject::setBBXObj(BBX* box)
{
    if (box == roiBox)
        return;
    if (roiBox)
        disconnect(roiBox, nullptr, this, nullptr);
    roiBox = box;
    if (roiBox) {
        connect(roiBox, &QObject::destroyed, this, &VolumeObject::onBBXDestroyed);
        connect(roiBox, &SceneObject::modified, this, &VolumeObject::onBBXModified);
    }
    emit bbxChanged();
}

void VolumeObject::onBBXModified() { emit bbxChanged(); }

void VolumeObject::onBBXDestroyed() { setBBXObj(nullptr); }

void VolumeObject::getIntensityRange(int* out) const
{
    out[0] = intensityRange[0];
    out[1] = intensityRange[1];
}

size_t VolumeObject::ind2Offset(const int* ijk) const { return volgeom::indexToOffset(ijk, dims); }

void VolumeObject::offset2Ind(size_t offset, int* ijk) const { volgeom::offsetToIndex(offset, dims, ijk); }

int VolumeObject::xyz2ijkv(const double* xyz, int* ijk, int& value) const
{
    value = 0;
    if (!itk->image || !volgeom::worldToVoxel(xyz, origin, spacing, dims, ijk))
        return -1;
    value = itk->image->GetBufferPointer()[volgeom::indexToOffset(ijk, dims)];
    return 0;
}

SliceImagePointer VolumeObject::getImageSlice(int orientation, int index) const
{
    return volimg::extractSlice(itk->image, orientation, index);
}

VolumeImagePointer VolumeObject::getReorientedImage() const
{
    if (!itk->image)
        return nullptr;
    // The filter runs on a second header over the same voxels placed in the patient frame
    // (patient origin, stored direction), so the held image keeps its scene placement.
    auto input = VolumeImageType::New();
    input->CopyInformation(itk->image);
    input->SetRegions(itk->image->GetLargestPossibleRegion());
    input->SetPixelContainer(itk->image->GetPixelContainer());
    input->SetOrigin(patientOrigin);

    using Orient = itk::OrientImageFilter<VolumeImageType, VolumeImageType>;
    auto filter = Orient::New();
    filter->UseImageDirectionOn();
    filter->SetDesiredCoordinateOrientation(itk::SpatialOrientation::ITK_COORDINATE_ORIENTATION_RAI);
    try {
        input->SetDirection(itk->directions); // a singular matrix throws here
        filter->SetInput(input);
        filter->Update();
    } catch (const itk::ExceptionObject& e) {
        LOG << QStringLiteral("The image could not be reoriented: %1").arg(libraryMessage(e));
        return nullptr;
    }
    VolumeImagePointer out = filter->GetOutput();
    out->DisconnectPipeline();
    return out;
}

void VolumeObject::copyAxisNames(const std::vector<std::string>& names)
{
    if (names.size() != 6) {
        LOG << std::string("Volume ") + getName() + ": axis names need six entries, got " +
                   std::to_string(names.size());
        return;
    }
    axisNames = names;
}

void VolumeObject::updateAxisNames(const DirectionMatrix& m)
{
    double rowMajor[9];
    toRowMajor(m, rowMajor);
    volgeom::axisNamesFromDirection(rowMajor, axisNames);
}

void VolumeObject::updateAxisNames(int a, int b, int c)
{
    const int source[3] = {a, b, c};
    for (int s : source) {
        if (s < 0 || s > 2) {
            LOG << std::string("Volume ") + getName() + ": axis permutation needs axes 0, 1 or 2";
            return;
        }
    }
    const std::vector<std::string> before = axisNames;
    for (int axis = 0; axis < 3; ++axis) {
        axisNames[axis] = before[source[axis]];
        axisNames[axis + 3] = before[source[axis] + 3];
    }
}

void VolumeObject::updateAxisNames(
    const char* xPos, const char* xNeg, const char* yPos, const char* yNeg, const char* zPos, const char* zNeg)
{
    if (!xPos || !xNeg || !yPos || !yNeg || !zPos || !zNeg) {
        LOG << std::string("Volume ") + getName() + ": axis names must not be null";
        return;
    }
    axisNames = {xPos, yPos, zPos, xNeg, yNeg, zNeg};
}

void VolumeObject::flipAxisName(int axis)
{
    if (axis < 0 || axis > 2) {
        LOG << std::string("Volume ") + getName() + ": no axis " + std::to_string(axis) + " to flip";
        return;
    }
    std::swap(axisNames[axis], axisNames[axis + 3]);
}

std::string VolumeObject::getTagValue(const char* tag) const
{
    std::string value;
    if (!itk->image || !tag)
        return value;
    if (!itk::ExposeMetaData<std::string>(itk->image->GetMetaDataDictionary(), tag, value))
        value.clear();
    return value;
}

void VolumeObject::saveCursorPos(const double* p) { std::copy(p, p + 3, savedCursor); }

void VolumeObject::saveCamPos(int orientation, const double* eye, double parallelPlanePos)
{
    if (orientation < 0 || orientation > 2) {
        LOG << std::string("Volume ") + getName() + ": no slice orientation " + std::to_string(orientation);
        return;
    }
    std::copy(eye, eye + 3, savedCam[orientation]);
    savedCam[orientation][3] = parallelPlanePos;
}

const double* VolumeObject::getSavedCamPos(int orientation) const
{
    static const double none[4] = {0, 0, 0, -1.0};
    if (orientation < 0 || orientation > 2)
        return none;
    return savedCam[orientation];
}

void VolumeObject::calGradInCpuOnOff(bool on) { isCalGradInCPU = on; }

bool VolumeObject::computesGradientOf(const VolumeImageType* image)
{
    return image && isCalGradInCPU && image->GetLargestPossibleRegion().GetSize()[2] > 2;
}

// ---- Masks -------------------------------------------------------------------------------

void VolumeObject::addMask(VolumeMask* mask)
{
    if (!mask) {
        LOG << std::string("Volume ") + getName() + ": no mask to add";
        return;
    }
    if (std::find(masks.begin(), masks.end(), mask) != masks.end()) {
        LOG << std::string("Mask ") + mask->getName() + " is already on volume " + getName();
        return;
    }
    // Taking a mask that another volume still lists would make both delete it.
    auto* owner = qobject_cast<VolumeObject*>(mask->parent());
    const bool listedElsewhere =
        owner && owner != this && std::find(owner->masks.begin(), owner->masks.end(), mask) != owner->masks.end();
    if (listedElsewhere || (mask->getRefVolume() && mask->getRefVolume() != this)) {
        LOG << std::string("Mask ") + mask->getName() + " belongs to another volume";
        return;
    }
    mask->setRefVolume(this); // throws "mask size wrong" before anything changes
    masks.push_back(mask);
    // A mask deleted behind the volume's back must not stay listed as a dangling pointer.
    connect(mask, &QObject::destroyed, this,
        [this, mask] { masks.erase(std::remove(masks.begin(), masks.end(), mask), masks.end()); });
    emit maskAdd(mask);
}

void VolumeObject::removeMask(VolumeMask* mask)
{
    auto it = std::find(masks.begin(), masks.end(), mask);
    if (it == masks.end())
        return;
    emit maskDelete(mask);
    // A receiver may have removed it already (and deleted it) from inside the signal.
    it = std::find(masks.begin(), masks.end(), mask);
    if (it == masks.end())
        return;
    masks.erase(it);
    delete mask;
}

void VolumeObject::removeMask(int index)
{
    if (index < 0 || size_t(index) >= masks.size())
        return;
    removeMask(masks[size_t(index)]);
}

void VolumeObject::removeAllMasks()
{
    while (!masks.empty())
        removeMask(masks.front());
}

VolumeMask* VolumeObject::combineMasks() const
{
    if (masks.size() < 2)
        return nullptr;
    std::vector<VolumeImagePointer> images;
    images.reserve(masks.size());
    for (VolumeMask* mask : masks)
        images.push_back(mask->getMaskImage());
    return VolumeMask::combineMaskImages(images);
}

void VolumeObject::transerseMasks(const std::function<void(VolumeMask*)>& fn) const
{
    // A copy, so that fn may remove masks; a mask removed meanwhile is not visited.
    const std::vector<VolumeMask*> current = masks;
    for (VolumeMask* mask : current)
        if (std::find(masks.begin(), masks.end(), mask) != masks.end())
            fn(mask);
}

void VolumeObject::generateMaskUsingContour(Contour* contour, std::vector<VoxelIndex>& out) const
{
    if (!contour || !itk->image)
        return;
    std::vector<std::array<int, 3>> voxels;
    volgeom::fillPolygonOnSlice(
        contour->getControlPoints(), contour->getOrientation(), contour->getSliceInd(), origin, spacing, dims, voxels);
    out.reserve(out.size() + voxels.size());
    for (const auto& v : voxels)
        out.push_back({{v[0], v[1], v[2]}});
}

// ---- Rendering settings ------------------------------------------------------------------

namespace {

// The transfer-function presets of the rendering menu, by Hounsfield unit.
// "Hard Tissue": dark below soft tissue, brown to white through bone, lilac at the top.
constexpr ColorPoint kHardTissueColors[] = {
    {-3024, 0, 0, 0},
    {144, 157 / 255., 91 / 255., 47 / 255.},
    {166, 1, 154 / 255., 74 / 255.},
    {214, 1, 1, 1},
    {420, 1, 239 / 255., 244 / 255.},
    {3071, 211 / 255., 168 / 255., 1},
};
constexpr OpacityPoint kHardTissueOpacities[] = {
    {-3024, 0},
    {144, 0},
    {166, 0.69},
    {214, 0.7},
    {420, 0.83},
    {3071, 0.8},
};

// "Bone": one grey ramp and one opacity ramp over 100..300 HU.
struct Segment
{
    double fromHu, fromValue, toHu, toValue;
};
constexpr Segment kBoneGreyRamp = {100, 0, 300, 1};
constexpr Segment kBoneOpacityRamp = {100, 0, 300, 0.1};

enum RenderingPreset
{
    HardTissue = 0,
    Bone = 1,
    Skin = 2,
    Drr = 3
};

} // namespace

void VolumeObject::setVolumeRenderingPreset(int preset)
{
    rayCastMode = 0;
    switch (preset) {
    case HardTissue:
        ctf->RemoveAllPoints();
        otf->RemoveAllPoints();
        for (const ColorPoint& c : kHardTissueColors)
            ctf->AddRGBPoint(c.hu, c.r, c.g, c.b);
        for (const OpacityPoint& o : kHardTissueOpacities)
            otf->AddPoint(o.hu, o.opacity);
        break;
    case Bone: {
        ctf->RemoveAllPoints();
        otf->RemoveAllPoints();
        const Segment& g = kBoneGreyRamp;
        ctf->AddRGBSegment(g.fromHu, g.fromValue, g.fromValue, g.fromValue, g.toHu, g.toValue, g.toValue, g.toValue);
        otf->AddSegment(
            kBoneOpacityRamp.fromHu, kBoneOpacityRamp.fromValue, kBoneOpacityRamp.toHu, kBoneOpacityRamp.toValue);
        break;
    }
    case Drr:
        rayCastMode = 1;
        emit modified();
        break;
    case Skin:
    default:
        break;
    }
}

void VolumeObject::setISORenderingMode(bool on)
{
    if (on == isoRendering)
        return;
    isoRendering = on;
    emit modified();
}

void VolumeObject::setISOValue(short v)
{
    if (v == isoValue)
        return;
    isoValue = v;
    emit modified();
}

void VolumeObject::setVoxelShadingFlag(int flag)
{
    if (flag == voxelShading)
        return;
    voxelShading = flag;
    emit modified();
}

void VolumeObject::setDRRParam(float I0, float mu_w, float scale, float noise)
{
    drrParam[0] = I0;
    drrParam[1] = mu_w;
    drrParam[2] = scale;
    drrParam[3] = noise;
    emit modified();
}

void VolumeObject::setDRRWL(float window, float level)
{
    drrWL[0] = window;
    drrWL[1] = level;
    emit modified();
}

void VolumeObject::DRRDarkOnOff(int flag)
{
    if (flag == drrDark)
        return;
    drrWL[1] = 1 - drrWL[1];
    drrDark = flag;
    emit modified();
}

void VolumeObject::setWindowLevel(int window, int level)
{
    if (window == windowLevel[0] && level == windowLevel[1])
        return;
    windowLevel[0] = window;
    windowLevel[1] = level;
    emit modified();
}

void VolumeObject::setWindowLevel(const int* wl) { setWindowLevel(wl[0], wl[1]); }

void VolumeObject::serialize() { openFileDialog(fileDialogs().saveVolume, *this, "Saving a volume"); }

void VolumeObject::serializeToDicom()
{
    openFileDialog(fileDialogs().exportVolumeDicom, *this, "Exporting a DICOM series");
}
