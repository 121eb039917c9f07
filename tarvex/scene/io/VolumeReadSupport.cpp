#include "scene/io/VolumeReadSupport.h"

#include "log/Log.h"
#include "scene/images/LibraryMessage.h"
#include "scene/model/FileReplacement.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include "itkImageFileWriter.h"
#include "itkNiftiImageIO.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

namespace volio {

Storage storageOf(itk::IOComponentEnum type)
{
    using C = itk::IOComponentEnum;
    switch (type) {
    case C::UCHAR:
    case C::CHAR:
    case C::SHORT:
        return Storage::Short;
    case C::USHORT:
        return Storage::UnsignedShort;
    case C::FLOAT:
        return Storage::Float;
    case C::DOUBLE:
    case C::LDOUBLE:
        return Storage::Double;
    case C::INT:
        return Storage::Int;
    case C::UINT:
        return Storage::UInt;
    case C::ULONG:
    case C::LONG:
    case C::LONGLONG:
    case C::ULONGLONG:
        return Storage::Wide;
    default:
        // Unknown: let the library convert, as it would for any reader of 16-bit voxels.
        return Storage::Short;
    }
}

void warnIfLossy(const QString& source, const FitReport& fit)
{
    if (!fit.lossy())
        return;
    QStringList what;
    if (fit.clamped)
        what << QStringLiteral("%1 outside -32768..32767 clamped").arg(fit.clamped);
    if (fit.fractional)
        what << QStringLiteral("%1 fractional truncated").arg(fit.fractional);
    if (fit.notFinite)
        what << QStringLiteral("%1 not finite").arg(fit.notFinite);
    LOG << QStringLiteral("Warning: the values of %1 do not fit 16-bit signed voxels (%2)")
               .arg(source, what.join(QStringLiteral(", ")));
}

void foldWrappedUnsigned(VolumeImageType* image, FitReport& fit)
{
    const size_t n = image->GetLargestPossibleRegion().GetNumberOfPixels();
    short* p = image->GetBufferPointer();
    for (size_t i = 0; i < n; ++i) {
        if (p[i] < 0) {
            p[i] = std::numeric_limits<short>::max();
            ++fit.clamped;
        }
    }
}

namespace {

    // Compresses the file `from` into `to` as gzip at `level`. Empty on success, else why not
    // (for a failed write, the system's reason).
    QString gzipInto(const std::string& from, FileReplacement& to, int level)
    {
        std::ifstream in(from, std::ios::binary);
        if (!in)
            return QStringLiteral("the file written before compression cannot be read");
        z_stream z {};
        // 15 + 16: the largest window, in a gzip wrapper.
        if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            return QStringLiteral("the compressor could not start");
        std::vector<char> input(4 << 20), output(1 << 20);
        QString why;
        int flush = Z_NO_FLUSH;
        while (why.isEmpty() && flush != Z_FINISH) {
            in.read(input.data(), std::streamsize(input.size()));
            if (in.bad()) {
                why = QStringLiteral("the file written before compression cannot be read");
                break;
            }
            flush = in.eof() ? Z_FINISH : Z_NO_FLUSH;
            z.next_in = reinterpret_cast<Bytef*>(input.data());
            z.avail_in = uInt(in.gcount());
            do {
                z.next_out = reinterpret_cast<Bytef*>(output.data());
                z.avail_out = uInt(output.size());
                deflate(&z, flush);
                if (!to.write(output.data(), output.size() - z.avail_out)) {
                    why = to.errorString();
                    break;
                }
            } while (z.avail_out == 0);
        }
        deflateEnd(&z);
        return why;
    }

    // Empty when the single-file NIfTI at `file` holds every byte its header promises, else
    // what is wrong with it.
    QString niftiFileComplete(const std::string& file)
    {
        std::ifstream in(file, std::ios::binary | std::ios::ate);
        const std::streamoff size = in ? std::streamoff(in.tellg()) : -1;
        char header[348];
        in.seekg(0);
        if (size < 348 || !in.read(header, sizeof header))
            return QStringLiteral("the file is cut short in its header");
        int32_t headerSize;
        std::memcpy(&headerSize, header, 4);
        const bool swapped = headerSize != 348;
        auto fix = [swapped](char* p, size_t n) {
            if (swapped)
                std::reverse(p, p + n);
        };
        int16_t dim[8], bitpix;
        float offset;
        for (int i = 0; i < 8; ++i) {
            fix(header + 40 + 2 * i, 2);
            std::memcpy(&dim[i], header + 40 + 2 * i, 2);
        }
        fix(header + 72, 2);
        std::memcpy(&bitpix, header + 72, 2);
        fix(header + 108, 4);
        std::memcpy(&offset, header + 108, 4);
        if (dim[0] < 1 || dim[0] > 7 || bitpix <= 0 || !(offset >= 348))
            return QStringLiteral("the header written is not valid");
        int64_t bytes = bitpix / 8;
        for (int i = 1; i <= dim[0]; ++i)
            bytes *= std::max<int16_t>(dim[i], 1);
        const int64_t expected = int64_t(offset) + bytes;
        if (size != expected)
            return QStringLiteral("the file holds %1 bytes instead of %2").arg(size).arg(expected);
        return QString();
    }

} // namespace

void writeNifti(const VolumeImageType* image, const DirectionMatrix& direction, const std::string& file)
{
    ScopedCNumericLocale cNumbers;
    auto view = VolumeImageType::New();
    view->CopyInformation(image);
    view->SetRegions(image->GetBufferedRegion());
    view->SetPixelContainer(const_cast<VolumeImageType::PixelContainer*>(image->GetPixelContainer()));
    view->SetDirection(direction);

    const QString target = QFile::decodeName(QByteArray::fromStdString(file));
    // The one line the caller logs: the target's name (the temporary file means nothing to the
    // user) and the reason in plain words.
    const bool earlier = QFileInfo(target).isFile();
    const auto failed = [&](const QString& why, bool written) {
        itkGenericExceptionMacro(<< "Could not write " << file << ": " << why.toStdString()
                                 << (written && earlier ? "; the earlier file is kept" : ""));
    };
    if (QFileInfo(target).isDir())
        failed(QStringLiteral("a folder of that name exists"), false);

    // The file is written beside the target and moved over it only when complete, so a failed
    // save leaves the old file as it was. The image library writes ".nii.gz" at zlib's default
    // level whatever level it is given, several times slower than the fastest level for a file
    // a few per cent smaller; so a compressed file is written plain first and compressed from
    // there at kNiftiGzipLevel.
    const bool compressed = file.size() > 3 && file.compare(file.size() - 3, 3, ".gz") == 0;
    FileReplacement plain(target, QStringLiteral(".nii"));
    if (!plain.isOpen())
        failed(plain.errorString(), false);

    const qint64 voxelBytes = qint64(image->GetBufferedRegion().GetNumberOfPixels()) * qint64(sizeof(short));
    auto writer = itk::ImageFileWriter<VolumeImageType>::New();
    writer->SetImageIO(itk::NiftiImageIO::New());
    writer->SetFileName(plain.tempLocalPath());
    writer->SetInput(view);
    try {
        writer->Update();
    } catch (const itk::ExceptionObject& e) {
        const QString cause = plain.whyNoRoomFor(348 + voxelBytes);
        failed(cause.isEmpty() ? libraryMessage(e).replace(plain.tempPath(), target) : cause, true);
    }
    // The NIfTI library reports a failed write on stderr only and returns as if it had
    // written: the size the header promises is the proof, and the system says why it fell short.
    const QString whole = niftiFileComplete(plain.tempLocalPath());
    if (!whole.isEmpty()) {
        const QString cause = plain.whyNoRoomFor(348 + voxelBytes);
        failed(cause.isEmpty() ? whole : cause, true);
    }

    if (!compressed) {
        if (!plain.commit())
            failed(plain.errorString(), true);
        return;
    }
    FileReplacement packed(target, QStringLiteral(".nii.gz"));
    if (!packed.isOpen())
        failed(packed.errorString(), false);
    const QString why = gzipInto(plain.tempLocalPath(), packed, kNiftiGzipLevel);
    plain.discard();
    if (!why.isEmpty())
        failed(why, true);
    if (!packed.commit())
        failed(packed.errorString(), true);
}

} // namespace volio
