#include "scene/io/volume/MetaImageVoxels.h"

#include "scene/io/volume/GzipStreams.h"
#include "scene/io/volume/MetaImageFiles.h"
#include "scene/io/volume/VolumeReadSupport.h"
#include "scene/io/reader/ReaderChannel.h"
#include "scene/io/SideBySide.h"

#include <QByteArray>
#include <QList>

#include "itkByteSwapper.h"
#include "itkImage.h"
#include "itkMetaImageIO.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace metaimage {

namespace {

    // Closes the descriptor it holds.
    struct OpenedFile
    {
        int fd = -1;
        OpenedFile() = default;
        OpenedFile(const OpenedFile&) = delete;
        OpenedFile& operator=(const OpenedFile&) = delete;
        ~OpenedFile()
        {
            if (fd >= 0)
                ::close(fd);
        }
    };

    // Reads `n` bytes at `offset` of `fd` into `to`; false when the file ends first or fails.
    bool readAt(int fd, char* to, size_t n, uint64_t offset)
    {
        while (n > 0) {
            const ssize_t got = ::pread(fd, to, n, static_cast<off_t>(offset));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            to += got;
            n -= size_t(got);
            offset += uint64_t(got);
        }
        return true;
    }

    // Parts read side by side at most: reads from cached pages gain little past it, and the
    // writes wait for each other.
    constexpr size_t kReadingThreads = 4;

} // namespace

VolumeImagePointer readPlainVoxelsThroughDescriptor(
    const VolumeImageType* info, itk::ImageIOBase* io, const std::string& file, volio::FitReport& fit)
{
    auto* metaIO = dynamic_cast<itk::MetaImageIO*>(io);
    if (!metaIO || !metaIO->GetMetaImagePointer())
        return nullptr;
    const MetaImage& meta = *metaIO->GetMetaImagePointer();
    using C = itk::IOComponentEnum;
    const C type = io->GetComponentType();
    const bool wide = type == C::SHORT || type == C::USHORT;
    auto image = VolumeImageType::New();
    image->CopyInformation(info);
    image->SetRegions(info->GetLargestPossibleRegion());
    image->SetMetaDataDictionary(info->GetMetaDataDictionary());
    // The program's containers (a SharedVoxels) hold large images in such memory, no others do.
    if ((!wide && type != C::CHAR && type != C::UCHAR) || io->GetNumberOfComponents() != 1 ||
        io->GetNumberOfDimensions() != 3 || meta.CompressedData() || !meta.ElementDataFileName() ||
        std::strcmp(image->GetPixelContainer()->GetNameOfClass(), "SharedVoxels") != 0)
        return nullptr;
    // The voxel files as the library names them: one, or one a slice.
    HeaderText text;
    text.dims = 3;
    text.dataFile = QByteArray(meta.ElementDataFileName());
    const long long slices = static_cast<long long>(io->GetDimensions(2));
    QList<QByteArray> names;
    forEachVoxelFile(file, text, slices, [&](const QByteArray& name) {
        names.append(name);
        return names.size() < slices;
    });
    const bool oneFile = !text.dataFile.startsWith("LIST") && !text.dataFile.contains('%');
    // Slice files with header bytes of their own are left to the library.
    if (names.isEmpty() || (oneFile ? names.size() != 1 : names.size() != slices || meta.HeaderSize() != 0))
        return nullptr;

    const size_t stored = wide ? 2 : 1;
    const size_t voxels = image->GetLargestPossibleRegion().GetNumberOfPixels();
    const size_t fileVoxels = oneFile ? voxels : voxels / size_t(slices);
    image->Allocate();
    char* into = reinterpret_cast<char*>(image->GetBufferPointer());
    if (!readerio::SharedBlock::writableHere(into)) {
        image->GetPixelContainer()->Initialize();
        return nullptr;
    }
    // As the library's ElementByteOrderFix after its read: the header's order against this
    // machine's (the image library's reader reports no order of its own for MetaImage).
    const bool swapped = wide && meta.BinaryDataByteOrderMSB() != itk::ByteSwapper<short>::SystemIsBigEndian();

    const uint64_t fileBytes = uint64_t(fileVoxels) * stored;
    // Opens voxel file `f` into `opened` and says where its voxels start.
    auto open = [&](size_t f, OpenedFile& opened) {
        const QByteArray& name = names.at(int(f));
        opened.fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
        struct stat info;
        if (opened.fd < 0 || ::fstat(opened.fd, &info) != 0 || !S_ISREG(info.st_mode))
            itkGenericExceptionMacro(<< "Cannot read the voxel file " << name.constData());
        // The library skips the header bytes given, or takes the file's last bytes for -1.
        uint64_t firstByte = meta.HeaderSize() > 0 ? uint64_t(meta.HeaderSize()) : 0;
        if (meta.HeaderSize() == -1 && uint64_t(info.st_size) >= fileBytes)
            firstByte = uint64_t(info.st_size) - fileBytes;
        return firstByte;
    };
    // Reads voxels `first` to `first + n` of file `f` (open as `fd`, its voxels from `firstByte`)
    // as stored, and writes them into the shared memory as 16-bit voxels.
    std::atomic<uint64_t> clamped {0};
    auto readPart = [&](size_t f, int fd, uint64_t firstByte, size_t first, size_t n) {
        // Each thread's buffers, kept from part to part.
        thread_local std::vector<char> part;
        thread_local std::vector<short> widened;
        if (part.size() < n * stored)
            part.resize(n * stored);
        if (!readAt(fd, part.data(), n * stored, firstByte + uint64_t(first) * stored))
            itkGenericExceptionMacro(<< "The voxel file " << names.at(int(f)).constData() << " holds fewer than the "
                                     << fileBytes << " bytes its voxels need");
        const void* from = part.data();
        if (wide) {
            if (swapped)
                for (size_t i = 0; i < n; ++i)
                    std::swap(part[2 * i], part[2 * i + 1]);
            // As foldWrappedUnsigned does after the library's read, here before the voxels
            // are stored: each page of the shared memory is then touched only once.
            if (type == C::USHORT) {
                auto* p = reinterpret_cast<uint16_t*>(part.data());
                uint64_t over = 0;
                for (size_t i = 0; i < n; ++i)
                    if (p[i] > 32767) {
                        p[i] = 32767;
                        ++over;
                    }
                clamped += over;
            }
        } else if (type == C::CHAR) {
            const auto* p = reinterpret_cast<const signed char*>(part.data());
            widened.assign(p, p + n);
            from = widened.data();
        } else {
            const auto* p = reinterpret_cast<const unsigned char*>(part.data());
            widened.assign(p, p + n);
            from = widened.data();
        }
        const size_t at = (f * fileVoxels + first) * sizeof(short);
        if (!readerio::SharedBlock::writeInto(into + at, from, n * sizeof(short)))
            itkGenericExceptionMacro(<< "Could not read " << file << ": its voxels could not be stored");
    };

    // Parts of a whole number of voxels read side by side: the reads from the files' cached
    // pages go on at once, and each part is written as soon as it is read (the writes into the
    // shared memory wait for each other). A volume in one file is opened once and read in
    // parts; slice files each by one thread, opened and closed by it, so that no more are open
    // at once than threads read.
    const size_t partVoxels = gzipstreams::kPartBytes / sizeof(short);
    if (oneFile) {
        OpenedFile opened;
        const uint64_t firstByte = open(0, opened);
        sidebyside::forEachIndex((fileVoxels + partVoxels - 1) / partVoxels,
            [&](size_t index) {
                const size_t first = index * partVoxels;
                readPart(0, opened.fd, firstByte, first, std::min(partVoxels, fileVoxels - first));
            },
            1, kReadingThreads);
    } else {
        sidebyside::forEachIndex(
            size_t(names.size()),
            [&](size_t f) {
                OpenedFile opened;
                const uint64_t firstByte = open(f, opened);
                for (size_t first = 0; first < fileVoxels; first += partVoxels)
                    readPart(f, opened.fd, firstByte, first, std::min(partVoxels, fileVoxels - first));
            },
            1, kReadingThreads);
    }
    fit.clamped += clamped;
    return image;
}

} // namespace metaimage
