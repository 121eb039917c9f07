#pragma once

// Helpers shared by the volume file and DICOM readers and writers; internal to the scene
// model (the header pulls in ITK).

#include "scene/images/VolumeTypes.h"
#include "scene/io/CNumericLocale.h"
#include "scene/io/ErrorLines.h"

#include <QString>

#include "itkCommonEnums.h"
#include "itkImage.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

namespace volio {

// How a file's voxel type is read: directly as 16-bit signed (8-bit and 16-bit signed types,
// which fit), as 16-bit signed with the values above 32767 folded back (unsigned 16-bit), or
// in a wider type that is converted afterwards.
enum class Storage
{
    Short,
    UnsignedShort,
    Float,
    Double,
    Int,
    UInt,
    Wide
};
Storage storageOf(itk::IOComponentEnum type);

// What a conversion to 16-bit signed lost.
struct FitReport
{
    uint64_t clamped = 0;    // outside -32768..32767 (set to the nearest end)
    uint64_t fractional = 0; // not whole numbers (truncated toward zero)
    uint64_t notFinite = 0;  // NaN or infinite (NaN set to 0)
    // The least and greatest voxel that is not an infinity clamped to an end (finiteLow >
    // finiteHigh when there is none; NaN counts as the 0 it is set to): the values a default
    // window spans, which would otherwise be the whole 16-bit range.
    int finiteLow = std::numeric_limits<int>::max();
    int finiteHigh = std::numeric_limits<int>::min();
    bool lossy() const { return clamped || fractional || notFinite; }
};

// One warning line naming `source` when `fit` records a loss; nothing otherwise.
void warnIfLossy(const QString& source, const FitReport& fit);

// Voxels of an unsigned 16-bit file read as 16-bit signed wrap to negative values above
// 32767; every such voxel is set to 32767 and counted as clamped.
void foldWrappedUnsigned(VolumeImageType* image, FitReport& fit);

// A new 16-bit signed image with the geometry and metadata of `in`; values are truncated
// toward zero (as the image library converts) and clamped to the 16-bit range, NaN gives 0.
template <typename T> VolumeImagePointer convertToShort(const itk::Image<T, 3>* in, FitReport& fit)
{
    auto out = VolumeImageType::New();
    out->CopyInformation(in);
    out->SetRegions(in->GetLargestPossibleRegion());
    out->SetMetaDataDictionary(in->GetMetaDataDictionary());
    out->Allocate();
    constexpr double lo = std::numeric_limits<short>::min();
    constexpr double hi = std::numeric_limits<short>::max();
    const size_t n = in->GetLargestPossibleRegion().GetNumberOfPixels();
    const T* src = in->GetBufferPointer();
    short* dst = out->GetBufferPointer();
    short finiteLow = std::numeric_limits<short>::max(), finiteHigh = std::numeric_limits<short>::min();
    bool anyShown = false;
    for (size_t i = 0; i < n; ++i) {
        const double v = static_cast<double>(src[i]);
        if constexpr (std::is_floating_point_v<T>) {
            if (!std::isfinite(v)) {
                ++fit.notFinite;
                if (std::isnan(v)) {
                    dst[i] = 0;
                    finiteLow = std::min<short>(finiteLow, 0);
                    finiteHigh = std::max<short>(finiteHigh, 0);
                    anyShown = true;
                } else {
                    dst[i] = v > 0 ? static_cast<short>(hi) : static_cast<short>(lo);
                }
                continue;
            }
            if (v != std::trunc(v))
                ++fit.fractional;
        }
        short s;
        if (v < lo) {
            ++fit.clamped;
            s = static_cast<short>(lo);
        } else if (v > hi) {
            ++fit.clamped;
            s = static_cast<short>(hi);
        } else {
            s = static_cast<short>(std::trunc(v));
        }
        dst[i] = s;
        finiteLow = s < finiteLow ? s : finiteLow;
        finiteHigh = s > finiteHigh ? s : finiteHigh;
        anyShown = true;
    }
    if (anyShown) {
        fit.finiteLow = std::min<int>(fit.finiteLow, finiteLow);
        fit.finiteHigh = std::max<int>(fit.finiteHigh, finiteHigh);
    }
    return out;
}

// Whether a NIfTI file of this name (local 8-bit path) holds a gzip stream: it ends in ".gz" in
// any case (".GZ", ".Gz"), as nibabel and the NIfTI readers here take it. Saving decides by the
// same rule, so every file saved under such a name reads back, here and elsewhere.
bool isGzipName(const std::string& file);

// A name under which the NIfTI library reads `file` (local 8-bit path). The library takes
// ".nii" and ".nii.gz" in one case only (".NII.GZ" but not ".nii.GZ"), while a file is saved
// under a name in any case (isGzipName); for a mixed-case name this is a link to the file,
// named with the extension in lower case, in a private folder that goes with this object.
// Other names are their own. When no link can be made the file's own name is used, and the
// library refuses it with its line. The folder's name carries the workstation's pid and start
// time, so that one left by a workstation that died mid-read is found at the next start
// (removeStaleLinkFolders).
class NiftiLibraryName
{
public:
    explicit NiftiLibraryName(const std::string& file);
    ~NiftiLibraryName();
    NiftiLibraryName(const NiftiLibraryName&) = delete;
    NiftiLibraryName& operator=(const NiftiLibraryName&) = delete;

    const std::string& path() const { return path_; }
    // An exception's description with the link's name put back to the file's.
    void nameTheFileIn(itk::ExceptionObject& e) const;

private:
    std::string file_, path_, folder_;
};

// An exception's description with the name `opened` (a link made for the library) put back to
// the file's.
void nameTheFileIn(itk::ExceptionObject& e, const std::string& opened, const std::string& file);

// Removes the private link folders of NiftiLibraryName that workstations no longer running left
// in the temporary folder (the user's own; their links, never a file). Public as
// removeStaleNiftiLinkFolders (VolumeIO.h).
void removeStaleLinkFolders();

// The zlib level of ".nii.gz" files written here: the fastest, as other NIfTI tools use.
constexpr int kNiftiGzipLevel = 1;

// Writes `image` as NIfTI to `file` (local 8-bit path) with `direction` in place of the
// image's own direction; a name ending in ".gz" (isGzipName) is compressed at kNiftiGzipLevel as it is
// written (the folder needs room for the compressed file only; a few hundred bytes of header
// are written beside the target first, as the image library writes them). The file
// is written beside the target and replaces it only when complete: on any failure (a full
// disk included) the earlier file stays byte for byte and no temporary file is left. The
// image is not changed: the writer gets a second image object that shares its voxels. A target
// that FileReplacement refuses (read-only, a pipe) is not touched. Any failure throws an image-
// library exception whose description is the one line for the user: "Could not write <file>:
// <reason>" (the system's reason when it gives one: "the disk is full", "the file is
// read-only"), with "; the earlier file is kept" when an earlier file stays.
void writeNifti(const VolumeImageType* image, const DirectionMatrix& direction, const std::string& file);

} // namespace volio
