#include "scene/io/volume/RawVolumeReader.h"

#include "log/Log.h"
#include "scene/images/VolumeObject.h"
#include "scene/io/LoadMonitor.h"
#include "scene/io/ModelReaders.h"
#include "scene/io/ReadingRoom.h"
#include "scene/io/TextFormats.h"
#include "scene/io/volume/VolumeIO.h"
#include "scene/io/reader/ReaderJobs.h"
#include "scene/io/reader/ReaderProcess.h"
#include "scene/io/reader/VolumeFileClient.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "itkRawImageIO.h"

#include <cstdint>
#include <cstring>

namespace {

// A header is a handful of numbers; anything much longer is not one.
constexpr qint64 kMaxHeaderFileBytes = 1 << 16;

// What a ".hdr" file is when it holds the binary header of another format rather than the text
// of a raw volume's header: that of an Analyze 7.5 image or of a NIfTI pair, which begins with
// its own length (348 bytes, 540 for NIfTI-2) in either byte order and whose voxels lie in an
// ".img" file beside it. Empty for anything else.
QString binaryHeaderKind(const QByteArray& start)
{
    if (start.size() < 348)
        return {};
    int32_t size;
    std::memcpy(&size, start.constData(), 4);
    const auto magicAt = [&](int at, const char* magic) { return std::memcmp(start.constData() + at, magic, 4) == 0; };
    if ((size == 540 || size == 0x1c020000) && (magicAt(4, "ni2\0") || magicAt(4, "n+2\0")))
        return QStringLiteral("the header of a NIfTI-2 image");
    if (size != 348 && size != 0x5c010000)
        return {};
    if (magicAt(344, "ni1\0") || magicAt(344, "n+1\0"))
        return QStringLiteral("the header of a NIfTI-1 image stored as a .hdr/.img pair (its voxels in the .img file)");
    return QStringLiteral("the header of an Analyze 7.5 image (its voxels in the .img file beside it)");
}

} // namespace

std::optional<RawVolumeHeader> readRawVolumeHeader(const QString& hdrPath)
{
    auto refuse = [&](const QString& why) {
        LOG << QStringLiteral("Cannot read raw volume header \"%1\": %2; nothing loaded").arg(hdrPath, why);
        return std::nullopt;
    };

    // Looked at before it is opened: opening a pipe would wait for a writer.
    const std::string notRegular = readingroom::notRegularFile(QFile::encodeName(hdrPath).toStdString());
    if (!notRegular.empty())
        return refuse(QString::fromStdString(notRegular));
    QFile file(hdrPath);
    if (!file.open(QIODevice::ReadOnly))
        return refuse(file.errorString());
    const QByteArray text = file.read(kMaxHeaderFileBytes);
    const QString binary = binaryHeaderKind(text);
    if (!binary.isEmpty())
        return refuse(QStringLiteral("it is %1, not the text header of a raw 8-bit volume; such files are not read "
                                     "here (a NIfTI volume is read from a single .nii or .nii.gz file)")
                          .arg(binary));
    const std::vector<int64_t> n = parseLeadingIntegers(text.constData(), text.constData() + text.size(), 4);
    if (n.size() < 4)
        return refuse(QStringLiteral("it needs four integers (voxels along x, y, z and the header bytes), found %1")
                          .arg(n.size()));

    RawVolumeHeader h;
    for (int i = 0; i < 3; ++i) {
        if (n[size_t(i)] <= 0)
            return refuse(QStringLiteral("the sizes %1 x %2 x %3 are not all positive").arg(n[0]).arg(n[1]).arg(n[2]));
        h.size[i] = n[size_t(i)];
    }
    if (n[3] < 0)
        return refuse(QStringLiteral("the header size %1 is negative").arg(n[3]));
    h.headerBytes = n[3];

    uint64_t needed = 0;
    const uint64_t x = uint64_t(h.size[0]), y = uint64_t(h.size[1]), z = uint64_t(h.size[2]);
    if (__builtin_mul_overflow(x, y, &needed) || __builtin_mul_overflow(needed, z, &needed) ||
        __builtin_add_overflow(needed, uint64_t(h.headerBytes), &needed) || needed > uint64_t(INT64_MAX))
        return refuse(QStringLiteral("the sizes %1 x %2 x %3 are too large").arg(n[0]).arg(n[1]).arg(n[2]));

    const QFileInfo info(hdrPath);
    // Named as the header is, dots and all ("scan.v2.hdr", "scan.v2.buchar").
    h.voxelPath = QDir(info.path()).filePath(modelObjectName(hdrPath) + QStringLiteral(".buchar"));
    const QFileInfo voxels(h.voxelPath);
    const std::string voxelsNotRegular = readingroom::notRegularFile(QFile::encodeName(h.voxelPath).toStdString());
    if (!voxelsNotRegular.empty())
        return refuse(
            QStringLiteral("the voxel file \"%1\": %2").arg(h.voxelPath, QString::fromStdString(voxelsNotRegular)));
    if (!voxels.isFile())
        return refuse(QStringLiteral("the voxel file \"%1\" does not exist").arg(h.voxelPath));
    if (uint64_t(voxels.size()) < needed)
        return refuse(
            QStringLiteral("the voxel file \"%1\" holds %2 bytes, but %3 header bytes and %4 x %5 x %6 voxels need %7")
                .arg(h.voxelPath)
                .arg(voxels.size())
                .arg(h.headerBytes)
                .arg(h.size[0])
                .arg(h.size[1])
                .arg(h.size[2])
                .arg(needed));
    return h;
}

namespace {

// The image library's raw reader set up for the volume `h` describes.
itk::ImageIOBase::Pointer rawVolumeIO(const RawVolumeHeader& h)
{
    auto io = itk::RawImageIO<unsigned char, 3>::New();
    io->SetFileTypeToBinary();
    io->SetFileDimensionality(3);
    const double spacing[3] = {1.0, 1.0, 2.0};
    for (unsigned i = 0; i < 3; ++i) {
        io->SetDimensions(i, static_cast<itk::SizeValueType>(h.size[i]));
        io->SetSpacing(i, spacing[i]);
        io->SetOrigin(i, 0.0);
    }
    // Also switches off the IO's own guess of the header size from the file length.
    io->SetHeaderSize(static_cast<itk::SizeValueType>(h.headerBytes));
    return io;
}

} // namespace

readerjobs::VolumeFileRead readerjobs::readRawVolumeHere(const QString& hdrPath, LoadMonitor* monitor)
{
    const std::optional<RawVolumeHeader> h = readRawVolumeHeader(hdrPath);
    if (!h)
        return {};
    const itk::ImageIOBase::Pointer io = rawVolumeIO(*h);
    return readWithImageIOHere(io, h->voxelPath, monitor);
}

std::unique_ptr<VolumeObject> readRawVolume(const QString& hdrPath, LoadMonitor* monitor)
{
    if (monitor) {
        if (monitor->stopRequested())
            return nullptr;
        monitor->reportProgress(0);
    }
    // The header is text of the workstation's own format: read here, it names the one voxel
    // file, which the image library reads in the program.
    const std::optional<RawVolumeHeader> h = readRawVolumeHeader(hdrPath);
    if (!h)
        return nullptr;
    if (readerio::readersInProcess()) {
        const itk::ImageIOBase::Pointer io = rawVolumeIO(*h);
        return readVolumeWithImageIO(io, h->voxelPath, monitor);
    }
    return readVolumeFileInProgram(hdrPath, readerio::VolumeFileReading::RawVolume,
        {QFile::encodeName(h->voxelPath).toStdString()}, false, monitor);
}
