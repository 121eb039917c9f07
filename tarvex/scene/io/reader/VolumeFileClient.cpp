/*
 * Encodes and checks the reader program's VolumeFile answer, and runs a volume file read in that
 * program. The answer's payload is a window part (flag, width, level) followed by a volume
 * description. decodeVolumeFileHeader checks both and holds the voxel count to what the named
 * files can give before decodeVolumeFile or decodeVolumeFileImage map the voxels from the
 * message's descriptor. readVolumeFileInProgram builds the job and bounds the answer by the files'
 * sizes. It hands runReader a callback that accepts one answer: header first, then the
 * workstation's room, then the volume.
 */
#include "scene/io/reader/VolumeFileClient.h"

#include "log/Log.h"
#include "scene/images/VolumeObject.h"
#include "scene/io/LoadMonitor.h"
#include "scene/io/ReadingRoom.h"
#include "scene/io/volume/VolumeLoadProgress.h"
#include "scene/io/volume/VolumeReadSupport.h"
#include "scene/io/reader/ReaderLimits.h"
#include "scene/io/reader/ReaderProcess.h"

#include <QByteArray>
#include <QFile>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include <sys/stat.h>

namespace readerio {

namespace {

    // The window's part in front of the volume's description: a flag and two doubles.
    constexpr size_t kWindowBytes = 1 + 2 * sizeof(double);

} // namespace

// One byte (1 or 0) and two doubles, 17 bytes with 8-byte doubles, then the volume description
// appended as is.
std::string encodeVolumeFileHeader(const VolumeFileHeader& h)
{
    PayloadWriter w;
    w.u8(h.window ? 1 : 0).f64(h.windowWidth).f64(h.windowLevel);
    return w.bytes() + encodeVolumeHeader(h.volume);
}

uint64_t mostVoxelsOfFiles(const std::vector<std::string>& files, bool compressed)
{
    uint64_t bytes = 0;
    for (const std::string& file : files) {
        struct stat st;
        // The sum saturates at the largest uint64_t instead of wrapping, so huge files cannot make
        // the bound small. For example, uncompressed files of 1000 and 3000 bytes give 4000
        // voxels.
        if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
            bytes = uint64_t(st.st_size) > std::numeric_limits<uint64_t>::max() - bytes
                        ? std::numeric_limits<uint64_t>::max()
                        : bytes + uint64_t(st.st_size);
    }
    if (!compressed)
        return bytes;
    // Multiplication saturates the same way: any sum above max / kLargestDeflateRatio gives the
    // maximum.
    return bytes > std::numeric_limits<uint64_t>::max() / kLargestDeflateRatio ? std::numeric_limits<uint64_t>::max()
                                                                               : bytes * kLargestDeflateRatio;
}

bool decodeVolumeFileHeader(const Message& message, uint64_t mostVoxels, VolumeFileHeader& h, std::string& why)
{
    h = VolumeFileHeader();
    if (message.payload.size() < kWindowBytes) {
        why = "a damaged volume description";
        return false;
    }
    // A copy of just the window part, so whole() confirms exactly those bytes were read.
    const std::string windowBytes = message.payload.substr(0, kWindowBytes);
    PayloadReader r(windowBytes);
    const uint8_t window = r.u8();
    h.windowWidth = r.f64();
    h.windowLevel = r.f64();
    h.window = window == 1;
    // A flag byte other than 0 or 1 is refused. With the flag set, width and level must be finite
    // and the width not negative.
    if (!r.whole() || window > 1 ||
        (h.window && !(std::isfinite(h.windowWidth) && std::isfinite(h.windowLevel) && h.windowWidth >= 0))) {
        why = "a damaged volume description";
        return false;
    }
    Message volume;
    volume.type = MessageType::Volume;
    // The rest is rewrapped as a Volume message so the ordinary volume decoding checks it.
    volume.payload = message.payload.substr(kWindowBytes);
    if (!decodeVolumeHeader(volume, h.volume, why))
        return false;
    if (!h.volume.seriesId.empty() || !h.volume.name.empty() || !h.volume.modality.empty() || h.volume.stack != 0) {
        why = "a volume file's volume with a series, name or modality";
        return false;
    }
    // Bytes are halved into 16-bit voxels: voxelBytes of 13107200 gives 6553600 voxels, refused
    // when the bound is lower.
    const uint64_t voxels = voxelBytes(h.volume) / sizeof(short);
    if (voxels > mostVoxels) {
        why = "a volume of " + std::to_string(voxels) + " voxels, more than its files can give (" +
              std::to_string(mostVoxels) + ")";
        return false;
    }
    return true;
}

std::unique_ptr<VolumeObject> decodeVolumeFile(
    Message& message, const VolumeFileHeader& h, std::string& why, LoadMonitor* monitor)
{
    Message volume;
    volume.type = MessageType::Volume;
    volume.payload = message.payload.substr(kWindowBytes);
    // The descriptor is moved out, so one message can be decoded this way only once.
    volume.descriptor = std::move(message.descriptor);
    std::unique_ptr<VolumeObject> read = decodeVolume(volume, h.volume, why, monitor);
    if (!read)
        return nullptr;
    if (h.window)
        read->setWindowLevel(h.windowWidth, h.windowLevel);
    return read;
}

VolumeImagePointer decodeVolumeFileImage(Message& message, const VolumeFileHeader& h, std::string& why)
{
    Message volume;
    volume.type = MessageType::Volume;
    volume.payload = message.payload.substr(kWindowBytes);
    volume.descriptor = std::move(message.descriptor);
    return decodeVolumeImage(volume, h.volume, why);
}

} // namespace readerio

std::unique_ptr<VolumeObject> readVolumeFileInProgram(const QString& path, readerio::VolumeFileReading kind,
    const std::vector<std::string>& dataFiles, bool compressed, LoadMonitor* monitor)
{
    // A stop requested before the run returns null without starting the program.
    if (monitor) {
        if (monitor->stopRequested())
            return nullptr;
        monitor->reportProgress(0);
    }
    readerio::Job job;
    job.kind = readerio::JobKind::VolumeFile;
    readerio::VolumeFileJob& v = job.volumeFile;
    v.path = QFile::encodeName(path).toStdString();
    v.reading = kind;
    v.dataFiles = dataFiles;
    v.room = readingroom::workstationRoom();
    // The link through which the NIfTI library opens a mixed-case name is made here, where files
    // can be made; the program may open it, as it may open the file.
    std::optional<volio::NiftiLibraryName> libraryName;
    // libraryName lives until this function returns, past the run, and its path is the one the
    // program opens.
    if (kind == readerio::VolumeFileReading::Nifti)
        libraryName.emplace(v.path);
    v.libraryPath = libraryName ? libraryName->path() : v.path;
    std::vector<std::string> files = v.dataFiles;
    // The volume file itself counts toward the bound along with its voxel files.
    files.push_back(v.path);
    // Their size when the program was given them, or later (a file written while it is read has
    // grown): the larger holds more.
    const uint64_t mostGiven = readerio::mostVoxelsOfFiles(files, compressed);

    std::unique_ptr<VolumeObject> volume;
    std::string beyondRoom;
    auto takeVolume = [&](readerio::Message& message, std::string& why) {
        // Anything but the first VolumeFile answer is treated as a lie, including a second one
        // after a volume was taken or refused for room.
        if (message.type != readerio::MessageType::VolumeFile || volume || !beyondRoom.empty()) {
            why = "another answer than the one volume asked for";
            return false;
        }
        readerio::VolumeFileHeader h;
        if (!readerio::decodeVolumeFileHeader(
                message, std::max(mostGiven, readerio::mostVoxelsOfFiles(files, compressed)), h, why))
            return false;
        // A volume the workstation has no room for is not the program's lie: the room may have
        // shrunk since it looked.
        beyondRoom = readingroom::beyondRoom(readerio::answerBytes(h.volume), "the volume read");
        // Returning true keeps the run going without taking the voxels; the refusal is logged once
        // the run ends.
        if (!beyondRoom.empty())
            return true;
        volume = readerio::decodeVolumeFile(message, h, why, monitor);
        return volume != nullptr;
    };
    // The program's reading fills the first part of the bar when the CPU gradient, computed
    // here as the volume is taken, fills the rest.
    volprogress::ReadingPart reading(monitor);
    const readerio::RunEnd end = readerio::runReader(job, -1, reading.monitor(), takeVolume);
    // A stopped run returns null with nothing logged.
    if (end.kind == readerio::RunEnd::Kind::Stopped)
        return nullptr;
    if (end.kind == readerio::RunEnd::Kind::Failed) {
        LOG << QStringLiteral("Cannot read %1: the reader program %2; nothing loaded").arg(path, end.why);
        return nullptr;
    }
    // Room is checked before the program's own verdict, so this message wins even when the program
    // reports success.
    if (!beyondRoom.empty()) {
        LOG << QStringLiteral("Cannot read %1: %2").arg(path, QString::fromStdString(beyondRoom));
        return nullptr;
    }
    // A refusal was logged by the program.
    if (!end.done.ok || !volume) {
        if (!end.done.why.empty())
            LOG << QStringLiteral("Cannot read %1: %2").arg(path, QString::fromStdString(end.done.why));
        return nullptr;
    }
    // A stop that comes after the volume was taken still discards it.
    if (monitor && monitor->stopRequested())
        return nullptr;
    if (monitor)
        monitor->reportProgress(100);
    return volume;
}
