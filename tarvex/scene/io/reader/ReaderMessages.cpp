#include "scene/io/reader/ReaderMessages.h"

#include "scene/images/VolumeObject.h"
#include "scene/io/dicom/DicomText.h"
#include "scene/io/SideBySide.h"
#include "scene/io/volume/VolumeLoadProgress.h"
#include "scene/io/reader/ReaderProcess.h"
#include "scene/pointsets/MeshObject.h"

#include "itkImage.h"
#include "itkImportImageContainer.h"
#include "itkMetaDataObject.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace readerio {

namespace {

    constexpr size_t kLargestPathCount = 1u << 20;

    // New arrays of a large answer, before their first touch: in 2 MiB pages where the system
    // offers them (advice only), a fault per 2 MiB instead of one per 4 KiB page, which is most
    // of a copy's time in fresh memory. Arrays too small to hold such a page are left as they are.
    void adviseLargePages(void* from, size_t bytes)
    {
#if defined(MADV_HUGEPAGE)
        constexpr uintptr_t kPage = 4096;
        if (bytes < (size_t(2) << 20))
            return;
        const uintptr_t begin = (reinterpret_cast<uintptr_t>(from) + kPage - 1) / kPage * kPage;
        const uintptr_t end = (reinterpret_cast<uintptr_t>(from) + bytes) / kPage * kPage;
        if (end > begin)
            ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
        (void)from;
        (void)bytes;
#endif
    }

    // Values are checked a block at a time with no branch inside, which the compiler turns into
    // vector instructions; only a block with a fault is looked through for the first.
    constexpr size_t kCheckBlock = 1024;

    // The first of the `count` values at `v` that is not finite, or `count`.
    size_t firstNotFinite(const float* v, size_t count)
    {
        constexpr uint32_t kExponent = 0x7f800000u; // all ones: infinity or not a number
        for (size_t b = 0; b < count; b += kCheckBlock) {
            const size_t e = std::min(count, b + kCheckBlock);
            uint32_t any = 0;
            for (size_t i = b; i < e; ++i) {
                uint32_t bits;
                std::memcpy(&bits, v + i, sizeof bits);
                any |= uint32_t((bits & kExponent) == kExponent);
            }
            if (any != 0)
                for (size_t i = b; i < e; ++i)
                    if (!std::isfinite(v[i]))
                        return i;
        }
        return count;
    }

    // The first of the `count` values at `v` that is `limit` or more, or `count`.
    size_t firstNotBelow(const uint32_t* v, size_t count, uint32_t limit)
    {
        for (size_t b = 0; b < count; b += kCheckBlock) {
            const size_t e = std::min(count, b + kCheckBlock);
            uint32_t most = 0;
            for (size_t i = b; i < e; ++i)
                most = std::max(most, v[i]);
            if (most >= limit)
                for (size_t i = b; i < e; ++i)
                    if (v[i] >= limit)
                        return i;
        }
        return count;
    }

    void putTriple(PayloadWriter& w, const double* v, int n)
    {
        for (int i = 0; i < n; ++i)
            w.f64(v[i]);
    }

    void getTriple(PayloadReader& r, double* v, int n)
    {
        for (int i = 0; i < n; ++i)
            v[i] = r.f64();
    }

    void putList(PayloadWriter& w, const std::vector<std::string>& list)
    {
        w.u32(uint32_t(list.size()));
        for (const std::string& s : list)
            w.str(s);
    }

    bool getList(PayloadReader& r, std::vector<std::string>& list, size_t most = kLargestPathCount)
    {
        const uint32_t n = r.u32();
        if (!r.ok() || n > std::min(most, kLargestPathCount))
            return false;
        list.clear();
        for (uint32_t i = 0; i < n && r.ok(); ++i)
            list.push_back(r.str(kLargestText));
        return r.ok();
    }

    // Voxels that live in a mapping, of the reader program's shared memory or of a private copy
    // of it: the image keeps the mapping and unmaps it when the voxels go.
    class MappedVoxels : public itk::ImportImageContainer<itk::SizeValueType, short>
    {
    public:
        ITK_DISALLOW_COPY_AND_MOVE(MappedVoxels);
        using Self = MappedVoxels;
        using Superclass = itk::ImportImageContainer<itk::SizeValueType, short>;
        using Pointer = itk::SmartPointer<Self>;
        itkNewMacro(Self);
        itkTypeMacro(MappedVoxels, ImportImageContainer);

        void adopt(SharedBlock& block, size_t voxels)
        {
            // Setting the pointer first lets go of what the container held before.
            SetImportPointer(reinterpret_cast<short*>(block.data()), voxels, false);
            mapping_ = block.data();
            mappingBytes_ = block.size();
            block.release();
        }

    protected:
        MappedVoxels() = default;
        ~MappedVoxels() override { unmap(); }

        // Called when the image lets its voxels go (or replaces them) before it is destroyed.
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

} // namespace

std::string volumeGeometryFault(const double origin[3], const double spacing[3], const double d[9])
{
    for (int i = 0; i < 3; ++i) {
        if (!std::isfinite(origin[i]) || std::abs(origin[i]) > kLargestLength)
            return "a position that is not finite or lies beyond 1 km";
        if (!std::isfinite(spacing[i]) || spacing[i] < kSmallestSpacing || spacing[i] > kLargestLength)
            return "a spacing that is not finite or not between 1 pm and 1 km";
    }
    for (int i = 0; i < 9; ++i) {
        if (!std::isfinite(d[i]) || std::abs(d[i]) > 2.0)
            return "an orientation that is not finite";
    }
    const double det =
        d[0] * (d[4] * d[8] - d[5] * d[7]) - d[1] * (d[3] * d[8] - d[5] * d[6]) + d[2] * (d[3] * d[7] - d[4] * d[6]);
    if (!(std::abs(det) > 1e-3))
        return "an orientation that does not span the space";
    return {};
}

VolumeImagePointer imageWithGeometry(const uint64_t size[3], const int64_t index[3], const double origin[3],
    const double spacing[3], const double direction[9])
{
    auto image = VolumeImageType::New();
    VolumeImageType::RegionType region;
    VolumeImageType::SpacingType spacingHere;
    VolumeImageType::PointType originHere;
    DirectionMatrix directionHere;
    for (unsigned i = 0; i < 3; ++i) {
        region.SetIndex(i, index[i]);
        region.SetSize(i, size[i]);
        spacingHere[i] = spacing[i];
        originHere[i] = origin[i];
        for (unsigned j = 0; j < 3; ++j)
            directionHere(i, j) = direction[3 * i + j];
    }
    image->SetRegions(region);
    image->SetSpacing(spacingHere);
    image->SetOrigin(originHere);
    image->SetDirection(directionHere);
    return image;
}

// ---- jobs ----

std::string encodeJob(const Job& job)
{
    PayloadWriter w;
    w.u32(uint32_t(job.kind));
    switch (job.kind) {
    case JobKind::DicomFolder:
        w.str(job.dicom.folder);
        putList(w, job.dicom.leftOut);
        putList(w, job.dicom.skippedSeries);
        w.u32(job.dicom.alreadyRead);
        w.u8(job.dicom.oneFileAtATime ? 1 : 0);
        break;
    case JobKind::Mesh:
        w.str(job.mesh.path).u32(job.mesh.format).f64(job.mesh.scale);
        break;
    case JobKind::DicomExport: {
        const DicomExportJob& e = job.dicomExport;
        w.str(e.folder).str(e.shownFolder).str(e.volumeName).str(e.modality);
        for (uint64_t s : e.size)
            w.u64(s);
        for (int64_t i : e.index)
            w.i64(i);
        putTriple(w, e.origin, 3);
        putTriple(w, e.spacing, 3);
        putTriple(w, e.direction, 9);
        putTriple(w, e.imageOrigin, 3);
        putTriple(w, e.imageSpacing, 3);
        putTriple(w, e.imageDirection, 9);
        w.u64(e.firstSlice).u64(e.sliceCount).str(e.studyUid).str(e.seriesUid).str(e.frameUid);
        w.str(e.instanceUidRoot).f64(e.valuePerVoxel).u8(e.dose ? 1 : 0);
        w.str(e.doseUnits).str(e.doseType).str(e.doseSummationType);
        break;
    }
    case JobKind::Picture:
        w.str(job.picture.path).u32(uint32_t(job.picture.reading)).u64(job.picture.mostBytes);
        break;
    case JobKind::VolumeFile:
        w.str(job.volumeFile.path).str(job.volumeFile.libraryPath).u32(uint32_t(job.volumeFile.reading));
        putList(w, job.volumeFile.dataFiles);
        w.u64(job.volumeFile.room);
        break;
    }
    return w.bytes();
}

bool decodeJob(const std::string& payload, Job& job, std::string& why)
{
    PayloadReader r(payload);
    job = Job();
    job.kind = JobKind(r.u32());
    switch (job.kind) {
    case JobKind::DicomFolder:
        job.dicom.folder = r.str(kLargestText);
        if (!getList(r, job.dicom.leftOut) || !getList(r, job.dicom.skippedSeries))
            break;
        job.dicom.alreadyRead = r.u32();
        job.dicom.oneFileAtATime = r.u8() == 1;
        break;
    case JobKind::Mesh:
        job.mesh.path = r.str(kLargestText);
        job.mesh.format = r.u32();
        job.mesh.scale = r.f64();
        break;
    case JobKind::DicomExport: {
        DicomExportJob& e = job.dicomExport;
        e.folder = r.str(kLargestText);
        e.shownFolder = r.str(kLargestText);
        e.volumeName = r.str(kLargestText);
        e.modality = r.str(kLargestText);
        for (uint64_t& s : e.size)
            s = r.u64();
        for (int64_t& i : e.index)
            i = r.i64();
        getTriple(r, e.origin, 3);
        getTriple(r, e.spacing, 3);
        getTriple(r, e.direction, 9);
        getTriple(r, e.imageOrigin, 3);
        getTriple(r, e.imageSpacing, 3);
        getTriple(r, e.imageDirection, 9);
        e.firstSlice = r.u64();
        e.sliceCount = r.u64();
        e.studyUid = r.str(kLargestText);
        e.seriesUid = r.str(kLargestText);
        e.frameUid = r.str(kLargestText);
        e.instanceUidRoot = r.str(kLargestUidRoot);
        e.valuePerVoxel = r.f64();
        e.dose = r.u8() == 1;
        e.doseUnits = r.str(kLargestCodeText);
        e.doseType = r.str(kLargestCodeText);
        e.doseSummationType = r.str(kLargestCodeText);
        // A scale the writer could not write as a decimal number, or one that says nothing (a
        // damaged job is said as such below).
        if (r.whole() && (!std::isfinite(e.valuePerVoxel) || !(e.valuePerVoxel > 0))) {
            why = "an export of voxels without a value";
            return false;
        }
        if (r.whole() &&
            (e.instanceUidRoot.empty() || e.instanceUidRoot.find_first_not_of("0123456789.") != std::string::npos)) {
            why = "an export without its instance UIDs";
            return false;
        }
        break;
    }
    case JobKind::Picture: {
        job.picture.path = r.str(kLargestText);
        const uint32_t reading = r.u32();
        if (reading > uint32_t(PictureReading::Jpeg)) {
            why = "a damaged job";
            return false;
        }
        job.picture.reading = PictureReading(reading);
        job.picture.mostBytes = r.u64();
        break;
    }
    case JobKind::VolumeFile: {
        VolumeFileJob& v = job.volumeFile;
        v.path = r.str(kLargestText);
        v.libraryPath = r.str(kLargestText);
        const uint32_t reading = r.u32();
        if (reading > uint32_t(VolumeFileReading::RawVolume) || !getList(r, v.dataFiles)) {
            why = "a damaged job";
            return false;
        }
        v.reading = VolumeFileReading(reading);
        v.room = r.u64();
        break;
    }
    default:
        why = "an unknown job";
        return false;
    }
    if (!r.whole()) {
        why = "a damaged job";
        return false;
    }
    return true;
}

// ---- notes ----

std::string encodeTouching(const Touching& touching)
{
    PayloadWriter w;
    putList(w, touching.files);
    // A series' key past the longest text is refused by the series' read, by its file; the note
    // before that read holds what the workstation takes.
    w.str(touching.seriesId.substr(0, kLargestText));
    return w.bytes();
}

bool decodeTouching(const std::string& payload, Touching& touching, size_t mostFiles)
{
    PayloadReader r(payload);
    if (!getList(r, touching.files, mostFiles))
        return false;
    touching.seriesId = r.str(kLargestText);
    if (!r.whole())
        return false;
    // A file is in the library's hands once: a name said again is no more work, only more
    // for the workstation to hold and to write.
    std::unordered_set<std::string> seen;
    for (const std::string& file : touching.files)
        if (!seen.insert(file).second)
            return false;
    return true;
}

std::string encodeDone(const Done& done)
{
    PayloadWriter w;
    w.u8(done.ok ? 1 : 0).u32(done.count).str(done.why.substr(0, kLargestText)).u32(done.error);
    return w.bytes();
}

bool decodeDone(const std::string& payload, Done& done)
{
    PayloadReader r(payload);
    const uint8_t ok = r.u8();
    done.count = r.u32();
    done.why = r.str(kLargestText);
    done.error = r.u32();
    done.ok = ok == 1;
    // Error numbers are small; a larger one is no error number.
    return r.whole() && ok <= 1 && done.error < 4096;
}

std::string encodeWork(const Work& work)
{
    PayloadWriter w;
    w.u64(work.done).u64(work.next);
    return w.bytes();
}

bool decodeWork(const std::string& payload, Work& work)
{
    PayloadReader r(payload);
    work.done = r.u64();
    work.next = r.u64();
    return r.whole();
}

// ---- volumes ----

uint64_t largestAnswerBytes() { return memoryBudget(); }

uint64_t textBytes(const VolumeHeader& h)
{
    const VoxelValueScale& v = h.valueScale;
    return h.seriesId.size() + h.name.size() + h.modality.size() + v.doseUnits.size() + v.doseType.size() +
           v.doseSummationType.size() + h.tagBytes;
}

std::string encodeVolumeHeader(const VolumeHeader& h)
{
    PayloadWriter w;
    w.str(h.seriesId).u32(h.stack).str(h.name).str(h.modality);
    for (uint64_t s : h.size)
        w.u64(s);
    putTriple(w, h.origin, 3);
    putTriple(w, h.spacing, 3);
    putTriple(w, h.direction, 9);
    const VoxelValueScale& v = h.valueScale;
    w.f64(v.perVoxel).u8(v.dose ? 1 : 0).str(v.doseUnits).str(v.doseType).str(v.doseSummationType);
    w.u32(uint32_t(h.tags.size()));
    for (const auto& [key, value] : h.tags)
        w.str(key).str(value);
    return w.bytes();
}

namespace {

    // Reads a volume's description up to its tags: `r` is then at the first tag's key. Texts are
    // read whatever their length (the payload bounds them), to be told from a damaged one.
    uint32_t readUpToTags(PayloadReader& r, VolumeHeader& h)
    {
        h = VolumeHeader();
        h.seriesId = r.str(kMaxPayload);
        h.stack = r.u32();
        h.name = r.str(kMaxPayload);
        h.modality = r.str(kMaxPayload);
        for (uint64_t& s : h.size)
            s = r.u64();
        getTriple(r, h.origin, 3);
        getTriple(r, h.spacing, 3);
        getTriple(r, h.direction, 9);
        VoxelValueScale& v = h.valueScale;
        v.perVoxel = r.f64();
        const uint8_t dose = r.u8();
        v.dose = dose == 1;
        v.doseUnits = r.str(kLargestText);
        v.doseType = r.str(kLargestText);
        v.doseSummationType = r.str(kLargestText);
        if (dose > 1)
            v.perVoxel = NAN; // damaged: refused with the value scale below
        return r.u32();
    }

} // namespace

HeaderCheck checkVolumeHeader(const Message& message, VolumeHeader& h, std::string& why)
{
    PayloadReader r(message.payload);
    const uint32_t tagCount = readUpToTags(r, h);
    // Counted, not copied: an answer refused for its size costs the workstation none of them.
    // The walk goes to the end, so that a description past a limit is told from a damaged one.
    bool longTag = false;
    for (uint32_t i = 0; i < tagCount && r.ok(); ++i) {
        const size_t key = r.skipStr(kMaxPayload), value = r.skipStr(kMaxPayload);
        longTag = longTag || key > kLargestText || value > kLargestText;
        h.tagBytes += tagCost(key, value);
        ++h.tagCount;
    }
    if (!r.whole()) {
        why = "a damaged volume description";
        return HeaderCheck::Damaged;
    }
    auto over = [&why](std::string what) {
        why = std::move(what);
        return HeaderCheck::OverALimit;
    };
    if (h.seriesId.size() > kLargestText || h.name.size() > kLargestText || h.modality.size() > kLargestText || longTag)
        return over("a volume with a text longer than " + std::to_string(kLargestText) + " bytes");
    if (h.tagCount > kLargestTagCount)
        return over(
            "a volume of " + std::to_string(h.tagCount) + " tags, more than " + std::to_string(kLargestTagCount));
    if (h.tagBytes > kLargestTagBytes)
        return over("a volume with more than " + std::to_string(kLargestTagBytes >> 20) + " MiB of tags");
    // Sizes no program could have read: it holds no more than the budget itself.
    auto lie = [&why](std::string what) {
        why = std::move(what);
        return HeaderCheck::Damaged;
    };
    for (uint64_t s : h.size) {
        if (s == 0 || s > kLargestSide)
            return lie("a volume of " + std::to_string(s) + " voxels along an axis");
    }
    const uint64_t voxels = h.size[0] * h.size[1] * h.size[2]; // each at most 2^20: no overflow
    if (voxels > (uint64_t(1) << 40))
        return lie("a volume larger than any memory");
    // Reading pages of the block the program never wrote makes the kernel find memory for
    // them: an answer larger than the program may hold could take the workstation down.
    if (answerBytes(h) > largestAnswerBytes())
        return lie(
            "a volume of " + std::to_string(answerBytes(h) >> 20) + " MB, more than the reader program may hold");
    // A voxel must stand for some finite, positive amount of the source's values.
    if (!(std::isfinite(h.valueScale.perVoxel) && h.valueScale.perVoxel > 0))
        return lie("a volume whose voxels stand for no finite amount of its values");
    const std::string fault = volumeGeometryFault(h.origin, h.spacing, h.direction);
    if (!fault.empty())
        return over("a volume with " + fault);
    return HeaderCheck::Sound;
}

bool decodeVolumeHeader(const Message& message, VolumeHeader& h, std::string& why)
{
    return checkVolumeHeader(message, h, why) == HeaderCheck::Sound;
}

VolumeImagePointer decodeVolumeImage(Message& message, const VolumeHeader& h, std::string& why)
{
    if (!message.descriptor.valid()) {
        why = "a volume without voxels";
        return nullptr;
    }
    SharedBlock block = SharedBlock::copyReceived(std::move(message.descriptor), voxelBytes(h), why);
    if (!block.valid())
        return nullptr;

    // The tags, from the message the description was read from (checked whole by then).
    itk::MetaDataDictionary tags;
    PayloadReader r(message.payload);
    VolumeHeader again;
    const uint32_t tagCount = readUpToTags(r, again);
    for (uint32_t i = 0; i < tagCount && r.ok(); ++i) {
        const std::string key = r.str(kLargestText);
        itk::EncapsulateMetaData<std::string>(tags, key, r.str(kLargestText));
    }
    if (!r.whole()) {
        why = "a damaged volume description";
        return nullptr;
    }
    const int64_t firstVoxel[3] = {0, 0, 0};
    VolumeImagePointer image = imageWithGeometry(h.size, firstVoxel, h.origin, h.spacing, h.direction);
    auto voxelsHere = MappedVoxels::New();
    voxelsHere->adopt(block, voxelBytes(h) / sizeof(short));
    image->SetPixelContainer(voxelsHere);
    image->SetMetaDataDictionary(tags);
    return image;
}

std::unique_ptr<VolumeObject> decodeVolume(
    Message& message, const VolumeHeader& h, std::string& why, LoadMonitor* monitor)
{
    const VolumeImagePointer image = decodeVolumeImage(message, h, why);
    if (!image)
        return nullptr;
    const itk::MetaDataDictionary& tags = image->GetMetaDataDictionary();
    auto volume = std::make_unique<VolumeObject>();
    volprogress::setLoadedImage(*volume, image, monitor);
    if (!volume->getImage()) {
        why = "a volume the scene cannot take";
        return nullptr;
    }
    if (!h.modality.empty())
        volume->setModality(h.modality);
    volume->setValueScale(h.valueScale);
    volume->setName(dicomtext::seriesVolumeName(h.name, tags).toUtf8().constData());
    return volume;
}

std::unique_ptr<VolumeObject> decodeVolume(
    Message& message, std::string& seriesId, std::string& why, LoadMonitor* monitor)
{
    VolumeHeader h;
    if (!decodeVolumeHeader(message, h, why))
        return nullptr;
    std::unique_ptr<VolumeObject> volume = decodeVolume(message, h, why, monitor);
    if (volume)
        seriesId = h.seriesId;
    return volume;
}

// ---- pictures ----

std::string encodePictureHeader(const PictureHeader& h)
{
    PayloadWriter w;
    w.u32(h.width).u32(h.height).u32(h.pixelFormat).u64(h.bytesPerLine);
    w.u32(uint32_t(h.colours.size()));
    for (uint32_t c : h.colours)
        w.u32(c);
    w.f64(h.spacing[0]).f64(h.spacing[1]).str(h.convertedFrom);
    return w.bytes();
}

bool decodePictureHeader(const Message& message, PictureHeader& h, std::string& why)
{
    PayloadReader r(message.payload);
    h = PictureHeader();
    h.width = r.u32();
    h.height = r.u32();
    h.pixelFormat = r.u32();
    h.bytesPerLine = r.u64();
    const uint32_t colours = r.u32();
    if (!r.ok() || colours > kLargestPalette) {
        why = "a damaged picture description";
        return false;
    }
    h.colours.resize(colours);
    for (uint32_t& c : h.colours)
        c = r.u32();
    h.spacing[0] = r.f64();
    h.spacing[1] = r.f64();
    h.convertedFrom = r.str(kLargestText);
    if (!r.whole()) {
        why = "a damaged picture description";
        return false;
    }
    if (h.width == 0 || h.height == 0 || h.width > kLargestSide || h.height > kLargestSide) {
        why = "a picture of " + std::to_string(h.width) + " x " + std::to_string(h.height) + " pixels";
        return false;
    }
    // A row holds at least a bit a pixel (Qt's one-bit pictures), at most 16 bytes (64-bit
    // RGBA) and the padding to a whole number of 32-bit words.
    constexpr uint64_t kMostBytesPerPixel = 16;
    if (h.bytesPerLine < (uint64_t(h.width) + 7) / 8 || h.bytesPerLine > uint64_t(h.width) * kMostBytesPerPixel + 4) {
        why = "a picture whose rows of " + std::to_string(h.bytesPerLine) + " bytes do not fit its width";
        return false;
    }
    for (double s : h.spacing) {
        if (!std::isfinite(s) || s < kSmallestSpacing || s > kLargestLength) {
            why = "a picture whose pixel spacing is not sound";
            return false;
        }
    }
    return true;
}

SharedBlock mapPicture(Message& message, const PictureHeader& h, uint64_t mostBytes, std::string& why)
{
    const uint64_t bytes = pictureBytes(h);
    const uint64_t most = std::min(mostBytes, largestAnswerBytes());
    if (bytes > most) {
        why =
            "a picture of " + std::to_string(bytes) + " bytes, more than the " + std::to_string(most) + " it may take";
        return SharedBlock();
    }
    if (!message.descriptor.valid()) {
        why = "a picture without pixels";
        return SharedBlock();
    }
    return SharedBlock::mapReceived(std::move(message.descriptor), size_t(bytes), why);
}

// ---- meshes ----

std::string encodeMeshHeader(const MeshHeader& h)
{
    PayloadWriter w;
    w.u32(h.vertices).u32(h.triangles).u8(h.scalarColour ? 1 : 0).u8(h.smoothShading ? 1 : 0);
    return w.bytes();
}

size_t meshBytes(const MeshHeader& h)
{
    return size_t(h.vertices) * kMeshFloatsPerVertex * sizeof(float) + size_t(h.triangles) * 3 * sizeof(uint32_t);
}

std::unique_ptr<MeshObject> decodeMesh(Message& message, std::string& why, const MeshLimit& most)
{
    PayloadReader r(message.payload);
    MeshHeader h;
    h.vertices = r.u32();
    h.triangles = r.u32();
    const uint8_t colour = r.u8(), smooth = r.u8();
    if (!r.whole() || colour > 1 || smooth > 1) {
        why = "a damaged mesh description";
        return nullptr;
    }
    h.scalarColour = colour == 1;
    h.smoothShading = smooth == 1;
    if (h.vertices == 0 || h.triangles == 0 || h.triangles > std::numeric_limits<uint32_t>::max() / 3) {
        why = "a mesh without triangles";
        return nullptr;
    }
    if (meshBytes(h) > largestAnswerBytes()) {
        why = "a mesh of " + std::to_string(meshBytes(h) >> 20) + " MB, more than the reader program may hold";
        return nullptr;
    }
    // Nor more than its file can hold: a few hundred bytes cannot give a million triangles, however
    // much room the budget leaves.
    if (h.vertices > most.vertices || h.triangles > most.triangles) {
        why = "a mesh of " + std::to_string(h.vertices) + " vertices and " + std::to_string(h.triangles) +
              " triangles, more than its file can hold (" + std::to_string(most.vertices) + " and " +
              std::to_string(most.triangles) + ")";
        return nullptr;
    }
    if (!message.descriptor.valid()) {
        why = "a mesh without vertices";
        return nullptr;
    }
    SharedBlock block = SharedBlock::mapReceived(std::move(message.descriptor), meshBytes(h), why);
    if (!block.valid())
        return nullptr;
    // Copied and checked in parts side by side: most of the time goes to the new arrays' pages.
    // The copy is what is checked and kept. Each part keeps its first fault; the first of all is
    // the one said.
    const size_t floats = size_t(h.vertices) * kMeshFloatsPerVertex, indexCount = size_t(h.triangles) * 3;
    std::unique_ptr<float[]> vertices(new float[floats]);
    std::unique_ptr<uint32_t[]> indices(new uint32_t[indexCount]);
    adviseLargePages(vertices.get(), floats * sizeof(float));
    adviseLargePages(indices.get(), indexCount * sizeof(uint32_t));
    const float* mappedFloats = reinterpret_cast<const float*>(block.data());
    const uint32_t* mappedIndices = reinterpret_cast<const uint32_t*>(block.data() + floats * sizeof(float));
    constexpr size_t kPart = size_t(1) << 20; // values
    const size_t floatParts = (floats + kPart - 1) / kPart, indexParts = (indexCount + kPart - 1) / kPart;
    std::vector<size_t> faults(floatParts + indexParts, SIZE_MAX);
    sidebyside::forEachIndex(
        floatParts + indexParts,
        [&](size_t part) {
            if (part < floatParts) {
                const size_t begin = part * kPart, end = std::min(floats, begin + kPart);
                std::memcpy(vertices.get() + begin, mappedFloats + begin, (end - begin) * sizeof(float));
                const size_t at = firstNotFinite(vertices.get() + begin, end - begin);
                faults[part] = at < end - begin ? begin + at : SIZE_MAX;
            } else {
                const size_t begin = (part - floatParts) * kPart, end = std::min(indexCount, begin + kPart);
                std::memcpy(indices.get() + begin, mappedIndices + begin, (end - begin) * sizeof(uint32_t));
                const size_t at = firstNotBelow(indices.get() + begin, end - begin, h.vertices);
                faults[part] = at < end - begin ? begin + at : SIZE_MAX;
            }
        },
        1);
    for (size_t part = 0; part < faults.size(); ++part) {
        const size_t i = faults[part];
        if (i == SIZE_MAX)
            continue;
        if (part < floatParts)
            why = "a mesh whose vertex " + std::to_string(i / kMeshFloatsPerVertex) + " is not finite";
        else
            why = "a mesh whose triangle names vertex " + std::to_string(mappedIndices[i]) + " of " +
                  std::to_string(h.vertices);
        return nullptr;
    }
    auto mesh = std::make_unique<MeshObject>();
    if (!mesh->setInterleavedGeometry(
            std::move(vertices), h.vertices, std::move(indices), h.triangles, h.scalarColour, h.smoothShading)) {
        why = "a mesh whose vertices or triangles are not sound";
        return nullptr;
    }
    return mesh;
}

} // namespace readerio
