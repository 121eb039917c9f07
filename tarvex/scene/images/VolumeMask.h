#pragma once

#include "scene/images/VolumeTypes.h"
#include "scene/model/SceneObject.h"

#include <map>
#include <memory>
#include <vector>

class VolumeObject;

// A label image of one volume (type "mask"): 16-bit voxels of exactly the volume's size, 0
// background, positive values labels (negative values count as set for the set operations
// and are ignored by the label queries). Voxel (i, j, k) is at linear offset
// (k * height + j) * width + i, as in the volume.
//
// Binding. A mask belongs to its reference volume (VolumeObject::addMask, which calls
// setRefVolume): the volume becomes its Qt parent, its dims equal the volume's and its image
// carries the volume image's spacing, origin, direction and regions. An unbound mask (such as
// a combination result) edits its image silently.
//
// Signal. maskModified(i, j, k, width, height, depth, data) names the changed box of voxels
// and hands their values after the change (x fastest, then y, then z). It is emitted only
// while a reference volume is set, synchronously. The buffer lives only during the emission
// (a temporary copy for a partial change, the mask's own buffer for a whole-image change):
// receivers copy what they need.
//
// Bad input. Indices outside the image are skipped and logged; a label list of another length
// than its index list is logged and changes nothing. Operations that need a second image of
// the mask's size throw std::runtime_error("mask size wrong") before changing anything.
class TARVEX_EXPORT VolumeMask : public SceneObject
{
    Q_OBJECT
public:
    explicit VolumeMask(QObject* parent = nullptr);
    ~VolumeMask() override;

    // Asks for a file and writes the label image as NIfTI with the reference volume's
    // geometry; nothing without a reference volume.
    void serialize() override;

    // ---- Binding and image --------------------------------------------------------------

    // Null: only forgets the reference (Qt parent and image stay). Otherwise: without an
    // image a zero image of the volume's size is allocated; an image of another size, or a
    // volume without an image, throws std::runtime_error("mask size wrong") before anything
    // changes. Then the volume becomes the Qt parent, spacing and origin are copied and the
    // volume image's meta-information is copied into the mask image. No signal.
    void setRefVolume(VolumeObject* v);
    VolumeObject* getRefVolume() const { return refVolume; }

    // The label image, shared (not copied).
    const VolumeImagePointer& getMaskImage() const;
    // Shares the image and takes its dims; no signal. On a bound mask the image must have the
    // volume's size (else std::runtime_error "mask size wrong", nothing changes) and takes the
    // volume image's meta-information. Null is logged and ignored.
    void setMaskImage(const VolumeImagePointer& image);
    // A deep copy with the same meta-information and regions; null without an image.
    VolumeImagePointer cloneMaskImage() const;

    // The label painting and labelling tools write; no signal.
    short getLabel() const { return label; }
    void setLabel(short l) { label = l; }

    // Value at one voxel; 0 (logged) outside the image or without one.
    short getVoxelLabel(int i, int j, int k) const;

    // Width, height, depth; and the volume's spacing (mm) and origin (mm) copied at binding.
    const unsigned* getDims() const { return dims; }
    const double* getSpacing() const { return spacing; }
    const double* getOrigin() const { return origin; }

    // ---- Editing (maskModified as stated, only while bound) -----------------------------

    // Writes `label` into each listed voxel; reports the bounding box of the written indices
    // with all its voxels' current values. An empty list (or one with no index inside)
    // changes nothing and emits nothing.
    void addVoxels(const std::vector<VoxelIndex>& idx, short label);
    // Writes labels[n] into idx[n]; the lists must have the same length.
    void addVoxels(const std::vector<VoxelIndex>& idx, const std::vector<short>& labels);
    void removeVoxels(const std::vector<VoxelIndex>& idx);
    // Every voxel equal to `label` becomes 0; reports the whole image.
    void removeLabel(short label);
    // Every 0 voxel takes the value of `other` there; reports the whole image.
    void unionMaskImage(const VolumeImagePointer& other);
    // Every non-zero voxel where `other` is 0 becomes 0; reports the whole image.
    void intersectMaskImage(const VolumeImagePointer& other);
    // Every non-zero voxel where `other` is non-zero becomes 0; reports the whole image.
    void substractMaskImage(const VolumeImagePointer& other);
    // Writes the slice into plane `index` of axis `orientation` (the inverse of
    // getImageSlice; pixel (x, y) goes to the two remaining axes in increasing order) and
    // reports the plane's box. A slice whose size is not the plane's, an orientation outside
    // 0..2 or an index outside the volume is logged and changes nothing.
    void updateSlice(const SliceImagePointer& slice, int orientation, int index);

    // ---- Queries and derived images -----------------------------------------------------

    // counts[value] += 1 for every voxel above 0; the map is not cleared first.
    void getLabels(std::map<short, unsigned int>& counts) const;
    // New image, same meta-information: `label` where the mask equals it, else 0.
    VolumeImagePointer getLabelImage(short label) const;
    // out[label] = getLabelImage(label) for every label above 0 present, replacing entries.
    void splitMaskImage(std::map<short, VolumeImagePointer>& out) const;
    // As VolumeObject::getImageSlice: null for an orientation or index out of range.
    SliceImagePointer getImageSlice(int orientation, int index) const;
    // Null for an empty list; otherwise a new, unbound mask without parent (owned by the
    // caller) whose image is a copy of the first image with the others unioned into it in
    // list order (earliest wins). The given images are not changed. Images of another size
    // than the first throw std::runtime_error("mask size wrong"); null entries are skipped.
    static VolumeMask* combineMaskImages(const std::vector<VolumeImagePointer>& images);

signals:
    void maskModified(uint i, uint j, uint k, uint width, uint height, uint depth, short* data);

private:
    struct ItkState;
    bool sameSize(const VolumeImagePointer& other) const;
    void reportWholeImage();
    template <typename Op> void combineWith(const VolumeImagePointer& other, Op op);

    VolumeObject* refVolume = nullptr;
    unsigned dims[3] = {0, 0, 0};
    double spacing[3] = {0, 0, 0};
    double origin[3] = {0, 0, 0};
    short label = 0;
    std::unique_ptr<ItkState> itk; // the label image
};

// An all-zero label image of `volume`'s size and geometry (spacing, origin, direction,
// regions), for a new mask of that volume; null without a volume or without its image.
TARVEX_EXPORT VolumeImagePointer zeroMaskImage(const VolumeObject* volume);
