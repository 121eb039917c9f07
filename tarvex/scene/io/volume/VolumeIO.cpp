#include "scene/io/volume/VolumeIO.h"

#include "log/Log.h"
#include "scene/images/LibraryMessage.h"
#include "scene/images/VolumeImageUtil.h"
#include "scene/images/VolumeObject.h"
#include "scene/io/ErrorLines.h"
#include "scene/io/FileBytes.h"
#include "scene/io/volume/GzipStreams.h"
#include "scene/io/LoadMonitor.h"
#include "scene/io/volume/MetaImageFiles.h"
#include "scene/io/volume/MetaImageVoxels.h"
#include "scene/io/volume/MetaImageWriter.h"
#include "scene/io/ModelReaders.h"
#include "scene/io/ProgressCommands.h"
#include "scene/io/ReadingRoom.h"
#include "scene/io/volume/VolumeLoadProgress.h"
#include "scene/io/volume/VolumeReadSupport.h"
#include "scene/io/reader/ReaderChannel.h"
#include "scene/io/reader/ReaderJobs.h"
#include "scene/io/reader/ReaderProcess.h"
#include "scene/io/reader/VolumeFileClient.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "itkImageFileReader.h"
#include "itkMetaImageIO.h"
#include "itkNiftiImageIO.h"
#include "nifti1_io.h"
#include "vnl/algo/vnl_svd.h"
#include "vnl/vnl_det.h"
#include "vnl/vnl_trace.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <cmath>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <vector>

#include <sys/stat.h>

namespace {

using volio::FitReport;
using volio::Storage;

// The NIfTI library's gzip reader takes zlib's error result (-1) for a byte count and reads
// on for ever when the stream is damaged, so no damaged stream may reach it. A compressed file's
// header and extensions are read through it (zlib's gzip reader unpacks at most 16 KiB ahead of
// what is asked), so the first kGzipHeadBytes of the stream are checked before anything else;
// the voxels are then unpacked in one pass that checks the rest (readNiftiVoxelsDirect), and
// every other way of reading them checks the stream first (ensureGzipChecked), as far as the
// header says it reaches: a stream that goes on past that is not unpacked further, as nothing
// reads there.
constexpr uint64_t kGzipHeadBytes = 1 << 20;
constexpr uint64_t kGzipReadAhead = 64 << 10;

// Where the voxels of a NIfTI-1 file start, from its first 348 bytes; -1 when they are no
// NIfTI-1 header.
double niftiVoxelOffset(const char* header)
{
    int32_t size;
    std::memcpy(&size, header, 4);
    const bool swapped = size != 348;
    char bytes[4];
    std::memcpy(bytes, header + 108, 4);
    if (swapped) {
        std::reverse(bytes, bytes + 4);
        std::reverse(reinterpret_cast<char*>(&size), reinterpret_cast<char*>(&size) + 4);
    }
    float offset;
    std::memcpy(&offset, bytes, 4);
    return size == 348 && std::isfinite(offset) && offset >= 0 ? double(offset) : -1.0;
}

// Deflate expands at most about 1032 to 1: a compressed stream of n bytes never holds more than
// this many times n.
constexpr long double kMaxDeflateRatio = readerio::kLargestDeflateRatio;

// What is known of a NIfTI file from its first 348 bytes, read before any library reads it.
struct NiftiStart
{
    uint64_t headBytes = 0; // the bytes before the voxels (header and extensions); 0 when unknown
};

// Whether the first bytes of a file are a NIfTI-2 header: 540 bytes long (in either byte
// order) with the NIfTI-2 magic after it.
bool isNifti2Header(const char* header)
{
    int32_t size;
    std::memcpy(&size, header, 4);
    const bool sized = size == 540 || size == 0x1c020000;
    return sized && (std::memcmp(header + 4, "n+2\0", 4) == 0 || std::memcmp(header + 4, "ni2\0", 4) == 0);
}

// The first 348 bytes of `file` into `header`, unpacked when `compressed`, through zlib's own
// reader, which returns its errors (not the NIfTI library's); false when there are fewer.
bool readNiftiHeaderBytes(const std::string& file, bool compressed, char* header)
{
    bool got = false;
    if (compressed) {
        if (gzFile in = gzopen(file.c_str(), "rbe")) {
            got = gzread(in, header, 348) == 348;
            gzclose(in);
        }
    } else if (FILE* in = std::fopen(file.c_str(), "rbe")) {
        got = std::fread(header, 1, 348, in) == 348;
        std::fclose(in);
    }
    return got;
}

// The NIfTI library adds each header extension it reads to a list it copies whole every time, a
// time that grows with the square of their count: a compressed file of a few kilobytes holding
// twenty thousand empty extensions takes seconds to read, one of a megabyte hours. Files hold a
// handful (a sidecar's text, a DICOM header, a processing history); more than this many are
// refused before the library reads them.
constexpr int kMaxNiftiExtensions = 1024;

// Whether `file` holds more than kMaxNiftiExtensions header extensions before `offset`, from
// their own headers (a length and a code each, in the file's byte order, `swapped` or not),
// as the NIfTI library walks them: from byte 352 while the extender at 348 says they are there,
// each at least 16 bytes and within the offset. Reads through zlib's own reader when
// `compressed`, which returns its errors.
bool tooManyNiftiExtensions(const std::string& file, bool compressed, bool swapped, uint64_t offset)
{
    // Fewer bytes than that many extensions of the least length cannot hold them.
    if (offset <= 352 + uint64_t(16) * kMaxNiftiExtensions)
        return false;
    gzFile gz = nullptr;
    FILE* plain = nullptr;
    if (compressed)
        gz = gzopen(file.c_str(), "rbe");
    else
        plain = std::fopen(file.c_str(), "rbe");
    if (!gz && !plain)
        return false;
    auto readAt = [&](uint64_t at, char* to, int n) {
        if (gz)
            return gzseek(gz, z_off_t(at), SEEK_SET) == z_off_t(at) && gzread(gz, to, unsigned(n)) == n;
        return ::fseeko(plain, off_t(at), SEEK_SET) == 0 && std::fread(to, 1, size_t(n), plain) == size_t(n);
    };
    int count = 0;
    char extender[4];
    if (readAt(348, extender, 4) && extender[0] != 0) {
        uint64_t at = 352;
        char head[8];
        while (count <= kMaxNiftiExtensions && at + 16 <= offset && readAt(at, head, 8)) {
            if (swapped)
                std::reverse(head, head + 4);
            int32_t size;
            std::memcpy(&size, head, 4);
            if (size < 16 || uint64_t(size) > offset - at)
                break;
            ++count;
            at += uint64_t(size);
        }
    }
    if (gz)
        gzclose(gz);
    else
        std::fclose(plain);
    return count > kMaxNiftiExtensions;
}

// The NIfTI library reads every header extension into memory with the header, up to the voxel
// offset (a compressed file of a few hundred kilobytes can hold hundreds of megabytes of them);
// one reader after another reads them again, each freeing its copy before the next. So the
// bytes before the voxels count once against the room: alone here, beside the voxels when the
// whole read is sized (readPeakBytes).
//
// Reads the first 348 bytes of `file` itself (unpacked when `compressed`, whose head must have
// been checked: zlib's own reader returns its errors), before any library does: a NIfTI-2 file
// is named as one, and a file whose header and extensions would take more memory than there is
// room for is refused, both with an exception. A file too short for a header is left to the
// readers, which report it.
NiftiStart checkNiftiStart(const std::string& file, bool compressed)
{
    char header[348];
    NiftiStart start;
    if (!readNiftiHeaderBytes(file, compressed, header))
        return start;
    if (isNifti2Header(header))
        itkGenericExceptionMacro(<< "Cannot read " << file
                                 << ": it is a NIfTI-2 file, and NIfTI files are read here in their first version"
                                    " (NIfTI-1) only");
    const double offset = niftiVoxelOffset(header);
    if (offset < 0)
        return start;
    start.headBytes = uint64_t(std::min(offset, 1.8e19));
    // The library allocates an extension as long as its header says before it reads it, so a
    // file too short to hold what lies before its voxels is refused for that, not for memory.
    struct stat st
    { };
    if (::stat(file.c_str(), &st) == 0) {
        const long double holds = static_cast<long double>(st.st_size) * (compressed ? kMaxDeflateRatio : 1.0L);
        if (static_cast<long double>(start.headBytes) > holds)
            itkGenericExceptionMacro(<< "Cannot read " << file << ": its voxels start at byte " << start.headBytes
                                     << ", and the file holds " << st.st_size << " bytes"
                                     << (compressed ? " compressed, too few" : ""));
    }
    const std::string why = readingroom::beyondRoom(
        start.headBytes, "a header and extensions of " + std::to_string(start.headBytes) + " bytes before its voxels");
    if (!why.empty())
        itkGenericExceptionMacro(<< "Cannot read " << file << ": " << why);
    int32_t size;
    std::memcpy(&size, header, 4);
    if (tooManyNiftiExtensions(file, compressed, size != 348, start.headBytes))
        itkGenericExceptionMacro(<< "Cannot read " << file << ": its header holds more than " << kMaxNiftiExtensions
                                 << " extensions, which the NIfTI library would take very long to read");
    return start;
}

// Checks the head of a compressed NIfTI file as the comment above says, and its start
// (checkNiftiStart); the whole stream when the header lies beyond that head or is not NIfTI-1.
// True when the whole stream was checked.
bool checkNiftiGzipHead(const std::string& file, NiftiStart& start)
{
    const bool whole = gzipstreams::checkStream(file, kGzipHeadBytes);
    start = checkNiftiStart(file, true);
    if (whole)
        return true;
    if (start.headBytes == 0 || start.headBytes + kGzipReadAhead > kGzipHeadBytes)
        return gzipstreams::checkStream(file);
    return false;
}

// What is known of a compressed file's stream while it is read.
struct GzipState
{
    bool compressed = false;
    bool checked = false;        // the stream is known to be sound as far as it is read
    uint64_t claim = UINT64_MAX; // the bytes its header says it holds (header and voxels)
};

// The stream checked as far as it is read, unless it was already, before a reader that would
// meet its damage: up to what its header claims and zlib's reading ahead, not beyond.
void ensureGzipChecked(GzipState& gz, const std::string& file)
{
    if (gz.compressed && !gz.checked)
        gzipstreams::checkStream(file, gz.claim > UINT64_MAX - kGzipReadAhead ? UINT64_MAX : gz.claim + kGzipReadAhead);
    gz.checked = true;
}

// The NIfTI library's header of `file` with the file opened past it, both let go with this.
// The extensions the library read with the header are freed at once: only the voxels are read
// here.
struct OpenedNifti
{
    nifti_image* header = nullptr;
    znzFile file = nullptr;

    explicit OpenedNifti(const std::string& path)
        : file(nifti_image_open(path.c_str(), "rb", &header))
    {
        if (header)
            nifti_free_extensions(header);
    }
    ~OpenedNifti()
    {
        if (!znz_isnull(file))
            znzclose(file);
        if (header)
            nifti_image_free(header);
    }
    OpenedNifti(const OpenedNifti&) = delete;
    OpenedNifti& operator=(const OpenedNifti&) = delete;
    bool ok() const { return !znz_isnull(file) && header; }
};

// In the reader program an image's voxels are shared memory (SharedVoxels.h), and each page of it
// first written through the mapping costs a fault (shared memory gets no huge pages in the common
// setting), on some machines the better part of the read. So there the voxels are read a part at a time
// into a buffer that is reused, and written into the shared memory through its descriptor:
// the plain file's as stored, a compressed file's as unpacked. Null (the image left without
// voxels) when the image's voxels are not such memory; throws as readNiftiVoxelsDirect.
VolumeImagePointer readNiftiVoxelsThroughDescriptor(
    VolumeImageType* image, const std::string& file, GzipState& gz, const nifti_image& nim, znzFile fp)
{
    const size_t voxels = image->GetLargestPossibleRegion().GetNumberOfPixels();
    const size_t bytes = voxels * sizeof(short);
    const size_t offset = static_cast<size_t>(nim.iname_offset);
    // The program's containers (a SharedVoxels) hold large images in such memory, no others do.
    if ((gz.compressed && offset > kGzipReadAhead) ||
        std::strcmp(image->GetPixelContainer()->GetNameOfClass(), "SharedVoxels") != 0)
        return nullptr;
    image->Allocate();
    char* into = reinterpret_cast<char*>(image->GetBufferPointer());
    if (!readerio::SharedBlock::writableHere(into)) {
        image->GetPixelContainer()->Initialize();
        return nullptr;
    }
    const bool swapped = nim.byteorder != nifti_short_order();
    // Parts of an even number of bytes: a voxel is never split.
    static_assert(gzipstreams::kPartBytes % sizeof(short) == 0, "whole voxels in each part");
    auto store = [&](uint64_t at, const void* part, size_t n) {
        if (swapped)
            nifti_swap_2bytes(n / 2, const_cast<void*>(part));
        return at <= bytes && n <= bytes - at && readerio::SharedBlock::writeInto(into + at, part, n);
    };
    if (gz.compressed) {
        if (gzipstreams::unpackWholeInParts(file, offset, offset + bytes, store) == gzipstreams::Unpacked::Whole) {
            gz.checked = true;
            return image;
        }
        // Not one stream of the header's size: the library's reader takes it, after its check.
        image->GetPixelContainer()->Initialize();
        return nullptr;
    }
    if (znzseek(fp, static_cast<long>(offset), SEEK_SET) < 0)
        itkGenericExceptionMacro(<< "Could not read the voxels of " << file);
    std::vector<char> part(gzipstreams::kPartBytes);
    for (size_t at = 0; at < bytes;) {
        const size_t n = std::min(part.size(), bytes - at);
        if (znzread(part.data(), 1, n, fp) != n)
            itkGenericExceptionMacro(<< "Could not read the voxels of " << file
                                     << ": the file holds fewer bytes than its header gives");
        if (!store(at, part.data(), n))
            itkGenericExceptionMacro(<< "Could not read " << file << ": its voxels could not be stored");
        at += n;
    }
    return image;
}

// The library's NIfTI reader loads the voxels into a buffer of its own and copies them into
// the image, which doubles the memory a load needs. For the common case (16-bit signed voxels,
// no scaling, a 3-D file) the voxels are read straight into the image; the geometry still
// comes from the library's reader (`info`), so both paths give the same volume. Returns null
// when the file is not such a case. (nifti_read_collapsed_image would read into a given buffer
// too, but frees it when the file is short.)
//
// A compressed file is read whole into memory of its own (never mapped: FileBytes.h) and
// unpacked in one pass that checks the stream too (gzipstreams::unpackWhole): into a block that holds the header bytes
// before the voxels, which are then moved to its start, so no second copy of the voxels is ever held. A file that is
// not one stream of exactly the header's size (a time series, gzip members written one after another) is read through
// the NIfTI library once its stream was checked.
VolumeImagePointer readNiftiVoxelsDirect(const VolumeImageType* info, const std::string& file, GzipState& gz)
{
    OpenedNifti opened(file);
    if (!opened.ok())
        return nullptr;
    nifti_image* nim = opened.header;
    znzFile& fp = opened.file;

    const auto region = info->GetLargestPossibleRegion();
    const size_t voxels = region.GetNumberOfPixels();
    constexpr double eps = 1e-12;
    const bool rescaled =
        std::abs(nim->scl_slope) > eps && (std::abs(nim->scl_slope - 1.0) > eps || std::abs(nim->scl_inter) > eps);
    if (nim->nifti_type == NIFTI_FTYPE_ANALYZE || nim->datatype != NIFTI_TYPE_INT16 || rescaled ||
        static_cast<size_t>(nim->nvox) != voxels || nim->iname_offset < 0)
        return nullptr;

    auto image = VolumeImageType::New();
    image->CopyInformation(info);
    image->SetRegions(region);
    const size_t bytes = voxels * sizeof(short);
    const bool swapped = nim->byteorder != nifti_short_order();
    if (VolumeImagePointer shared = readNiftiVoxelsThroughDescriptor(image, file, gz, *nim, fp))
        return shared;
    // The block holds what lies before the voxels as well: a file with extensions of any size
    // is unpacked as a stream instead, which holds none of them.
    if (gz.compressed && uint64_t(nim->iname_offset) <= kGzipReadAhead) {
        const size_t offset = static_cast<size_t>(nim->iname_offset);
        const size_t total = offset + bytes;
        std::unique_ptr<short[]> block(new short[(total + 1) / 2]);
        if (gzipstreams::unpackWhole(file, block.get(), total) == gzipstreams::Unpacked::Whole) {
            gz.checked = true;
            std::memmove(block.get(), reinterpret_cast<char*>(block.get()) + offset, bytes);
            if (swapped)
                nifti_swap_2bytes(voxels, block.get());
            image->GetPixelContainer()->SetImportPointer(block.release(), voxels, true);
            return image;
        }
        block.reset();
    }
    ensureGzipChecked(gz, file);
    image->Allocate();
    if (znzseek(fp, static_cast<long>(nim->iname_offset), SEEK_SET) < 0 ||
        nifti_read_buffer(fp, image->GetBufferPointer(), bytes, nim) != bytes)
        itkGenericExceptionMacro(<< "Could not read the voxels of " << file
                                 << ": the file holds fewer bytes than its header gives");
    return image;
}

// The NIfTI library sets every voxel of a floating-point file that is not a finite number to 0
// as it reads it, so that the conversion to 16 bits could neither count such voxels nor clamp
// infinities as it does for every other reader. So the voxels of a file of floats of the type T
// (float or double) are read here as stored: the first volume of a time series, in this
// machine's byte order, scaled by the header's slope and intercept as the image library scales
// them, into an image with the geometry and metadata of the library reader's `info` (as for
// readNiftiVoxelsDirect). Null when the file holds other voxels or cannot be opened. A
// compressed file's stream must have been checked first (ensureGzipChecked).
template <typename T>
typename itk::Image<T, 3>::Pointer readNiftiFloatsAsStored(const VolumeImageType* info, const std::string& file)
{
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>, "floats of 32 or 64 bits");
    OpenedNifti opened(file);
    if (!opened.ok())
        return nullptr;
    nifti_image* nim = opened.header;
    znzFile& fp = opened.file;

    constexpr int type = std::is_same_v<T, float> ? NIFTI_TYPE_FLOAT32 : NIFTI_TYPE_FLOAT64;
    const auto region = info->GetLargestPossibleRegion();
    const size_t voxels = region.GetNumberOfPixels();
    if (nim->nifti_type == NIFTI_FTYPE_ANALYZE || nim->datatype != type || nim->nbyper != int(sizeof(T)) ||
        nim->nvox < voxels || nim->iname_offset < 0)
        return nullptr;

    auto image = itk::Image<T, 3>::New();
    image->CopyInformation(info);
    image->SetRegions(region);
    image->SetMetaDataDictionary(info->GetMetaDataDictionary());
    image->Allocate();
    const size_t bytes = voxels * sizeof(T);
    if (znzseek(fp, static_cast<long>(nim->iname_offset), SEEK_SET) < 0 ||
        znzread(image->GetBufferPointer(), 1, bytes, fp) != bytes)
        itkGenericExceptionMacro(<< "Could not read the voxels of " << file
                                 << ": the file holds fewer bytes than its header gives");
    T* values = image->GetBufferPointer();
    if (nim->byteorder != nifti_short_order()) {
        if constexpr (sizeof(T) == 4)
            nifti_swap_4bytes(voxels, values);
        else
            nifti_swap_8bytes(voxels, values);
    }
    // A slope of 0 means none, as the image library takes it.
    constexpr double eps = 1e-12;
    const double slope = nim->scl_slope, inter = nim->scl_inter;
    if (std::abs(slope) > eps && (std::abs(slope - 1.0) > eps || std::abs(inter) > eps))
        for (size_t i = 0; i < voxels; ++i)
            values[i] = static_cast<T>(values[i] * slope + inter);
    return image;
}

template <typename T>
VolumeImagePointer readNiftiFloats(const VolumeImageType* info, const std::string& file, FitReport& fit)
{
    const typename itk::Image<T, 3>::Pointer stored = readNiftiFloatsAsStored<T>(info, file);
    return stored ? volio::convertToShort<T>(stored.GetPointer(), fit) : nullptr;
}

// The image library's NIfTI reader aborts the process (a failed assertion in its matrix
// library) on a header whose orientation holds values that are not finite or overflow.
void checkNiftiGeometryFinite(const nifti_image& nim, const std::string& file)
{
    std::vector<double> values;
    for (int i = 1; i <= 3; ++i)
        values.push_back(nim.pixdim[i]);
    // Both forms, whatever their codes say: the reader falls back from one to the other.
    for (float v : {nim.quatern_b, nim.quatern_c, nim.quatern_d, nim.qoffset_x, nim.qoffset_y, nim.qoffset_z, nim.qfac})
        values.push_back(v);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            values.push_back(nim.sto_xyz.m[r][c]);
    // Values far beyond any scanner (a kilometre is 1e6 mm) overflow in the reader's matrix
    // arithmetic as surely as infinite ones.
    for (double v : values)
        if (!std::isfinite(v) || std::abs(v) > 1e12)
            itkGenericExceptionMacro(<< "The header of " << file
                                     << " holds a spacing or orientation that is not a usable number");
}

// The image library's NIfTI reader copies voxels of more than one value (colour, complex,
// vectors in the fifth dimension) with sizes it works out in different ways in different
// places: a colour file with a scale factor, a colour or complex file marked as vectors, or
// vectors in a colour or time series make it write or read past its buffers. A volume here
// holds one value a voxel anyway, so only single values are let through, and colour only in
// the plain form the reader copies whole (no scaling, no intent, at most four dimensions).
void checkNiftiVoxelKind(const nifti_image& nim, const std::string& file)
{
    for (int d = 5; d <= std::min(nim.ndim, 7); ++d)
        if (nim.dim[d] > 1)
            itkGenericExceptionMacro(<< file << " holds " << nim.dim[d] << " values in its dimension " << d
                                     << " (vectors or more than four dimensions); only volumes of single values"
                                        " and their time series are read");
    switch (nim.datatype) {
    case NIFTI_TYPE_UINT8:
    case NIFTI_TYPE_INT8:
    case NIFTI_TYPE_INT16:
    case NIFTI_TYPE_UINT16:
    case NIFTI_TYPE_INT32:
    case NIFTI_TYPE_UINT32:
    case NIFTI_TYPE_INT64:
    case NIFTI_TYPE_UINT64:
    case NIFTI_TYPE_FLOAT32:
    case NIFTI_TYPE_FLOAT64:
    case NIFTI_TYPE_FLOAT128:
        return;
    case NIFTI_TYPE_RGB24:
    case NIFTI_TYPE_RGBA32: {
        // The reader takes a slope of 0 for 1, so an offset alone scales too; anything not
        // plainly "no scaling" (NaN included) counts as scaled.
        constexpr double eps = 1e-12;
        const bool plain =
            (std::abs(nim.scl_slope) <= eps || std::abs(nim.scl_slope - 1.0) <= eps) && std::abs(nim.scl_inter) <= eps;
        const bool scaled = !plain;
        if (!scaled && nim.intent_code == 0)
            return;
        itkGenericExceptionMacro(<< file << " holds colour voxels with "
                                 << (scaled ? "a scale factor" : "an intent code")
                                 << ", which colour voxels cannot have");
    }
    default:
        itkGenericExceptionMacro(<< file << " holds voxels of the type " << nifti_datatype_string(nim.datatype)
                                 << ", which are not read as a volume");
    }
}

// The header is read on its own first (the NIfTI library, no voxels) and what the image
// library's reader would crash on refused with an exception. A header the NIfTI library
// cannot read at all is left to the reader, which reports it. Returns the bytes the header says
// the file holds (its voxels' offset and every voxel of every volume), UINT64_MAX when unknown.
uint64_t checkNiftiHeader(const std::string& file)
{
    std::unique_ptr<nifti_image, void (*)(nifti_image*)> nim(nifti_image_read(file.c_str(), 0), nifti_image_free);
    if (!nim)
        return UINT64_MAX;
    checkNiftiGeometryFinite(*nim, file);
    checkNiftiVoxelKind(*nim, file);
    const long double claim =
        static_cast<long double>(std::max(0, nim->iname_offset)) +
        static_cast<long double>(std::max<int64_t>(0, int64_t(nim->nvox))) * std::max(0, nim->nbyper);
    return claim < 1.8e19L ? uint64_t(claim) : UINT64_MAX;
}

// The bytes of the voxels a read takes: the first volume (three dimensions) of the file.
long double firstVolumeBytes(const itk::ImageIOBase* io)
{
    long double bytes = static_cast<long double>(io->GetComponentSize()) * io->GetNumberOfComponents();
    for (unsigned d = 0; d < std::min(3u, io->GetNumberOfDimensions()); ++d)
        bytes *= io->GetDimensions(d);
    return bytes;
}

// The library makes four channels and more one grey value, (0.2125 r + 0.7154 g + 0.0721 b) x
// alpha, through a real number that it then casts to the image's type; two channels, an intensity
// and an alpha, it multiplies in that type. For a 16-bit image the alpha is a fraction of the
// channel type's largest value. A grey value past the type's range is then undefined, not
// clamped: for 16 bits with four channels, and for 32-bit integers with two or four.
bool greyPastItsType(const itk::ImageIOBase* io, Storage storage)
{
    const unsigned channels = io->GetNumberOfComponents();
    const bool sixteen = storage == Storage::Short || storage == Storage::UnsignedShort;
    const bool integer = storage == Storage::Int || storage == Storage::UInt;
    return (channels >= 4 && (sixteen || integer)) || (channels == 2 && storage == Storage::Int);
}

// The memory a read holds at its peak (bytes): the volume of 16-bit voxels it makes; the voxels
// as the file stores them when the image library converts them or the NIfTI library reads them
// into a buffer of its own first (every volume of a time series); and `readWhole`, the bytes of
// a compressed file that is read whole before it is unpacked; and the bytes before a NIfTI
// file's voxels (`headBytes`: its header extensions), as the NIfTI library holds them.
long double readPeakBytes(const itk::ImageIOBase* io, bool direct, uint64_t readWhole, uint64_t headBytes)
{
    long double voxels = 1;
    for (unsigned d = 0; d < std::min(3u, io->GetNumberOfDimensions()); ++d)
        voxels *= io->GetDimensions(d);
    long double volumes = 1;
    for (unsigned d = 3; d < io->GetNumberOfDimensions(); ++d)
        volumes *= std::max<itk::SizeValueType>(1, io->GetDimensions(d));
    const long double stored = firstVolumeBytes(io);
    const bool nifti = dynamic_cast<const itk::NiftiImageIO*>(io) != nullptr;
    long double peak = voxels * sizeof(short);
    if (!direct) {
        const bool asIs = io->GetComponentType() == itk::IOComponentEnum::SHORT && io->GetNumberOfComponents() == 1;
        if (!asIs)
            peak += stored;
        // Channels whose grey value may pass its type are made grey as real numbers first.
        if (greyPastItsType(io, volio::storageOf(io->GetComponentType())))
            peak += voxels * sizeof(double);
        if (nifti)
            peak += stored * volumes;
    }
    return peak + static_cast<long double>(readWhole) + static_cast<long double>(headBytes);
}

// A file whose read would take more memory than the workstation has room for is refused
// before any of it is allocated (ReadingRoom.h).
void checkRoomForRead(
    const itk::ImageIOBase* io, const std::string& file, bool direct, uint64_t readWhole, uint64_t headBytes = 0)
{
    std::string voxels;
    for (unsigned d = 0; d < std::min(3u, io->GetNumberOfDimensions()); ++d)
        voxels += (d ? " x " : "") + std::to_string(io->GetDimensions(d));
    // A plain header is 348 bytes and the four that say no extensions follow.
    const std::string extensions =
        headBytes > 352 ? ", after " + std::to_string(headBytes) + " bytes of header and extensions" : std::string();
    const std::string why =
        readingroom::beyondRoom(uint64_t(std::min(readPeakBytes(io, direct, readWhole, headBytes), 1.8e19L)),
            voxels + " voxels of " + std::to_string(io->GetComponentSize() * io->GetNumberOfComponents()) +
                (io->GetComponentSize() * io->GetNumberOfComponents() == 1 ? " byte" : " bytes") + extensions);
    if (!why.empty())
        itkGenericExceptionMacro(<< "Cannot read " << file << ": " << why);
}

// Only regular files are read: a name that is a link to a device would be read for ever, and
// opening a pipe waits for a writer.
void checkRegularFile(const std::string& file)
{
    const std::string why = readingroom::notRegularFile(file);
    if (!why.empty())
        itkGenericExceptionMacro(<< "Cannot read " << file << ": " << why);
}

// The slices of an image (the size of its last dimension): as many files as a list or a
// numbered range of voxel files gives it.
long long slicesOf(const itk::ImageIOBase* io)
{
    const unsigned dims = io->GetNumberOfDimensions();
    return dims > 0 ? static_cast<long long>(io->GetDimensions(dims - 1)) : 0;
}

void refuseShortFile(const QString& file, long double holds, long double needed)
{
    itkGenericExceptionMacro(<< "The voxels of " << QFile::encodeName(file).constData() << " need "
                             << static_cast<unsigned long long>(std::min(needed, 1e19L)) << " bytes; the file holds "
                             << static_cast<unsigned long long>(holds) << (holds < needed ? "" : " compressed")
                             << ", too few");
}

// The bytes a voxel of a NIfTI-1 file takes as the file stores it, from its header's datatype;
// 0 when the header cannot be read or names no type. The image library's reader reports the
// type it hands over instead: floats for a file with a scale factor, whatever it stores.
int niftiStoredVoxelBytes(const std::string& file)
{
    char header[348];
    if (!readNiftiHeaderBytes(file, volio::isGzipName(file), header))
        return 0;
    int32_t size;
    std::memcpy(&size, header, 4);
    char type[2] = {header[70], header[71]};
    if (size != 348)
        std::swap(type[0], type[1]);
    int16_t datatype;
    std::memcpy(&datatype, type, 2);
    int bytes = 0, swapSize = 0;
    nifti_datatype_sizes(datatype, &bytes, &swapSize);
    return bytes;
}

// A header may declare any size: a file of a few hundred bytes that claims gigabytes would have
// the image allocated before the read finds the voxels missing. So the declared voxels are
// checked against what the file can hold before anything is allocated: a plain file must hold
// them all, a compressed one cannot hold more than kMaxDeflateRatio times its size. The voxels
// are counted at the size the file stores them, not at the size of what the read makes of them.
void checkNiftiHoldsItsVoxels(const itk::ImageIOBase* io, const std::string& file)
{
    const QString path = QFile::decodeName(QByteArray::fromStdString(file));
    const QFileInfo info(path);
    if (!info.exists())
        return; // the reader reports it
    const bool compressed = volio::isGzipName(file);
    const long double size = static_cast<long double>(info.size());
    long double needed = firstVolumeBytes(io);
    if (const int stored = niftiStoredVoxelBytes(file)) {
        needed = stored;
        for (unsigned d = 0; d < std::min(3u, io->GetNumberOfDimensions()); ++d)
            needed *= io->GetDimensions(d);
    }
    if (needed > (compressed ? size * kMaxDeflateRatio : size))
        refuseShortFile(path, size, needed);
}

// Listed and numbered voxel files, which the library opens itself: each must be a regular file
// (one that is a pipe would have the read wait for a writer, a device never ends), checked
// without opening it, and hold a slice (`sliceBytes` after the header's bytes; the library
// leaves a short file's voxels as the allocation had them); compressed, each must hold the
// size the header claims, which the library allocates for each before it reads, and unpack to
// a slice at most kMaxDeflateRatio times its size. The names are those the header gives
// (metaimage::forEachVoxelFile), one a slice. Returns the most one of them has read whole.
uint64_t checkMetaVoxelFiles(
    const std::string& file, const metaimage::HeaderText& text, long double sliceBytes, long long slices)
{
    uint64_t largest = 0;
    long long named = 0;
    metaimage::forEachVoxelFile(file, text, slices, [&](const QByteArray& path) {
        ++named;
        checkRegularFile(path.toStdString());
        const QFileInfo data(QFile::decodeName(path));
        if (!data.exists())
            itkGenericExceptionMacro(<< "Cannot read " << path.constData() << ": the voxel file does not exist");
        const long double holds = static_cast<long double>(data.size());
        if (!text.compressed) {
            if (holds < sliceBytes)
                itkGenericExceptionMacro(<< "The voxel file " << path.constData() << " holds "
                                         << static_cast<unsigned long long>(holds) << " bytes, "
                                         << static_cast<unsigned long long>(std::min(sliceBytes, 1e19L)) << " needed");
            return true;
        }
        const long long claim = text.compressedClaim;
        if (claim > data.size())
            itkGenericExceptionMacro(<< "The header of " << file << " gives CompressedDataSize = " << claim
                                     << " bytes, more than its voxel file " << path.constData() << " holds ("
                                     << data.size() << " bytes)");
        if (sliceBytes > holds * kMaxDeflateRatio)
            refuseShortFile(data.filePath(), holds, sliceBytes);
        largest = std::max<uint64_t>(largest, claim > 0 ? uint64_t(claim) : uint64_t(std::max<qint64>(0, data.size())));
        return true;
    });
    if (named < slices)
        itkGenericExceptionMacro(<< "The header of " << file << " names " << named << " voxel files for its " << slices
                                 << " slices");
    return largest;
}

// The bytes a listed or numbered voxel file holds for its slice (all dimensions but the last),
// after the header bytes the library skips in each.
long double sliceBytesOf(const itk::ImageIOBase* io, const MetaImage* meta)
{
    long double bytes = static_cast<long double>(io->GetComponentSize()) * io->GetNumberOfComponents();
    const unsigned dims = io->GetNumberOfDimensions();
    for (unsigned d = 0; d + 1 < dims; ++d)
        bytes *= io->GetDimensions(d);
    return bytes + (meta->CompressedData() ? 0 : std::max(0, meta->HeaderSize()));
}

// The MetaImage reader accepts a voxel file that is too short (it prints a note and leaves the
// rest of the image as it was allocated); a volume must not come out of that. A plain voxel
// file must hold the voxels after its header bytes; compressed voxels (in a file of their own
// or in the header file) cannot unpack to more than kMaxDeflateRatio times their size, and
// their claimed size (CompressedDataSize) cannot be more than their file holds. Listed and
// numbered voxel files must be regular files, of the claimed size when compressed; their
// lengths are left to the reader. Returns the bytes of compressed voxels, which the MetaImage
// library reads whole before it unpacks them; 0 for plain ones.
uint64_t checkMetaVoxelFile(itk::ImageIOBase* io, const std::string& file)
{
    auto* metaIO = dynamic_cast<itk::MetaImageIO*>(io);
    if (!metaIO || !metaIO->GetMetaImagePointer())
        return 0;
    const MetaImage* meta = metaIO->GetMetaImagePointer();
    const char* dataName = meta->ElementDataFileName();
    if (!dataName)
        return 0;
    // The header as the library read it, with the claim of compressed bytes it keeps to itself.
    metaimage::HeaderText text;
    text.dims = int(io->GetNumberOfDimensions());
    text.dataFile = QByteArray(dataName);
    text.compressed = meta->CompressedData();
    text.compressedClaim = metaimage::readHeaderText(file).compressedClaim;
    const QString name = QFile::decodeName(dataName);
    if (name.contains(QLatin1Char('%')) || name.startsWith(QLatin1String("LIST")))
        return checkMetaVoxelFiles(file, text, sliceBytesOf(io, meta), slicesOf(io));
    const QFileInfo header(QFile::decodeName(QByteArray::fromStdString(file)));
    const bool local = name == QLatin1String("LOCAL");
    const QFileInfo data(
        local ? header : QFileInfo(QDir::isAbsolutePath(name) ? name : header.absoluteDir().filePath(name)));
    if (!local)
        checkRegularFile(QFile::encodeName(data.filePath()).toStdString());
    const long double holds = data.exists() ? static_cast<long double>(data.size()) : 0.0L;
    const long double needed = firstVolumeBytes(io);
    if (meta->CompressedData()) {
        if (needed > holds * kMaxDeflateRatio)
            refuseShortFile(data.filePath(), holds, needed);
        const long long claim = text.compressedClaim;
        if (claim > holds)
            itkGenericExceptionMacro(<< "The header of " << file << " gives CompressedDataSize = " << claim
                                     << " bytes, more than its voxel file "
                                     << QFile::encodeName(data.filePath()).constData() << " holds ("
                                     << static_cast<unsigned long long>(holds) << " bytes)");
        return claim > 0 ? uint64_t(claim) : uint64_t(holds);
    }
    // Voxels in the header file follow the header; its length is not known here, so only the
    // voxels themselves are required.
    const long double withHeader = needed + (local ? 0 : std::max(0, meta->HeaderSize()));
    if (!data.exists() || holds < withHeader)
        itkGenericExceptionMacro(<< "The voxel file " << QFile::encodeName(data.filePath()).constData() << " holds "
                                 << static_cast<unsigned long long>(holds) << " bytes, "
                                 << static_cast<unsigned long long>(std::min(withHeader, 1e19L)) << " needed");
    return 0;
}

template <typename T>
typename itk::Image<T, 3>::Pointer readNative(itk::ImageIOBase* io, const std::string& file, itk::Command* progress)
{
    auto reader = itk::ImageFileReader<itk::Image<T, 3>>::New();
    reader->SetImageIO(io);
    reader->SetFileName(file);
    reader->AddObserver(itk::ProgressEvent(), progress);
    reader->Update();
    typename itk::Image<T, 3>::Pointer native = reader->GetOutput();
    native->DisconnectPipeline();
    return native;
}

template <typename T>
VolumeImagePointer readFileAs(itk::ImageIOBase* io, const std::string& file, itk::Command* progress, FitReport& fit)
{
    return volio::convertToShort<T>(readNative<T>(io, file, progress).GetPointer(), fit);
}

// Such a file read as real numbers: the library then takes the alpha as it is, so for 16 bits it
// is made the same fraction here. Each grey value is truncated as the library's cast would, and
// clamped into the volume's range with the clamp counted and said.
VolumeImagePointer readGreyAsReal(
    itk::ImageIOBase* io, const std::string& file, itk::Command* progress, FitReport& fit, Storage storage)
{
    const itk::Image<double, 3>::Pointer real = readNative<double>(io, file, progress);
    double largestAlpha = 1;
    if (storage == Storage::Short || storage == Storage::UnsignedShort) {
        using C = itk::IOComponentEnum;
        switch (io->GetComponentType()) {
        case C::UCHAR:
            largestAlpha = std::numeric_limits<unsigned char>::max();
            break;
        case C::CHAR:
            largestAlpha = std::numeric_limits<signed char>::max();
            break;
        case C::USHORT:
            largestAlpha = std::numeric_limits<unsigned short>::max();
            break;
        default:
            largestAlpha = std::numeric_limits<short>::max();
            break;
        }
    }
    double* v = real->GetBufferPointer();
    const size_t n = real->GetLargestPossibleRegion().GetNumberOfPixels();
    for (size_t i = 0; i < n; ++i)
        v[i] = std::trunc(v[i] / largestAlpha);
    return volio::convertToShort<double>(real.GetPointer(), fit);
}

VolumeImagePointer readImage(
    itk::ImageIOBase* io, const std::string& file, bool niftiDirect, LoadMonitor* monitor, FitReport& fit)
{
    auto progress = itkProgressCommand::New();
    progress->setMonitor(monitor);

    auto reader = itk::ImageFileReader<VolumeImageType>::New();
    reader->SetImageIO(io);
    reader->SetFileName(file);
    reader->AddObserver(itk::ProgressEvent(), progress);
    const bool nifti = dynamic_cast<itk::NiftiImageIO*>(io) != nullptr;
    GzipState gz;
    gz.compressed = nifti && volio::isGzipName(file);
    NiftiStart start;
    if (nifti) {
        if (gz.compressed)
            gz.checked = checkNiftiGzipHead(file, start);
        else
            start = checkNiftiStart(file, false);
        gz.claim = checkNiftiHeader(file);
    }
    if (dynamic_cast<itk::MetaImageIO*>(io))
        metaimage::readHeaderText(file);
    reader->UpdateOutputInformation();
    uint64_t readWhole = checkMetaVoxelFile(io, file);
    if (nifti)
        checkNiftiHoldsItsVoxels(io, file);
    if (gz.compressed)
        readWhole = uint64_t(std::max<qint64>(0, QFileInfo(QFile::decodeName(QByteArray::fromStdString(file))).size()));
    const bool direct =
        niftiDirect && io->GetComponentType() == itk::IOComponentEnum::SHORT && io->GetNumberOfComponents() == 1;
    checkRoomForRead(io, file, direct, readWhole, start.headBytes);

    const Storage storage = volio::storageOf(io->GetComponentType());
    if (storage != Storage::Short || !niftiDirect || io->GetNumberOfComponents() != 1)
        ensureGzipChecked(gz, file);
    if (greyPastItsType(io, storage))
        return readGreyAsReal(io, file, progress, fit, storage);
    switch (storage) {
    case Storage::Float:
        if (nifti)
            if (VolumeImagePointer image = readNiftiFloats<float>(reader->GetOutput(), file, fit)) {
                if (monitor)
                    monitor->reportProgress(100);
                return image;
            }
        return readFileAs<float>(io, file, progress, fit);
    case Storage::Double:
        if (nifti)
            if (VolumeImagePointer image = readNiftiFloats<double>(reader->GetOutput(), file, fit)) {
                if (monitor)
                    monitor->reportProgress(100);
                return image;
            }
        return readFileAs<double>(io, file, progress, fit);
    case Storage::Wide:
        return readFileAs<double>(io, file, progress, fit);
    case Storage::Int:
        return readFileAs<int>(io, file, progress, fit);
    case Storage::UInt:
        return readFileAs<unsigned>(io, file, progress, fit);
    case Storage::Short:
    case Storage::UnsignedShort:
        break;
    }

    VolumeImagePointer image;
    if (niftiDirect && storage == Storage::Short && io->GetNumberOfComponents() == 1) {
        image = readNiftiVoxelsDirect(reader->GetOutput(), file, gz);
        if (image && monitor)
            monitor->reportProgress(100);
    }
    bool folded = false;
    if (!image && dynamic_cast<itk::MetaImageIO*>(io)) {
        image = metaimage::readPlainVoxelsThroughDescriptor(reader->GetOutput(), io, file, fit);
        folded = image;
        if (image && monitor)
            monitor->reportProgress(100);
    }
    if (!image) {
        ensureGzipChecked(gz, file);
        reader->Update();
        image = reader->GetOutput();
        image->DisconnectPipeline();
    }
    if (storage == Storage::UnsignedShort && !folded)
        volio::foldWrappedUnsigned(image, fit);
    return image;
}

// A file of more than three dimensions (a time series) is read as its first volume. The image
// library then hands the 3-D image the identity direction although its IO has read the file's
// orientation; the first three axes of that orientation are the volume's. Logs one line when
// the file holds more than one volume.
void keepFirstVolumeOrientation(itk::ImageIOBase* io, VolumeImageType* image, const QString& path)
{
    const unsigned dims = io->GetNumberOfDimensions();
    if (dims <= 3)
        return;
    DirectionMatrix direction;
    for (unsigned col = 0; col < 3; ++col) {
        const std::vector<double> axis = io->GetDirection(col);
        for (unsigned row = 0; row < 3; ++row)
            direction(row, col) = row < axis.size() ? axis[row] : 0.0;
    }
    // A time axis mixed into space would leave the spatial part singular; then the identity
    // the library chose stays.
    const auto& m = direction;
    const double det = m(0, 0) * (m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1)) -
                       m(0, 1) * (m(1, 0) * m(2, 2) - m(1, 2) * m(2, 0)) +
                       m(0, 2) * (m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0));
    if (std::abs(det) > 1e-6)
        image->SetDirection(direction);
    uint64_t volumes = 1;
    for (unsigned d = 3; d < dims; ++d)
        volumes *= std::max<uint64_t>(1, io->GetDimensions(d));
    if (volumes > 1)
        LOG << QStringLiteral("%1 holds %2 volumes; the first is shown").arg(path).arg(volumes);
}

// What a NIfTI transform code says, in plain words.
const char* niftiFormCodeName(int code)
{
    switch (code) {
    case NIFTI_XFORM_SCANNER_ANAT:
        return "scanner";
    case NIFTI_XFORM_ALIGNED_ANAT:
        return "aligned to another image";
    case NIFTI_XFORM_TALAIRACH:
        return "Talairach";
    case NIFTI_XFORM_MNI_152:
        return "MNI 152";
    default:
        return "of an unknown kind";
    }
}

// A NIfTI file places its voxels twice, by its qform (a rotation, spacing and offset) and by its
// sform (any affine), each with a code saying what space it maps to. The image library places
// the volume by its qform unless the sform's code is "scanner"; the format's common readers
// place it by the sform whenever its code is set. When both are set and differ beyond the
// rounding of the header's floats, the volume is placed by the sform (its axes made orthonormal,
// its spacing the lengths of its columns), and one line says so and by how much the two differ.
// Forms that agree leave the volume as the library placed it.
void placeBySform(VolumeImageType* image, const std::string& file, const QString& path)
{
    char bytes[348];
    if (!readNiftiHeaderBytes(file, volio::isGzipName(file), bytes))
        return;
    nifti_1_header h;
    std::memcpy(&h, bytes, sizeof h);
    if (h.sizeof_hdr != 348) {
        swap_nifti_header(&h, 1);
        if (h.sizeof_hdr != 348)
            return;
    }
    // Without the NIfTI magic the library reads the header as Analyze 7.5, which has no forms.
    const bool nifti1 = std::memcmp(h.magic, "n+1", 4) == 0 || std::memcmp(h.magic, "ni1", 4) == 0;
    if (!nifti1 || h.qform_code <= 0 || h.sform_code <= 0)
        return;
    for (const float* row : {h.srow_x, h.srow_y, h.srow_z})
        for (int c = 0; c < 4; ++c)
            if (!std::isfinite(row[c]) || std::abs(row[c]) > 1e12f)
                return; // no usable placement: the library's stays
    const mat44 q = nifti_quatern_to_mat44(h.quatern_b, h.quatern_c, h.quatern_d, h.qoffset_x, h.qoffset_y, h.qoffset_z,
        h.pixdim[1], h.pixdim[2], h.pixdim[3], h.pixdim[0] < 0 ? -1.0f : 1.0f);
    const float* srow[3] = {h.srow_x, h.srow_y, h.srow_z};
    vnl_matrix_fixed<double, 3, 3> qAxes, sAxes;
    double qSpacing[3], sSpacing[3], shift = 0;
    for (int c = 0; c < 3; ++c) {
        double qn = 0, sn = 0;
        for (int r = 0; r < 3; ++r) {
            qn += double(q.m[r][c]) * q.m[r][c];
            sn += double(srow[r][c]) * srow[r][c];
        }
        qSpacing[c] = std::sqrt(qn);
        sSpacing[c] = std::sqrt(sn);
        if (!(qSpacing[c] > 0) || !(sSpacing[c] > 0) || !std::isfinite(sSpacing[c]))
            return; // a degenerate form places nothing; the library's placement stays
        for (int r = 0; r < 3; ++r) {
            qAxes(r, c) = q.m[r][c] / qSpacing[c];
            sAxes(r, c) = srow[r][c] / sSpacing[c];
        }
        const double d = double(q.m[c][3]) - srow[c][3];
        shift += d * d;
    }
    shift = std::sqrt(shift);
    // The sform's axes made orthonormal (the nearest rotation, or rotation and reflection).
    const vnl_svd<double> svd(sAxes.as_ref());
    const vnl_matrix_fixed<double, 3, 3> sRotation = svd.U() * svd.V().transpose();
    // What takes the qform's axes to the sform's: a rotation, whose angle a turn of trace
    // 1 + 2 cos(angle) gives, or, when one form is mirrored against the other, a reflection
    // through a plane and a turn about that plane's normal, of trace -1 + 2 cos(angle). The
    // reflection is no turn of any angle, so the line says that the forms mirror each other and
    // gives the turn beside it.
    const vnl_matrix_fixed<double, 3, 3> between = qAxes.transpose() * sRotation;
    const bool mirrored = vnl_det(between) < 0;
    const double cosine = std::clamp((vnl_trace(between) + (mirrored ? 1.0 : -1.0)) / 2.0, -1.0, 1.0);
    const double degrees = std::acos(cosine) * 180.0 / M_PI;
    double stretch = 0;
    for (int c = 0; c < 3; ++c)
        stretch = std::max(stretch, std::abs(sSpacing[c] - qSpacing[c]) / qSpacing[c]);
    // The header's floats round an offset of a metre to a few micrometres and a rotation to
    // well under a thousandth of a degree.
    if (!mirrored && shift <= 1e-3 && degrees <= 1e-3 && stretch <= 1e-5)
        return;

    // NIfTI places in RAS, the volume in LPS.
    VolumeImageType::SpacingType spacing;
    VolumeImageType::PointType origin;
    DirectionMatrix direction;
    for (int r = 0; r < 3; ++r) {
        const double flip = r < 2 ? -1.0 : 1.0;
        spacing[r] = sSpacing[r];
        origin[r] = flip * srow[r][3];
        for (int c = 0; c < 3; ++c)
            direction(r, c) = flip * sRotation(r, c);
    }
    image->SetSpacing(spacing);
    image->SetOrigin(origin);
    image->SetDirection(direction);
    LOG << QStringLiteral("%1 is placed by its sform (code %2, %3), as NIfTI readers commonly place it, not by its "
                          "qform (code %4, %5): the two differ by %6 mm and %7%8")
               .arg(path)
               .arg(h.sform_code)
               .arg(QLatin1String(niftiFormCodeName(h.sform_code)))
               .arg(h.qform_code)
               .arg(QLatin1String(niftiFormCodeName(h.qform_code)))
               .arg(shift, 0, 'f', 2)
               .arg(mirrored ? QStringLiteral("mirror each other (one is the other reflected through a plane, "
                                              "then turned %1 degrees about its normal)")
                                   .arg(degrees, 0, 'f', 2)
                             : QStringLiteral("%1 degrees").arg(degrees, 0, 'f', 2))
               .arg(stretch > 1e-5 ? QStringLiteral(", and in spacing") : QString());
}

// Reads the file with `io` into an image with its placement, and the window its finite values
// want when it holds infinities. `libraryPath` is the name the library opens the file by; empty
// when it is made here (a link for a mixed-case NIfTI name). A null image after the line that
// says why (none when the monitor asked to stop).
readerjobs::VolumeFileRead readImageWithIO(
    itk::ImageIOBase* io, const QString& path, LoadMonitor* monitor, bool niftiDirect, const std::string& libraryPath)
{
    readerjobs::VolumeFileRead read;
    if (!io) {
        LOG << QStringLiteral("Cannot read %1: no image reader given").arg(path);
        return read;
    }
    if (monitor) {
        if (monitor->stopRequested())
            return read;
        monitor->reportProgress(0);
    }
    volio::ScopedCNumericLocale cNumbers;
    // Reading fills the first part of the bar when the CPU gradient takes the rest.
    volprogress::ReadingPart reading(monitor);
    try {
        FitReport fit;
        const std::string file = QFile::encodeName(path).toStdString();
        // The libraries' readers open the file by its name, some more than once, and the NIfTI
        // library takes a gzip stream cut short by another program for one read whole: a file
        // changed in any way while it was read is refused, whatever the readers made of it.
        checkRegularFile(file);
        filebytes::FileBytes watched(file);
        std::optional<volio::NiftiLibraryName> madeName;
        if (libraryPath.empty())
            madeName.emplace(file);
        const std::string& opened = madeName ? madeName->path() : libraryPath;
        VolumeImagePointer image;
        try {
            image = readImage(io, opened, niftiDirect, reading.monitor(), fit);
        } catch (itk::ExceptionObject& e) {
            volio::nameTheFileIn(e, opened, file);
            throw;
        }
        if (watched.isRegular() && !watched.unchanged())
            itkGenericExceptionMacro(<< "Could not read " << file << ": " << watched.error());
        if (monitor && monitor->stopRequested())
            return read;
        keepFirstVolumeOrientation(io, image, path);
        if (dynamic_cast<itk::NiftiImageIO*>(io))
            placeBySform(image, opened, path);
        volio::warnIfLossy(path, fit);
        read.image = image;
        // Infinities stand at the ends of the 16-bit range: a window over every voxel would span
        // all of it and show the other values as one grey. The default window spans those.
        if (fit.notFinite && fit.finiteLow <= fit.finiteHigh) {
            read.window = true;
            read.windowWidth = fit.finiteHigh - fit.finiteLow;
            read.windowLevel = (fit.finiteHigh + fit.finiteLow) / 2;
        }
        return read;
    } catch (const itk::ExceptionObject& e) {
        if (monitor && monitor->stopRequested())
            return read;
        volio::logItkException(e);
    } catch (const std::bad_alloc&) {
        LOG << QStringLiteral("Not enough memory to read %1").arg(path);
    }
    return read;
}

// The volume of a read, made in this process.
std::unique_ptr<VolumeObject> volumeOfRead(readerjobs::VolumeFileRead&& read, LoadMonitor* monitor)
{
    if (!read.image)
        return nullptr;
    auto volume = std::make_unique<VolumeObject>();
    volprogress::setLoadedImage(*volume, read.image, monitor);
    if (!volume->getImage() || (monitor && monitor->stopRequested()))
        return nullptr;
    if (read.window)
        volume->setWindowLevel(read.windowWidth, read.windowLevel);
    return volume;
}

} // namespace

void readerjobs::checkNiftiFileForReading(const QString& path, const std::string& libraryPath)
{
    const std::string file = QFile::encodeName(path).toStdString();
    std::optional<volio::NiftiLibraryName> madeName;
    if (libraryPath.empty())
        madeName.emplace(file);
    const std::string& opened = madeName ? madeName->path() : libraryPath;
    try {
        checkRegularFile(file);
        GzipState gz;
        gz.compressed = volio::isGzipName(file);
        NiftiStart start;
        if (gz.compressed)
            gz.checked = checkNiftiGzipHead(file, start);
        else
            start = checkNiftiStart(file, false);
        // Under the name the NIfTI library takes, so that a mixed-case name is checked too.
        gz.claim = checkNiftiHeader(opened);
        ensureGzipChecked(gz, file);
        auto io = itk::NiftiImageIO::New();
        io->SetFileName(opened);
        io->ReadImageInformation();
        checkNiftiHoldsItsVoxels(io, opened);
        // The label reader reads through the image library, whose NIfTI reader holds the voxels
        // in a buffer of its own (it reads a compressed file as a stream).
        checkRoomForRead(io, opened, false, 0, start.headBytes);
    } catch (itk::ExceptionObject& e) {
        volio::nameTheFileIn(e, opened, file);
        throw;
    }
}

readerjobs::VolumeFileRead readerjobs::readVolumeFileHere(
    const QString& path, VolumeFileFormat format, LoadMonitor* monitor, const std::string& libraryPath)
{
    if (format == VolumeFileFormat::Nifti) {
        auto io = itk::NiftiImageIO::New();
        return readImageWithIO(io, path, monitor, true, libraryPath);
    }
    auto io = itk::MetaImageIO::New();
    return readImageWithIO(io, path, monitor, false, libraryPath);
}

std::unique_ptr<VolumeObject> readVolumeFile(const QString& path, VolumeFileFormat format, LoadMonitor* monitor)
{
    // Here the file is only looked at (a device or a pipe is not sent), and a MetaImage header's
    // text names the voxel files the program may open; the libraries read them there (or here,
    // for the fuzz targets, after the same step).
    const std::string file = QFile::encodeName(path).toStdString();
    std::vector<std::string> voxelFiles;
    bool compressed = volio::isGzipName(file);
    try {
        checkRegularFile(file);
        if (format == VolumeFileFormat::MetaImage)
            voxelFiles = metaimage::nameVoxelFiles(file, compressed);
    } catch (const itk::ExceptionObject& e) {
        volio::logItkException(e);
        return nullptr;
    }
    if (readerio::readersInProcess())
        return volumeOfRead(readerjobs::readVolumeFileHere(path, format, monitor), monitor);
    return readVolumeFileInProgram(path,
        format == VolumeFileFormat::Nifti ? readerio::VolumeFileReading::Nifti : readerio::VolumeFileReading::MetaImage,
        voxelFiles, compressed, monitor);
}

std::unique_ptr<VolumeObject> readVolumeFile(const QString& path, LoadMonitor* monitor)
{
    const QString lower = path.toLower();
    if (lower.endsWith(QLatin1String(".nii")) || lower.endsWith(QLatin1String(".nii.gz")))
        return readVolumeFile(path, VolumeFileFormat::Nifti, monitor);
    if (lower.endsWith(QLatin1String(".mhd")) || lower.endsWith(QLatin1String(".mha")))
        return readVolumeFile(path, VolumeFileFormat::MetaImage, monitor);
    LOG << unsupportedFileLine(path);
    return nullptr;
}

void removeStaleNiftiLinkFolders() { volio::removeStaleLinkFolders(); }

readerjobs::VolumeFileRead readerjobs::readWithImageIOHere(
    itk::ImageIOBase* io, const QString& path, LoadMonitor* monitor)
{
    return readImageWithIO(io, path, monitor, false, {});
}

std::unique_ptr<VolumeObject> readVolumeWithImageIO(itk::ImageIOBase* io, const QString& path, LoadMonitor* monitor)
{
    return volumeOfRead(readImageWithIO(io, path, monitor, false, {}), monitor);
}

namespace {

// Saves the volume's image, placed in the patient frame (which the views' placement may stand
// apart from), with `write`, which returns what went wrong (empty when the file is written).
bool writeVolumeWith(VolumeObject& volume, const QString& path,
    const std::function<QString(const VolumeImageType*, const DirectionMatrix&, QString&)>& write)
{
    const VolumeImagePointer& image = volume.getImage();
    if (!image) {
        LOG << std::string("Cannot save volume ") + volume.getName() + ": it holds no image";
        return false;
    }
    QString saved = volio::savedFilesText(path);
    if (!volio::loggedWrite(path,
            [&] { return write(volimg::withOrigin(image, volume.getPatientOrigin()), volume.getDirections(), saved); }))
        return false;
    LOG << QStringLiteral("Saving Volume Done! Wrote %1").arg(saved);
    return true;
}

} // namespace

bool writeVolumeNifti(VolumeObject& volume, const QString& path)
{
    return writeVolumeWith(
        volume, path, [&](const VolumeImageType* image, const DirectionMatrix& directions, QString&) {
            volio::writeNifti(image, directions, QFile::encodeName(path).toStdString());
            return QString();
        });
}

bool writeVolumeMetaImage(VolumeObject& volume, const QString& path)
{
    return writeVolumeWith(
        volume, path, [&](const VolumeImageType* image, const DirectionMatrix& directions, QString& saved) {
            return volio::writeMetaImage(image, directions, path, &saved);
        });
}

bool writeVolumeFile(VolumeObject& volume, const QString& path)
{
    switch (modelFileKind(path)) {
    case ModelFileKind::NiftiVolume:
        return writeVolumeNifti(volume, path);
    case ModelFileKind::MetaImageVolume:
        return writeVolumeMetaImage(volume, path);
    default:
        break;
    }
    LOG << QStringLiteral("Cannot save volume \"%1\" as \"%2\": a volume is saved under a name ending in .nii.gz, "
                          ".nii or .mhd; nothing was written")
               .arg(QString::fromUtf8(volume.getName()), QFileInfo(path).absoluteFilePath());
    return false;
}
