#include "scene/io/VolumeReadSupport.h"

#include "shell/log/Log.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include "itkImageFileWriter.h"
#include "itkNiftiImageIO.h"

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

    auto writer = itk::ImageFileWriter<VolumeImageType>::New();
    writer->SetImageIO(itk::NiftiImageIO::New());
    writer->SetFileName(file);
    writer->SetInput(view);
    writer->Update();

    target.refresh();
    if (!target.exists() || target.size() == 0 || (existed && target.lastModified() == before))
        itkGenericExceptionMacro(<< "Could not write " << file);
}


} // namespace volio
