#include "views/image2d/Image2DFiles.h"

#include "log/Log.h"
#include "scene/images/Image2DObject.h"
#include "scene/images/LibraryMessage.h"
#include "scene/io/PictureCheck.h"
#include "scene/io/ReadingRoom.h"
#include "scene/io/TiffPicture.h"
#include "scene/model/FileReplacement.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>

#include <algorithm>
#include <iterator>

#include <itkImage.h>
#include <itkImageFileWriter.h>
#include <itkRGBPixel.h>
#include <itkTIFFImageIO.h>

namespace image2d {

VolumeImagePointer toVolumeImage(const Image2DObject& object)
{
    const Image2DObject::RGBImagePointer& rgb = object.getImage();
    if (!rgb || !rgb->GetBufferPointer())
        return nullptr;
    const auto size2 = rgb->GetBufferedRegion().GetSize();
    VolumeImageType::SizeType size;
    size[0] = size2[0];
    size[1] = size2[1];
    size[2] = 1;
    VolumeImageType::RegionType region;
    region.SetSize(size);
    auto volume = VolumeImageType::New();
    volume->SetRegions(region);
    volume->Allocate();
    const double spacing[3] = {rgb->GetSpacing()[0], rgb->GetSpacing()[1], 1.0};
    const double origin[3] = {rgb->GetOrigin()[0], rgb->GetOrigin()[1], 0.0};
    volume->SetSpacing(spacing);
    volume->SetOrigin(origin);
    const auto* in = rgb->GetBufferPointer();
    short* out = volume->GetBufferPointer();
    const size_t n = size_t(size[0]) * size_t(size[1]);
    for (size_t i = 0; i < n; ++i)
        out[i] = short(in[i].GetRed());
    return volume;
}

namespace {

    // Written beside `path` and moved over it only when the file reads back whole, so a
    // failed save keeps the earlier picture.
    template <typename ImageType> bool writeTiff(const ImageType* image, const QString& path)
    {
        // One line in the user's words: the picture's name and why (the system's reason when
        // it has one, "the disk is full"), never the library's head or the temporary file.
        const bool earlier = QFileInfo(path).isFile();
        const auto failed = [&](const QString& why) {
            LOG << QStringLiteral("Cannot write %1: %2%3")
                       .arg(path, why, earlier ? QStringLiteral("; the earlier file is kept") : QString());
            return false;
        };
        FileReplacement file(path, QStringLiteral(".tif"));
        if (!file.isOpen())
            return failed(file.errorString());
        const qint64 pixelBytes =
            qint64(image->GetBufferedRegion().GetNumberOfPixels()) * qint64(sizeof(typename ImageType::PixelType));
        try {
            auto writer = itk::ImageFileWriter<ImageType>::New();
            writer->SetImageIO(itk::TIFFImageIO::New());
            writer->SetFileName(file.tempLocalPath());
            writer->SetInput(image);
            writer->Update();
        } catch (const itk::ExceptionObject& e) {
            const QString cause = file.whyNoRoomFor(pixelBytes);
            return failed(cause.isEmpty() ? libraryMessage(e).replace(file.tempPath(), path) : cause);
        }
        tiffpicture::Picture check;
        std::string error;
        if (!tiffpicture::readTiff(file.tempLocalPath(), check, error)) {
            const QString cause = file.whyNoRoomFor(pixelBytes);
            return failed(
                !cause.isEmpty()
                    ? cause
                    : QStringLiteral("the file written does not read back (%1)").arg(QString::fromStdString(error)));
        }
        if (!file.commit())
            return failed(file.errorString());
        return true;
    }

} // namespace

bool saveAsTiff(const Image2DObject& object, const QString& path)
{
    const QFileInfo info(path);
    if (info.suffix() != QLatin1String("tif")) {
        LOG << "unsupported file format!";
        return false;
    }
    if (info.fileName() == QLatin1String("mask.tif")) {
        LOG << "mask.tif is the name of the saved mask; choose another name for the image";
        return false;
    }
    if (!object.getImage() || !object.getImage()->GetBufferPointer()) {
        LOG << "no image to save";
        return false;
    }
    if (!writeTiff(object.getImage().GetPointer(), path))
        return false;
    if (object.getMask() && object.getMask()->GetBufferPointer())
        return writeTiff(object.getMask().GetPointer(), info.dir().filePath(QStringLiteral("mask.tif")));
    return true;
}

namespace {

    // The kinds whose handler reports, from the header, the size of the picture it decodes. An
    // icon file's handler reports its directory entry instead (its size is read here); any other
    // kind is not read, as what it takes is not known before it is decoded.
    bool sizedByItsHeader(const QByteArray& format)
    {
        static const char* const kinds[] = {
            "bmp", "dib", "png", "jpeg", "jpg", "gif", "pbm", "pgm", "ppm", "xbm", "xpm", "tif", "tiff", "webp"};
        return std::any_of(std::begin(kinds), std::end(kinds), [&](const char* k) { return format == k; });
    }

} // namespace

bool readPicture(const QString& path, QImage& picture)
{
    const auto refuse = [&](const std::string& why) {
        LOG << QStringLiteral("Cannot read the picture %1: %2").arg(path, QString::fromStdString(why));
        return false;
    };
    // Looked at before Qt opens it: opening a pipe waits for a writer, a device never ends.
    const std::string file = QFile::encodeName(path).toStdString();
    const std::string notRegular = readingroom::notRegularFile(file);
    if (!notRegular.empty())
        return refuse(notRegular);
    QImageReader reader(path);
    // Qt picks its handler from the content as well as the name (an icon named ".jpg" is read
    // as an icon); the size is that handler's, and read() below uses the same one.
    const QByteArray format = reader.format();
    if (!format.isEmpty()) {
        // The picture as it decodes (at least 32-bit pixels: Qt turns palettes with
        // transparency into them), and as many bytes again for the rows the view is given.
        picturecheck::PictureSize size;
        if (format == "ico" || format == "cur") {
            std::string error;
            if (!picturecheck::iconPictureSize(file, size, error))
                return refuse(error);
        } else if (sizedByItsHeader(format)) {
            const QSize declared = reader.size();
            if (!declared.isValid())
                return refuse("its size cannot be known before it is decoded");
            size.width = uint64_t(declared.width());
            size.height = uint64_t(declared.height());
            const QImage::Format decoded = reader.imageFormat();
            if (decoded != QImage::Format_Invalid)
                size.bytesPerPixel = std::max(4, QImage::toPixelFormat(decoded).bitsPerPixel() / 8);
        } else {
            return refuse("it is a picture of the kind \"" + format.toStdString() +
                          "\", whose size cannot be known before it is decoded");
        }
        const double bytes = size.bytes() + double(size.width) * double(size.height) * 4;
        const std::string why = readingroom::beyondRoom(uint64_t(std::min(bytes, 1e19)),
            std::to_string(size.width) + " x " + std::to_string(size.height) + " pixels");
        if (!why.empty())
            return refuse(why);
    }
    picture = reader.read();
    return true;
}

} // namespace image2d
