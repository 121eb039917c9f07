#pragma once

#include "scene/images/VolumeTypes.h"
#include "scene/model/VisibleSceneObject.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class BBX;

// What one unit of a volume's voxels stands for in the values of the file it was read from:
// source value = voxel * perVoxel (after the file's own rescale). An import that brings values
// wider than 16 bits into range scales them by one factor f, and perVoxel is then 1 / f. For an
// RT Dose the source value is the dose (stored value * Dose Grid Scaling) and the units and
// kinds of the dose travel with it, so that an export writes a dose that means the same.
struct VoxelValueScale
{
    double perVoxel = 1.0;
    bool dose = false;                                  // read from an RT Dose
    std::string doseUnits, doseType, doseSummationType; // as the source declared them
    bool isIdentity() const { return perVoxel == 1.0 && !dose; }
};

class Contour;
class VolumeMask;
class vtkColorTransferFunction;
class vtkPiecewiseFunction;

// The scene's 3-D image (type "Volume"): 16-bit signed voxels with their placement in world
// millimetres, six anatomical axis names, the DICOM tags it was read with, an optional region
// of interest (a BBX), its label masks and the settings the views render it with.
//
// Geometry. The held image always has the identity direction; the direction matrix read from
// the file is kept beside it (getDirections) and used only for the axis names, reorientation
// and file writing. The volume stands axis-aligned in the scene: voxel (i, j, k) is at
// origin + (i, j, k) * spacing (mm), at linear offset (k * height + j) * width + i. Corner c
// (0..7) of the voxel box is origin - spacing / 2 + (x * width, y * height, z * depth) * spacing
// with x, y, z the bits 0, 1, 2 of c. Before the first setImage the dims, spacing and origin
// are 0 and the direction matrix is the identity.
// In the patient frame (where the writers and reorientation put it) voxel n stands at
// patientOrigin + D * (n * spacing), D the direction matrix; a point x of the scene is
// patientOrigin + D * (x - origin) there. For an image as read the two origins are one point,
// the origin of the file; a volume cut from another differs: it stands over its voxels in the
// source's scene placement and at their patient positions (see cropVolume).
// The whole. Every volume stands on the grid of a whole volume: its voxel n is voxel
// startInWhole + n of a grid of wholeDims voxels, drawn at wholeOrigin + spacing * (start + n)
// and saved at wholePatientOrigin + D * spacing * (start + n). So origin - patientOrigin =
// (wholeOrigin - wholePatientOrigin) + (I - D) * spacing * start: the two origins part along
// every axis that D turns, by as much as the volume's first voxel lies inside its whole. For
// an image as read the volume is its own whole (start 0); a crop lies in its source's whole; a
// tool's result lies in the whole that the same tool makes of its source's whole, so each of
// its voxels is drawn where that whole result draws it (derivedvolume::takeResult, the one
// place that places volumes made from others' voxels).
//
// Ownership. The volume owns its masks (their Qt parent), its two transfer functions and
// shares its images by reference count. It does not own the bound BBX.
//
// Signals. maskAdd / maskDelete when a mask joins or leaves the list (maskDelete is emitted
// while the mask still lives); bbxChanged when the region of interest is bound, unbound or
// edited; renderingSettingChanged for every single edit of either transfer function (a preset
// emits it many times); modified from the other rendering setters, only where stated.
// setImage emits nothing of its own (it runs on loader threads), except maskDelete for masks
// that no longer fit (see setImage).
//
// Threads. setImage may run on a loader thread before the volume reaches the GUI thread;
// everything else is GUI-thread only. isCalGradInCPU is written on the GUI thread and read by
// loaders.
//
// Drawing: the views upload the image, gradient and masks and draw the volume themselves (ray
// casting, radiographs, slice textures through section planes); the volume only holds the
// data and settings they read.
class TARVEX_EXPORT VolumeObject : public VisibleSceneObject
{
    Q_OBJECT
public:
    explicit VolumeObject(QObject* parent = nullptr);
    // Unbinds the region of interest (bbxChanged when one was bound), detaches and releases
    // the transfer functions; the masks go with the volume as Qt children, without maskDelete.
    ~VolumeObject() override;

    // Asks for a file ("Save Volume", proposed "<last_directory>/<name>.nii.gz") and writes
    // the volume with its direction as the name says (".nii", ".nii.gz" NIfTI, ".mhd"
    // MetaImage; writeVolumeFile); another name or a failure is logged.
    void serialize() override;
    // Asks for a folder and writes one DICOM file a slice into a new, safely named sub-folder
    // ("image%04d.dcm"); refused with a log line when the sub-folder exists.
    void serializeToDicom();

    // ---- Image and geometry ------------------------------------------------------------

    // Takes the image (shared): its direction becomes the stored direction matrix and the
    // axis names follow it; the image's own direction is set to the identity; spacing,
    // origin and patient origin (both the image's origin), dims, corners, the saved cursor
    // position (box centre), the intensity range, the ISO value trunc(0.1 max + 0.9 min),
    // window max - min and level (max + min) / 2 are set without a signal. With
    // isCalGradInCPU and depth > 2 a unit gradient is computed (gradient::unitGradient with
    // sigma = spacing[2], on the usable cores; zero where the image is flat); a gradient held
    // before belongs to the old voxels and is dropped in any case, so that a computation that
    // is off, refused or stopped leaves the volume with none (the views then compute it).
    // Masks whose size differs from the new image are removed (maskDelete, then deleted);
    // masks of the same size stay and take the new spacing and origin.
    // A null image is logged and changes nothing.
    void setImage(const VolumeImagePointer& image);
    // What the one-argument setImage reports while it computes the CPU gradient: called on the
    // calling thread with the share of the gradient done (0 to 1) as parts of it complete;
    // false stops the computation, and the volume then keeps no new gradient.
    using GradientProgress = std::function<bool(double done)>;
    // As setImage(image), reporting the gradient's progress (not called without a gradient).
    void setImage(const VolumeImagePointer& image, const GradientProgress& progress);
    // As above, but the direction matrix and axis names stay as they are (only the image's
    // direction is reset to the identity) and `grad` is stored as the gradient (may be null).
    void setImage(const VolumeImagePointer& image, const VolumeGradientPointer& grad);
    const VolumeImagePointer& getImage() const;
    const VolumeGradientPointer& getGrad() const;

    // Width, height, depth in voxels.
    const unsigned* getDims() const { return dims; }
    unsigned width() const { return dims[0]; }
    unsigned height() const { return dims[1]; }
    unsigned depth() const { return dims[2]; }
    // mm per voxel; world position of the centre of voxel (0, 0, 0).
    const double* getSpacing() const { return spacing; }
    const double* getOrigin() const { return origin; }

    // Patient position of voxel (0, 0, 0) (see Geometry); every setImage sets it to the image's
    // origin. Setting it moves nothing in the views; no signal.
    const double* getPatientOrigin() const { return patientOrigin; }
    void setPatientOrigin(const double* p);

    // The voxel of the whole (see Geometry) that this volume's voxel 0 is, and the whole's size
    // in voxels; every setImage makes the volume its own whole (0 and its dims).
    const int* getStartInWhole() const { return wholeStart; }
    const unsigned* getWholeDims() const { return wholeDims; }
    // Places the volume at `start` in a whole of `dims` voxels. Moves nothing, no signal; a
    // volume that would not lie inside that whole, or one without image, is logged and keeps its
    // place.
    void setPlaceInWhole(const int* start, const unsigned* dims);

    const DirectionMatrix& getDirections() const;
    // Stores the matrix and recomputes the axis names from it; no signal.
    void setDirections(const DirectionMatrix& m);

    // 24 doubles: the eight corners of the bound BBX if one is bound, else of the voxel box.
    const double* getBBX() const;
    BBX* getBBXObj() const { return roiBox; }
    // Binds a region of interest (null unbinds). Nothing when `box` is already bound;
    // otherwise rebinds and emits bbxChanged. A bound box's modified re-emits bbxChanged; its
    // deletion unbinds it.
    void setBBXObj(BBX* box);

    // out[0] = maximum, out[1] = minimum voxel value found by the last setImage.
    void getIntensityRange(int* out) const;

    // Linear offset of voxel ijk and back. No range check; with no image offset2Ind gives 0s.
    size_t ind2Offset(const int* ijk) const;
    void offset2Ind(size_t offset, int* ijk) const;
    // World point (mm) to voxel index, rounding halves away from zero, and the voxel value.
    // Returns 0 inside. Outside (or no image) returns -1 with value 0; the indices of the
    // axes after the first one found outside are not written.
    int xyz2ijkv(const double* xyz, int* ijk, int& value) const;
    // The slice perpendicular to axis `orientation` (0, 1, 2) at `index`, its axes the two
    // remaining ones in increasing order, identity direction. Null for an index or
    // orientation out of range, or without an image.
    SliceImagePointer getImageSlice(int orientation, int index) const;
    // A new image resampled to the identity direction from the patient frame (patient origin,
    // stored direction matrix; the volume is unchanged). Null when the library fails (the
    // failure is logged) or there is no image.
    VolumeImagePointer getReorientedImage() const;

    // Six names: entry a (0..2) the positive end of image axis a, entry a + 3 its negative
    // end; initially "+X(L)", "+Y(P)", "+Z(S)", "-X(R)", "-Y(A)", "-Z(I)".
    const std::vector<std::string>& getAxisNames() const { return axisNames; }
    // Copies six names; a list of another length is logged and ignored.
    void copyAxisNames(const std::vector<std::string>& names);
    // Letter inside the parentheses of each axis's names from the dominant row of its column
    // (ties to the lower row; a zero or negative component swaps the ends).
    void updateAxisNames(const DirectionMatrix& m);
    // Axis permutation: names 0/3 from a/a+3, 1/4 from b/b+3, 2/5 from c/c+3 (a, b, c in
    // 0..2; other values are logged and ignored).
    void updateAxisNames(int a, int b, int c);
    // Sets names 0, 3, 1, 4, 2, 5 in argument order; null arguments are logged and ignored.
    void updateAxisNames(
        const char* xPos, const char* xNeg, const char* yPos, const char* yNeg, const char* zPos, const char* zNeg);
    // Swaps the two ends of one axis (0..2).
    void flipAxisName(int axis);

    // DICOM modality, initially "CT"; no signal.
    const std::string& getModality() const { return modality; }
    void setModality(const std::string& m) { modality = m; }
    // What a voxel's value means in the source's own values, so that an export can say the
    // same: the import may have scaled wide values to fit 16 bits (VoxelValueScale). Initially
    // the identity (a voxel is its value); no signal.
    const VoxelValueScale& getValueScale() const { return valueScale; }
    void setValueScale(const VoxelValueScale& scale) { valueScale = scale; }
    // The string value of a DICOM tag ("gggg|eeee") of the image's metadata; empty when the
    // key is missing, holds no string, or there is no image.
    std::string getTagValue(const char* tag) const;

    // Remembered 3-D cursor position (mm).
    void saveCursorPos(const double* p);
    const double* getSavedCursorPos() const { return savedCursor; }
    // Remembered slice-view camera per orientation (0..2): 4 doubles, eye (mm) then the
    // parallel-plane position; a position not above 0 means none saved (initially -1).
    void saveCamPos(int orientation, const double* eye, double parallelPlanePos);
    const double* getSavedCamPos(int orientation) const;

    // Compute the gradient on the CPU in setImage. No signal.
    static void calGradInCpuOnOff(bool on);
    static std::atomic<bool> isCalGradInCPU;
    // Whether the one-argument setImage of `image` computes its CPU gradient now (the setting
    // on and more than two slices): a loader then holds the read voxels for that long before
    // the volume can follow. False for null. Any thread.
    static bool computesGradientOf(const VolumeImageType* image);

    // ---- Masks -------------------------------------------------------------------------

    // Binds the mask (VolumeMask::setRefVolume, which throws std::runtime_error "mask size
    // wrong" for a mask of another size: nothing is added or emitted then), appends it and
    // emits maskAdd. Null, a mask already listed, or one bound to or listed by another
    // volume is logged and ignored.
    void addMask(VolumeMask* mask);
    // For a listed mask: emits maskDelete, takes it out of the list, deletes it. Unlisted
    // masks and indices outside 0..count-1 do nothing. A listed mask deleted by anyone else
    // leaves the list silently (no maskDelete); use removeMask so that the views learn of it.
    void removeMask(VolumeMask* mask);
    void removeMask(int index);
    // maskDelete and deletion for each mask in order; the list is then empty.
    void removeAllMasks();
    const std::vector<VolumeMask*>& getMasks() const { return masks; }
    // Null with fewer than two masks; otherwise a new, unbound mask without parent (owned by
    // the caller) holding the union of the masks' images in list order (where several label
    // one voxel, the earliest wins). The masks themselves are not changed.
    VolumeMask* combineMasks() const;
    void transerseMasks(const std::function<void(VolumeMask*)>& fn) const;
    // Appends to `out` the voxels inside the closed polygon of `contour` on its slice (its
    // orientation and slice index), scan line by scan line at voxel centres. Changes no mask.
    // Nothing for a null contour, fewer than one point, an orientation outside 0..2, a slice
    // index outside the volume, or no image.
    void generateMaskUsingContour(Contour* contour, std::vector<VoxelIndex>& out) const;

    // ---- Rendering settings ------------------------------------------------------------

    // Owned by the volume; edit them in place (each edit emits renderingSettingChanged).
    vtkColorTransferFunction* getCtf() const { return ctf; }
    vtkPiecewiseFunction* getOtf() const { return otf; }
    // Sets the ray-cast mode to 0 (no signal), then 0 "Hard Tissue" and 1 "Bone" reload both
    // functions; 2 "Skin" nothing more; 3 "DRR" ray-cast mode 1 and modified; other values
    // nothing more.
    void setVolumeRenderingPreset(int preset);
    // 0 composite ray casting, 1 radiograph (DRR); read while the ISO mode is off.
    int getRayCastMode() const { return rayCastMode; }

    // modified only when the value changes.
    void setISORenderingMode(bool on);
    bool getISORendingMode() const { return isoRendering; }
    void setISOValue(short v);
    short getISOValue() const { return isoValue; }
    void setVoxelShadingFlag(int flag);
    int getVoxelShadingFlag() const { return voxelShading; }

    // DRR: incident intensity I0, water attenuation mu_w (per mm), value scale, noise
    // amplitude. modified always.
    void setDRRParam(float I0, float mu_w, float scale, float noise);
    const float* getDRRParam() const { return drrParam; }
    // DRR grey mapping. modified always.
    void setDRRWL(float window, float level);
    const float* getDRRWL() const { return drrWL; }
    // 1 dark air, 0 bright air. A change sets the DRR level to 1 - level and emits modified.
    void DRRDarkOnOff(int flag);
    int isDRRDark() const { return drrDark; }

    // Slice-image window and level; modified when either value changes.
    void setWindowLevel(int window, int level);
    void setWindowLevel(const int* wl);
    const int* getWindowLevel() const { return windowLevel; }

signals:
    void maskAdd(VolumeMask* mask);
    void maskDelete(VolumeMask* mask);
    void bbxChanged();
    void renderingSettingChanged();

protected slots:
    void onBBXModified();
    void onBBXDestroyed();

private:
    struct ItkState;
    bool takeImage(const VolumeImagePointer& image, bool fromFileDirection);
    void dropMasksOfOtherSize();
    void emitRenderingSettingChanged() { emit renderingSettingChanged(); }
    friend struct TransferFunctionObserver;

    int rayCastMode = 0;
    std::unique_ptr<ItkState> itk; // image, gradient, direction matrix
    std::vector<std::string> axisNames;
    BBX* roiBox = nullptr;
    std::vector<VolumeMask*> masks;
    double spacing[3] = {0, 0, 0};
    double origin[3] = {0, 0, 0};
    double patientOrigin[3] = {0, 0, 0};
    double corners[24] = {};
    unsigned dims[3] = {0, 0, 0};
    int wholeStart[3] = {0, 0, 0};
    unsigned wholeDims[3] = {0, 0, 0};
    short isoValue = 0;
    int voxelShading = 1;
    vtkPiecewiseFunction* otf = nullptr;
    vtkColorTransferFunction* ctf = nullptr;
    unsigned long otfObserverTag = 0;
    unsigned long ctfObserverTag = 0;
    float drrParam[4] = {1.0f, 0.005f, 1000.0f, 0.0f};
    float drrWL[2] = {0.3f, 0.4f};
    int drrDark = 1;
    bool isoRendering = true;
    int windowLevel[2] = {2000, 0};
    double savedCursor[3] = {0, 0, 0};
    double savedCam[3][4] = {{0, 0, 0, -1.0}, {0, 0, 0, -1.0}, {0, 0, 0, -1.0}};
    int intensityRange[2] = {0, 0};
    std::string modality = "CT";
    VoxelValueScale valueScale;
};
