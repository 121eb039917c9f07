// The DICOM folder job: the folder's series read by the image library, each volume sent as it
// is read, with what the workstation keeps of its tags.

#include "log/Log.h"
#include "scene/io/reader/ProgramJobs.h"
#include "scene/io/reader/ReaderJobs.h"
#include "scene/io/reader/ReaderLimits.h"
#include "scene/io/reader/ReaderTestHooks.h"
#include "scene/io/reader/SharedVoxels.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include "itkMetaDataObject.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

namespace readerprogram {

using namespace readerio;

namespace {

    void sendVolume(Answers& answers, readerjobs::SeriesVolume&& read)
    {
        const VolumeImageType* image = read.image;
        VolumeHeader h;
        h.seriesId = read.seriesId;
        h.stack = read.stack;
        h.name = read.name.substr(0, kLargestText);
        h.modality = read.modality.substr(0, kLargestText);
        h.valueScale = read.valueScale;
        for (std::string* text : {&h.valueScale.doseUnits, &h.valueScale.doseType, &h.valueScale.doseSummationType})
            text->resize(std::min(text->size(), kLargestText));
        const auto region = image->GetBufferedRegion();
        for (unsigned i = 0; i < 3; ++i) {
            h.size[i] = region.GetSize(i);
            h.origin[i] = image->GetOrigin()[i];
            h.spacing[i] = image->GetSpacing()[i];
            for (unsigned j = 0; j < 3; ++j)
                h.direction[3 * i + j] = image->GetDirection()(i, j);
        }
        // What the workstation would refuse is refused here, by the file it came from: the
        // workstation takes a lie for a program that cannot be believed again.
        const QString file = QFileInfo(QFile::decodeName(QByteArray::fromStdString(read.firstFile))).fileName();
        const QString series = QString::fromStdString(h.seriesId.substr(0, kLargestUid));
        std::string fault = volumeGeometryFault(h.origin, h.spacing, h.direction);
        for (uint64_t s : h.size)
            if (s == 0 || s > kLargestSide)
                fault = "a side of " + std::to_string(s) + " voxels";
        if (h.seriesId.size() > kLargestText)
            fault = "a key of " + std::to_string(h.seriesId.size()) + " bytes";
        if (!fault.empty()) {
            LOG << QStringLiteral("The DICOM series %1 of the file %2 is not read: its volume would have %3")
                       .arg(series, file, QString::fromStdString(fault));
            return;
        }
        // Tags longer than the channel takes are left out of the copy the workstation keeps (large
        // binary values, which the volume never shows); so are tags beyond the most it takes in all,
        // counted at what each costs it.
        uint64_t budget = kLargestTagBytes;
        const itk::MetaDataDictionary& tags = image->GetMetaDataDictionary();
        // Public elements (even groups) before private ones: the volume shows and exports those.
        std::vector<std::string> keys = tags.GetKeys();
        std::stable_partition(keys.begin(), keys.end(), [](const std::string& key) {
            return key.size() < 4 || !std::isxdigit(static_cast<unsigned char>(key[3])) ||
                   (std::stoi(key.substr(3, 1), nullptr, 16) & 1) == 0;
        });
        size_t leftOut = 0;
        for (const std::string& key : keys) {
            std::string value;
            if (!itk::ExposeMetaData<std::string>(tags, key, value) || key.size() > kLargestText ||
                value.size() > kLargestText)
                continue;
            if (h.tags.size() >= kLargestTagCount || tagCost(key.size(), value.size()) > budget) {
                ++leftOut;
                continue;
            }
            budget -= tagCost(key.size(), value.size());
            h.tags.emplace_back(key, value);
        }
        if (leftOut > 0)
            LOG << QStringLiteral(
                "The DICOM series %1 of the file %2 holds %3 tags; %4 of them are left out, more than a volume "
                "keeps (%5, or %6 MiB)")
                       .arg(series, file)
                       .arg(keys.size())
                       .arg(leftOut)
                       .arg(kLargestTagCount)
                       .arg(kLargestTagBytes >> 20);
        sendVoxels(answers, MessageType::Volume, encodeVolumeHeader(h), read.image);
    }

} // namespace

Done runDicomFolderJob(
    const Job& job, const std::vector<std::string>& folderFiles, Answers& answers, LoadMonitor& monitor)
{
    readerjobs::DicomFolderOptions options;
    options.leftOut.insert(job.dicom.leftOut.begin(), job.dicom.leftOut.end());
    options.skippedSeries.insert(job.dicom.skippedSeries.begin(), job.dicom.skippedSeries.end());
    options.alreadyRead = job.dicom.alreadyRead;
    options.oneFileAtATime = job.dicom.oneFileAtATime;
    options.files = folderFiles;
    options.touching = [&](const Touching& t) { tellTouching(answers, t); };
    options.opening = readerhooks::beforeOpening;
    Done done;
    done.count = uint32_t(readerjobs::readDicomFolderHere(
        QFile::decodeName(QByteArray::fromStdString(job.dicom.folder)), &monitor,
        [&](readerjobs::SeriesVolume&& read) { sendVolume(answers, std::move(read)); }, options));
    done.ok = true;
    return done;
}

} // namespace readerprogram
