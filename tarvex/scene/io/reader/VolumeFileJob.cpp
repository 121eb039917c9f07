// The reader program's volume file jobs (ReaderJobs.h): the NIfTI, MetaImage and raw volume
// readers run here, in the program, and the workstation takes only the voxels, their placement
// and window.

#include "scene/io/reader/ReaderJobs.h"

#include "log/Log.h"
#include "scene/io/ReadingRoom.h"
#include "scene/io/reader/ReaderLimits.h"
#include "scene/io/reader/VolumeFileClient.h"

#include "itkMetaDataObject.h"

#include <QByteArray>
#include <QFile>

#include <algorithm>
#include <new>
#include <string>

namespace readerjobs {

namespace {

    using readerio::Done;

    // The volume's tags that are text, as many as the workstation keeps (ReaderLimits.h).
    void addTags(const VolumeImageType* image, readerio::VolumeHeader& h)
    {
        uint64_t budget = readerio::kLargestTagBytes;
        const itk::MetaDataDictionary& tags = image->GetMetaDataDictionary();
        for (const std::string& key : tags.GetKeys()) {
            std::string value;
            if (!itk::ExposeMetaData<std::string>(tags, key, value) || key.size() > readerio::kLargestText ||
                value.size() > readerio::kLargestText || h.tags.size() >= readerio::kLargestTagCount ||
                readerio::tagCost(key.size(), value.size()) > budget)
                continue;
            budget -= readerio::tagCost(key.size(), value.size());
            h.tags.emplace_back(key, value);
        }
    }

} // namespace

Done runVolumeFileJob(const readerio::VolumeFileJob& job, LoadMonitor* monitor, const VolumeFileHand& hand)
{
    // The room the workstation has: the reader's own checks measure against it.
    readingroom::setRoomOverride(std::max<uint64_t>(job.room, 1));
    const QString path = QFile::decodeName(QByteArray::fromStdString(job.path));
    const VolumeFileFormat format =
        job.reading == readerio::VolumeFileReading::MetaImage ? VolumeFileFormat::MetaImage : VolumeFileFormat::Nifti;
    Done done;
    try {
        VolumeFileRead read;
        if (job.reading == readerio::VolumeFileReading::NiftiLabels)
            read.image = readLabelVolumeHere(path, job.libraryPath);
        else if (job.reading == readerio::VolumeFileReading::RawVolume)
            read = readRawVolumeHere(path, monitor);
        else
            read = readVolumeFileHere(path, format, monitor, job.libraryPath);
        if (!read.image)
            return done;
        const VolumeImageType* image = read.image;
        readerio::VolumeFileHeader h;
        h.window = read.window;
        h.windowWidth = read.windowWidth;
        h.windowLevel = read.windowLevel;
        const auto region = image->GetBufferedRegion();
        std::string fault;
        for (unsigned i = 0; i < 3; ++i) {
            h.volume.size[i] = region.GetSize(i);
            h.volume.origin[i] = image->GetOrigin()[i];
            h.volume.spacing[i] = image->GetSpacing()[i];
            for (unsigned j = 0; j < 3; ++j)
                h.volume.direction[3 * i + j] = image->GetDirection()(i, j);
            if (h.volume.size[i] == 0 || h.volume.size[i] > readerio::kLargestSide)
                fault = "a side of " + std::to_string(h.volume.size[i]) + " voxels";
        }
        // What the workstation would refuse is refused here, by the file: the workstation takes a
        // lie for a program that cannot be believed again.
        if (fault.empty())
            fault = readerio::volumeGeometryFault(h.volume.origin, h.volume.spacing, h.volume.direction);
        if (!fault.empty()) {
            LOG << QStringLiteral("Cannot read %1: its volume would have %2").arg(path, QString::fromStdString(fault));
            return done;
        }
        addTags(image, h.volume);
        done.ok = hand(readerio::encodeVolumeFileHeader(h), image);
        done.count = done.ok ? 1 : 0;
        if (!done.ok)
            done.why = "its voxels could not be handed over";
    } catch (const std::bad_alloc&) {
        LOG << QStringLiteral("Not enough memory to read %1").arg(path);
    }
    return done;
}

} // namespace readerjobs
