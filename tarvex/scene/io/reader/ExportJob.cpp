// The export job: the volume's slices the job names, written as DICOM files into the files the
// workstation made for them, from the voxels it sent in shared memory.

#include "scene/io/reader/ProgramJobs.h"
#include "scene/io/reader/ReaderJobs.h"
#include "scene/io/reader/ReaderLimits.h"
#include "scene/io/reader/ReaderTestHooks.h"
#include "scene/io/reader/SharedVoxels.h"

#include <QString>

#include "itkMultiThreaderBase.h"

#include <cstdint>
#include <string>
#include <utility>

#include <malloc.h>

namespace readerprogram {

using namespace readerio;

namespace {

    // The job's slices of the volume to export, over the job's shared memory (no copy).
    VolumeImagePointer exportedImage(const DicomExportJob& e, SharedBlock& voxels)
    {
        const uint64_t size[3] = {e.size[0], e.size[1], e.sliceCount};
        const int64_t index[3] = {e.index[0], e.index[1], e.index[2] + int64_t(e.firstSlice)};
        VolumeImagePointer image = imageWithGeometry(size, index, e.imageOrigin, e.imageSpacing, e.imageDirection);
        image->GetPixelContainer()->SetImportPointer(
            reinterpret_cast<short*>(voxels.data()), image->GetLargestPossibleRegion().GetNumberOfPixels(), false);
        return image;
    }

} // namespace

Done runExportJob(const Job& job, UniqueFd descriptor, Answers& answers, LoadMonitor& monitor)
{
    Done done;
    const DicomExportJob& e = job.dicomExport;
    std::string why;
    // The block holds the job's slices only.
    uint64_t voxels = 1;
    for (uint64_t s : e.size)
        voxels = s > 0 && s <= kLargestSide ? voxels * s : 0;
    const bool slicesInside = e.sliceCount > 0 && e.firstSlice < e.size[2] &&
                              e.sliceCount <= e.size[2] - e.firstSlice && e.index[2] >= -int64_t(kLargestSide) &&
                              e.index[2] <= int64_t(kLargestSide);
    voxels = slicesInside && e.size[2] > 0 ? voxels / e.size[2] * e.sliceCount : 0;
    SharedBlock block =
        voxels > 0 ? SharedBlock::mapReceived(std::move(descriptor), voxels * sizeof(short), why) : SharedBlock();
    if (!block.valid()) {
        done.why = "Saving DICOM failed: the volume did not reach the reader program";
        return done;
    }
    announce(answers, {{e.folder}, {}});
    // One slice's buffers after another: what is freed stays with the program for the next
    // slice, where handing it back to the system and taking it again costs a fault a page.
    // The library's threads are not needed for it.
    ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(1);
    const VolumeImagePointer image = exportedImage(e, block);
    QString failure;
    int error = 0;
    done.ok = readerjobs::writeDicomSlicesHere(image, e, &monitor, failure, &error);
    if (done.ok)
        readerhooks::afterExportWritten();
    done.error = error > 0 ? uint32_t(error) : 0;
    done.why = failure.toStdString();
    done.count = done.ok ? 1 : 0;
    return done;
}

} // namespace readerprogram
