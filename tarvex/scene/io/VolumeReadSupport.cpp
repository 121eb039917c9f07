#include "scene/io/VolumeReadSupport.h"

#include "shell/log/Log.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include "itkImageFileWriter.h"
#include "itkNiftiImageIO.h"

#include <zlib.h>

#include <cstdio>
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

    // Compresses `from` into a gzip file `to` at `level`; throws on any failure.
    void gzipFile(const std::string& from, const std::string& to, int level)
    {
        std::ifstream in(from, std::ios::binary);
        if (!in)
            itkGenericExceptionMacro(<< "Could not read " << from);
        const std::string mode = "wb" + std::to_string(level);
        gzFile out = gzopen(to.c_str(), mode.c_str());
        if (!out)
            itkGenericExceptionMacro(<< "Could not write " << to);
        gzbuffer(out, 1 << 20);
        std::vector<char> chunk(4 << 20);
        bool ok = true;
        while (ok && in) {
            in.read(chunk.data(), std::streamsize(chunk.size()));
            const std::streamsize got = in.gcount();
            if (got > 0)
                ok = gzwrite(out, chunk.data(), unsigned(got)) == int(got);
        }
        ok = ok && in.eof();
        if (gzclose(out) != Z_OK || !ok)
            itkGenericExceptionMacro(<< "Could not write " << to);
    }

    // Removes a file when it goes, unless released.
    struct RemoveOnExit
    {
        std::string path;
        ~RemoveOnExit()
        {
            if (!path.empty())
                std::remove(path.c_str());
        }
    };

} // namespace

void writeNifti(const VolumeImageType* image, const DirectionMatrix& direction, const std::string& file)
{
    ScopedCNumericLocale cNumbers;
    auto view = VolumeImageType::New();
    view->CopyInformation(image);
    view->SetRegions(image->GetBufferedRegion());
    view->SetPixelContainer(const_cast<VolumeImageType::PixelContainer*>(image->GetPixelContainer()));
    view->SetDirection(direction);

    // The NIfTI library reports a file it cannot open on stderr only, and the writer then
    // returns as if it had written; so the file itself is the proof.
    QFileInfo target(QFile::decodeName(QByteArray::fromStdString(file)));
    const bool existed = target.exists();
    const QDateTime before = existed ? target.lastModified() : QDateTime();
    if (target.isDir())
        itkGenericExceptionMacro(<< "Could not write " << file << ": a folder of that name exists");

    // The image library writes ".nii.gz" at zlib's default level whatever level it is given,
    // several times slower than the fastest level for a file a few per cent smaller. So a
    // compressed file is written plain beside the target, compressed from there at
    // kNiftiGzipLevel and moved over the target only when complete: a failed save leaves the
    // old file as it was.
    const bool compressed = file.size() > 3 && file.compare(file.size() - 3, 3, ".gz") == 0;
    const std::string stem = compressed ? file.substr(0, file.size() - 3) : file;
    const std::string plain =
        compressed ? stem + ".saving" + std::to_string(QCoreApplication::applicationPid()) + ".nii" : file;
    RemoveOnExit plainGoes {compressed ? plain : std::string()};

    auto writer = itk::ImageFileWriter<VolumeImageType>::New();
    writer->SetImageIO(itk::NiftiImageIO::New());
    writer->SetFileName(plain);
    writer->SetInput(view);
    writer->Update();

    if (compressed) {
        const QFileInfo written(QFile::decodeName(QByteArray::fromStdString(plain)));
        if (!written.exists() || written.size() == 0)
            itkGenericExceptionMacro(<< "Could not write " << file);
        const std::string packed = plain + ".gz";
        RemoveOnExit packedGoes {packed};
        gzipFile(plain, packed, kNiftiGzipLevel);
        if (std::rename(packed.c_str(), file.c_str()) != 0)
            itkGenericExceptionMacro(<< "Could not write " << file);
        packedGoes.path.clear();
    }

    target.refresh();
    if (!target.exists() || target.size() == 0 || (existed && target.lastModified() == before))
        itkGenericExceptionMacro(<< "Could not write " << file);
}

} // namespace volio
