#include "scene/io/volume/LabelVolumeFile.h"

#include "log/Log.h"
#include "scene/images/LibraryMessage.h"
#include "scene/io/ReadingRoom.h"
#include "scene/io/volume/VolumeIO.h"
#include "scene/io/volume/VolumeReadSupport.h"
#include "scene/io/reader/ReaderJobs.h"
#include "scene/io/reader/ReaderProcess.h"
#include "scene/io/reader/VolumeFileClient.h"

#include <QByteArray>
#include <QFile>

#include "itkImageFileReader.h"
#include "itkNiftiImageIO.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

namespace {

// Reads `file` with voxels of type T and converts them to 16-bit labels, truncating toward
// zero as the toolkit's own conversion does. Null, with the offending value in `value`, when
// a voxel is not a number or lies outside the 16-bit range: the toolkit's cast of such a value
// is undefined, and a label that wrapped around would name another structure.
template <typename T> VolumeImagePointer readAs(const std::string& file, double& value)
{
    using Image = itk::Image<T, 3>;
    auto reader = itk::ImageFileReader<Image>::New();
    reader->SetImageIO(itk::NiftiImageIO::New());
    reader->SetFileName(file);
    reader->Update();
    const Image* in = reader->GetOutput();
    auto out = VolumeImageType::New();
    out->CopyInformation(in);
    out->SetRegions(in->GetLargestPossibleRegion());
    out->Allocate();
    out->SetMetaDataDictionary(in->GetMetaDataDictionary());
    const T* from = in->GetBufferPointer();
    short* to = out->GetBufferPointer();
    const size_t count = in->GetLargestPossibleRegion().GetNumberOfPixels();
    constexpr double lowest = std::numeric_limits<short>::min();
    constexpr double highest = std::numeric_limits<short>::max();
    for (size_t i = 0; i < count; ++i) {
        const double v = double(from[i]);
        if (!(v > lowest - 1 && v < highest + 1)) {
            value = v;
            return nullptr;
        }
        to[i] = static_cast<short>(v);
    }
    return out;
}

} // namespace

VolumeImagePointer readerjobs::readLabelVolumeHere(const QString& path, const std::string& libraryPath)
{
    const std::string given = QFile::encodeName(path).toStdString();
    // Saved under a name in any case, read under one the NIfTI library takes.
    std::optional<volio::NiftiLibraryName> madeName;
    if (libraryPath.empty())
        madeName.emplace(given);
    const std::string& file = madeName ? madeName->path() : libraryPath;
    try {
        // What would crash the image library's reader is refused first, as for volumes.
        checkNiftiFileForReading(path, file);
        auto io = itk::NiftiImageIO::New();
        io->SetFileName(file);
        io->ReadImageInformation();
        double value = 0;
        VolumeImagePointer image;
        switch (io->GetComponentType()) {
        case itk::IOComponentEnum::CHAR:
        case itk::IOComponentEnum::UCHAR:
        case itk::IOComponentEnum::SHORT: {
            // Every value of these fits; the toolkit converts them itself.
            auto reader = itk::ImageFileReader<VolumeImageType>::New();
            reader->SetImageIO(itk::NiftiImageIO::New());
            reader->SetFileName(file);
            reader->Update();
            image = reader->GetOutput();
            image->DisconnectPipeline();
            return image;
        }
        case itk::IOComponentEnum::USHORT:
        case itk::IOComponentEnum::FLOAT:
            image = readAs<float>(file, value); // exact for every 16-bit value
            break;
        default:
            image = readAs<double>(file, value);
            break;
        }
        if (!image)
            LOG << QStringLiteral("Cannot load the label file %1: a voxel holds %2, which is no 16-bit label")
                       .arg(path)
                       .arg(value);
        return image;
    } catch (itk::ExceptionObject& e) {
        volio::nameTheFileIn(e, file, given);
        LOG << QStringLiteral("ExceptionObject caught !") + libraryMessage(e);
        return nullptr;
    }
}

VolumeImagePointer readLabelVolumeFile(const QString& path)
{
    if (readerio::readersInProcess())
        return readerjobs::readLabelVolumeHere(path);
    readerio::Job job;
    job.kind = readerio::JobKind::VolumeFile;
    readerio::VolumeFileJob& v = job.volumeFile;
    v.path = QFile::encodeName(path).toStdString();
    v.reading = readerio::VolumeFileReading::NiftiLabels;
    v.room = readingroom::workstationRoom();
    // Looked at, not opened: a device or a pipe is not sent (the program would refuse it too).
    const std::string notRegular = readingroom::notRegularFile(v.path);
    if (!notRegular.empty()) {
        LOG << QStringLiteral("ExceptionObject caught !Cannot read %1: %2")
                   .arg(path, QString::fromStdString(notRegular));
        return nullptr;
    }
    // The link through which the NIfTI library opens a mixed-case name is made here, where files
    // can be made; the program may open it, as it may open the file.
    const volio::NiftiLibraryName libraryName(v.path);
    v.libraryPath = libraryName.path();
    const bool compressed = volio::isGzipName(v.path);
    const uint64_t mostGiven = readerio::mostVoxelsOfFiles({v.path}, compressed);

    VolumeImagePointer image;
    std::string beyondRoom;
    auto takeLabels = [&](readerio::Message& message, std::string& why) {
        if (message.type != readerio::MessageType::VolumeFile || image || !beyondRoom.empty()) {
            why = "another answer than the one label volume asked for";
            return false;
        }
        readerio::VolumeFileHeader h;
        if (!readerio::decodeVolumeFileHeader(
                message, std::max(mostGiven, readerio::mostVoxelsOfFiles({v.path}, compressed)), h, why))
            return false;
        beyondRoom = readingroom::beyondRoom(readerio::answerBytes(h.volume), "the labels read");
        if (!beyondRoom.empty())
            return true;
        image = readerio::decodeVolumeFileImage(message, h, why);
        return image != nullptr;
    };
    const readerio::RunEnd end = readerio::runReader(job, -1, nullptr, takeLabels);
    if (end.kind == readerio::RunEnd::Kind::Stopped)
        return nullptr;
    if (end.kind == readerio::RunEnd::Kind::Failed) {
        LOG << QStringLiteral("Cannot load the label file %1: the reader program %2; nothing loaded")
                   .arg(path, end.why);
        return nullptr;
    }
    if (!beyondRoom.empty()) {
        LOG << QStringLiteral("Cannot load the label file %1: %2").arg(path, QString::fromStdString(beyondRoom));
        return nullptr;
    }
    if (!end.done.ok || !image) {
        if (!end.done.why.empty())
            LOG << QStringLiteral("Cannot load the label file %1: %2").arg(path, QString::fromStdString(end.done.why));
        return nullptr;
    }
    return image;
}
