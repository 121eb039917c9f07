/*
 * Keeps a 16-bit label image behind ItkState, together with cached dims, spacing and origin, and
 * ties it to one VolumeObject. setRefVolume or setMaskImage gives the image and the dims that
 * every offset computation reads, so editing and queries do nothing useful before one of them.
 * Per-voxel edits go through writeVoxels, which skips out-of-range indices and, while bound, emits
 * the changed box. Whole-image operations emit through reportWholeImage. Indices become buffer
 * offsets through volgeom::indexToOffset with the cached dims.
 */
#include "scene/images/VolumeMask.h"

#include "log/Log.h"
#include "scene/images/VolumeImageUtil.h"
#include "scene/images/VolumeObject.h"
#include "scene/model/FileDialogs.h"
#include "scene/math/VolumeGeometry.h"

#include <algorithm>
#include <stdexcept>

// Holds the label image; it stays null until the mask is bound or given an image.
struct VolumeMask::ItkState
{
    VolumeImagePointer image;
};

namespace {

// Shared text of every size-mismatch exception thrown in this file.
const char* const kSizeWrong = "mask size wrong";

// getName() fills in the default name, a harmless change that const callers may make too.
std::string nameOf(const SceneObject* o) { return const_cast<SceneObject*>(o)->getName(); }

// Tests against the cached dims; an index equal to a dimension is outside, e.g. i = 64 in a width
// of 64.
bool inside(const VoxelIndex& idx, const unsigned* dims)
{
    for (int a = 0; a < 3; ++a)
        if (idx[a] < 0 || idx[a] >= itk::IndexValueType(dims[a]))
            return false;
    return true;
}

// Writes labelAt(n) into idx[n], skipping indices outside the image, and reports the box of
// the written indices while the mask is bound.
template <typename LabelAt>
void writeVoxels(VolumeMask* mask, short* buffer, const unsigned* dims, const std::vector<VoxelIndex>& idx,
    LabelAt labelAt, bool report)
{
    // hi starts below lo so an unused box is empty; the first written voxel sets both bounds
    // through the written test below.
    itk::IndexValueType lo[3] = {0, 0, 0}, hi[3] = {-1, -1, -1};
    size_t written = 0, skipped = 0;
    for (size_t n = 0; n < idx.size(); ++n) {
        const VoxelIndex& v = idx[n];
        if (!inside(v, dims)) {
            ++skipped;
            continue;
        }
        const int ijk[3] = {int(v[0]), int(v[1]), int(v[2])};
        // The index passed inside() first, so the offset lies within the voxelCount(dims) buffer.
        buffer[volgeom::indexToOffset(ijk, dims)] = labelAt(n);
        for (int a = 0; a < 3; ++a) {
            lo[a] = written ? std::min(lo[a], v[a]) : v[a];
            hi[a] = written ? std::max(hi[a], v[a]) : v[a];
        }
        ++written;
    }
    if (skipped)
        LOG << std::string("Mask ") + nameOf(mask) + ": " + std::to_string(skipped) +
                   " voxel indices outside the image skipped";
    // Skipped indices were already logged, even for an unbound mask; only the signal depends on
    // report.
    if (!written || !report)
        return;

    // Box sides come from the extremes: writes at (2,5,1) and (4,3,1) give lo (2,3,1), hi (4,5,1)
    // and a 3 x 3 x 1 box.
    const unsigned w = unsigned(hi[0] - lo[0] + 1), h = unsigned(hi[1] - lo[1] + 1), d = unsigned(hi[2] - lo[2] + 1);
    std::vector<short> box(size_t(w) * h * d);
    size_t n = 0;
    for (unsigned k = 0; k < d; ++k)
        for (unsigned j = 0; j < h; ++j) {
            // Each box row is w contiguous voxels along x, copied from its start offset in one
            // step; unchanged voxels lying between the written ones are copied too.
            const int start[3] = {int(lo[0]), int(lo[1] + j), int(lo[2] + k)};
            const short* row = buffer + volgeom::indexToOffset(start, dims);
            std::copy(row, row + w, box.begin() + std::ptrdiff_t(n));
            n += w;
        }
    emit mask->maskModified(uint(lo[0]), uint(lo[1]), uint(lo[2]), w, h, d, box.data());
}

} // namespace

VolumeMask::VolumeMask(QObject* parent)
    : SceneObject(parent)
    , itk(std::make_unique<ItkState>())
{
    type = "mask";
}

VolumeMask::~VolumeMask() = default;

// ---- Binding and image ---------------------------------------------------------------------

void VolumeMask::setRefVolume(VolumeObject* v)
{
    if (!v) {
        refVolume = nullptr;
        return;
    }
    const VolumeImagePointer& volumeImage = v->getImage();
    if (!volumeImage)
        throw std::runtime_error(kSizeWrong);
    if (itk->image && !volimg::sameDims(itk->image, v->getDims()))
        throw std::runtime_error(kSizeWrong);

    // A fresh mask takes a zero image shaped like the volume's, and its dims from that image; an
    // existing image has already passed the size check.
    if (!itk->image) {
        itk->image = volimg::zeroLike(volumeImage);
        volimg::dimsOf(itk->image, dims);
    }
    // With the volume as Qt parent, the mask is deleted together with the volume.
    QObject::setParent(v);
    std::copy(v->getSpacing(), v->getSpacing() + 3, spacing);
    std::copy(v->getOrigin(), v->getOrigin() + 3, origin);
    // Spacing, origin, direction and regions now match the volume's, so mask and volume voxels
    // coincide in space; the buffer is kept.
    volimg::copyGeometry(itk->image, volumeImage);
    refVolume = v;
}

const VolumeImagePointer& VolumeMask::getMaskImage() const { return itk->image; }

void VolumeMask::setMaskImage(const VolumeImagePointer& image)
{
    // isLinear also fails for null, so a missing or unallocated image is only logged.
    if (!volimg::isLinear(image)) {
        LOG << std::string("Mask ") + getName() + ": image without voxels ignored";
        return;
    }
    if (refVolume) {
        if (!refVolume->getImage() || !volimg::sameDims(image, refVolume->getDims()))
            throw std::runtime_error(kSizeWrong);
        // Changes the caller's image in place, since it is shared and not copied.
        volimg::copyGeometry(image, refVolume->getImage());
    }
    itk->image = image;
    volimg::dimsOf(image, dims);
}

VolumeImagePointer VolumeMask::cloneMaskImage() const { return volimg::deepCopy(itk->image); }

short VolumeMask::getVoxelLabel(int i, int j, int k) const
{
    const VoxelIndex idx {{i, j, k}};
    // Reading needs an image and an in-range index; (0, 0, 64) on a 64-deep mask logs and gives 0.
    if (!itk->image || !inside(idx, dims)) {
        LOG << std::string("Mask ") + nameOf(this) + ": no voxel (" + std::to_string(i) + ", " + std::to_string(j) +
                   ", " + std::to_string(k) + ")";
        return 0;
    }
    const int ijk[3] = {i, j, k};
    return itk->image->GetBufferPointer()[volgeom::indexToOffset(ijk, dims)];
}

// ---- Editing -------------------------------------------------------------------------------

void VolumeMask::addVoxels(const std::vector<VoxelIndex>& idx, short value)
{
    if (idx.empty())
        return;
    if (!itk->image) {
        LOG << std::string("Mask ") + getName() + ": no image to edit";
        return;
    }
    // The constant label ignores the list position; the box is reported only while bound.
    writeVoxels(
        this, itk->image->GetBufferPointer(), dims, idx, [value](size_t) { return value; }, refVolume != nullptr);
}

void VolumeMask::addVoxels(const std::vector<VoxelIndex>& idx, const std::vector<short>& labels)
{
    // The length check comes first, so a mismatch is logged even when the index list is empty.
    if (labels.size() != idx.size()) {
        LOG << std::string("Mask ") + getName() + ": " + std::to_string(labels.size()) + " labels for " +
                   std::to_string(idx.size()) + " voxels, nothing changed";
        return;
    }
    if (idx.empty())
        return;
    if (!itk->image) {
        LOG << std::string("Mask ") + getName() + ": no image to edit";
        return;
    }
    writeVoxels(
        this, itk->image->GetBufferPointer(), dims, idx, [&labels](size_t n) { return labels[n]; },
        refVolume != nullptr);
}

// Removal writes label 0, so it shares the skipping, logging and box report of addVoxels.
void VolumeMask::removeVoxels(const std::vector<VoxelIndex>& idx) { addVoxels(idx, short(0)); }

void VolumeMask::removeLabel(short value)
{
    if (!itk->image)
        return;
    short* voxels = itk->image->GetBufferPointer();
    // Scans the whole voxelCount(dims) buffer and reports the whole image even when no voxel held
    // the label.
    std::replace(voxels, voxels + volimg::voxelCount(dims), value, short(0));
    reportWholeImage();
}

bool VolumeMask::sameSize(const VolumeImagePointer& other) const { return volimg::sameDims(other, dims); }

void VolumeMask::reportWholeImage()
{
    // Hands the mask's own buffer with the full box at (0, 0, 0), so no copy is made.
    if (refVolume)
        emit maskModified(0, 0, 0, dims[0], dims[1], dims[2], itk->image->GetBufferPointer());
}

template <typename Op> void VolumeMask::combineWith(const VolumeImagePointer& other, Op op)
{
    if (!itk->image || !other) {
        LOG << std::string("Mask ") + getName() + ": no image to combine";
        return;
    }
    // Equal dims and a linear layout mean position n names the same voxel in both buffers.
    if (!sameSize(other) || !volimg::isLinear(other))
        throw std::runtime_error(kSizeWrong);
    short* mine = itk->image->GetBufferPointer();
    const short* theirs = other->GetBufferPointer();
    const size_t count = volimg::voxelCount(dims);
    for (size_t n = 0; n < count; ++n)
        mine[n] = op(mine[n], theirs[n]);
    reportWholeImage();
}

void VolumeMask::unionMaskImage(const VolumeImagePointer& other)
{
    // Where both are set, the mask's existing label is kept.
    combineWith(other, [](short a, short b) { return a == 0 ? b : a; });
}

void VolumeMask::intersectMaskImage(const VolumeImagePointer& other)
{
    combineWith(other, [](short a, short b) { return b == 0 ? short(0) : a; });
}

void VolumeMask::substractMaskImage(const VolumeImagePointer& other)
{
    // Clears wherever other is non-zero, whatever its label; negative values also count as set.
    combineWith(other, [](short a, short b) { return b != 0 ? short(0) : a; });
}

void VolumeMask::updateSlice(const SliceImagePointer& slice, int orientation, int index)
{
    int u = 0, v = 0;
    // u and v are the plane's axes, which receive slice x and y; the index is checked against the
    // dim of the normal axis.
    if (!itk->image || !volgeom::inPlaneAxes(orientation, u, v) || index < 0 || unsigned(index) >= dims[orientation]) {
        LOG << std::string("Mask ") + getName() + ": no slice " + std::to_string(index) + " of orientation " +
                   std::to_string(orientation) + " to write";
        return;
    }
    const auto size = slice ? slice->GetLargestPossibleRegion().GetSize() : SliceImageType::SizeType {{0, 0}};
    // The slice must be whole and allocated so that pixel (x, y) sits at offset y * width + x.
    const bool whole =
        slice && slice->GetBufferPointer() && slice->GetBufferedRegion() == slice->GetLargestPossibleRegion();
    if (!whole || size[0] != dims[u] || size[1] != dims[v]) {
        LOG << std::string("Mask ") + getName() + ": slice of " + std::to_string(size[0]) + " x " +
                   std::to_string(size[1]) + " does not fit plane " + std::to_string(dims[u]) + " x " +
                   std::to_string(dims[v]) + ", nothing changed";
        return;
    }
    const short* pixels = slice->GetBufferPointer();
    std::vector<VoxelIndex> idx;
    std::vector<short> labels;
    idx.reserve(size[0] * size[1]);
    labels.reserve(size[0] * size[1]);
    for (unsigned y = 0; y < size[1]; ++y)
        for (unsigned x = 0; x < size[0]; ++x) {
            VoxelIndex p;
            p[orientation] = index;
            p[u] = x;
            p[v] = y;
            idx.push_back(p);
            labels.push_back(pixels[size_t(y) * size[0] + x]);
        }
    // Goes through the per-voxel path, so the plane is reported as one box, one voxel thick along
    // orientation.
    addVoxels(idx, labels);
}

// ---- Queries and derived images ------------------------------------------------------------

void VolumeMask::getLabels(std::map<short, unsigned int>& counts) const
{
    if (!itk->image)
        return;
    const short* voxels = itk->image->GetBufferPointer();
    const size_t count = volimg::voxelCount(dims);
    for (size_t n = 0; n < count; ++n)
        if (voxels[n] > 0)
            ++counts[voxels[n]];
}

VolumeImagePointer VolumeMask::getLabelImage(short value) const
{
    if (!itk->image)
        return nullptr;
    // Starts from zeros with the mask's geometry, so unmatched voxels stay 0; asking for label 0
    // gives an all-zero image.
    auto out = volimg::zeroLike(itk->image);
    const short* voxels = itk->image->GetBufferPointer();
    short* target = out->GetBufferPointer();
    const size_t count = volimg::voxelCount(dims);
    for (size_t n = 0; n < count; ++n)
        if (voxels[n] == value)
            target[n] = value;
    return out;
}

void VolumeMask::splitMaskImage(std::map<short, VolumeImagePointer>& out) const
{
    std::map<short, unsigned int> counts;
    getLabels(counts);
    // Only labels that have at least one voxel get an entry, so no empty image is added.
    for (const auto& entry : counts)
        out[entry.first] = getLabelImage(entry.first);
}

SliceImagePointer VolumeMask::getImageSlice(int orientation, int index) const
{
    return volimg::extractSlice(itk->image, orientation, index);
}

VolumeMask* VolumeMask::combineMaskImages(const std::vector<VolumeImagePointer>& images)
{
    auto first = std::find_if(images.begin(), images.end(), [](const VolumeImagePointer& p) { return bool(p); });
    if (first == images.end())
        return nullptr;
    unsigned firstDims[3];
    volimg::dimsOf(*first, firstDims);
    // Every non-null image is checked before anything is built, so a throw leaves no partly built
    // mask.
    for (auto it = first; it != images.end(); ++it)
        if (*it && (!volimg::isLinear(*it) || !volimg::sameDims(*it, firstDims)))
            throw std::runtime_error(kSizeWrong);

    // The union goes into a copy: the first mask keeps its voxels (and the views their
    // texture of it) until its owner decides what to do with the result.
    auto* combined = new VolumeMask;
    // On the unbound mask setMaskImage keeps the copy unchanged; each union then fills only voxels
    // still 0.
    combined->setMaskImage(volimg::deepCopy(*first));
    for (auto it = first + 1; it != images.end(); ++it)
        if (*it)
            combined->unionMaskImage(*it);
    return combined;
}

void VolumeMask::serialize() { openFileDialog(fileDialogs().saveMask, *this, "Saving a mask"); }

// Shaped like the volume's image, so a mask holding it passes setRefVolume's size check.
VolumeImagePointer zeroMaskImage(const VolumeObject* volume)
{
    if (!volume || !volume->getImage())
        return nullptr;
    return volimg::zeroLike(volume->getImage());
}
