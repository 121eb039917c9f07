/*
 * Reads a 2-D picture into an Image2DObject in one of two ways. TIFF goes through the
 * workstation's own TIFF reader, and its pixels are copied into a fresh RGB image. PNG and JPEG go
 * through the image library's readers, but only after the file is checked to be regular and free
 * of the known damage. readImage2D picks the path, reports to the monitor before and after, and
 * turns any library exception into a logged null.
 */
#include "scene/io/Image2DReader.h"

#include "log/Log.h"
#include "scene/images/Image2DObject.h"
#include "scene/io/LoadMonitor.h"
#include "scene/io/PictureCheck.h"
#include "scene/io/ReadingRoom.h"
#include "scene/io/TiffPicture.h"
#include "scene/io/VolumeReadSupport.h"

#include <QFile>

#include <cstring>

#include "itkImage.h"
#include "itkImageFileReader.h"
#include "itkJPEGImageIO.h"
#include "itkPNGImageIO.h"
#include "itkRGBPixel.h"

namespace {

Image2DObject::RGBImagePointer tiffImage(const QString& path)
{
    const std::string file = QFile::encodeName(path).toStdString();
    tiffpicture::Picture picture;
    std::string error;
    if (!tiffpicture::readTiff(file, picture, error))
        itkGenericExceptionMacro(<< "Cannot read the picture " << file << ": " << error);
    // A non-empty convertedFrom means the TIFF reader narrowed wider components to 8 bits, so the
    // same warning as the library path is logged.
    if (!picture.convertedFrom.empty())
        LOG << QStringLiteral("Warning: the picture \"%1\" has %2 components; converted to 8 bits, values above 255 "
                              "are not kept")
                   .arg(path, QString::fromStdString(picture.convertedFrom));
    auto image = Image2DObject::RGBImageType::New();
    Image2DObject::RGBImageType::RegionType region;
    region.SetSize({{picture.width, picture.height}});
    image->SetRegions(region);
    const double spacing[2] = {picture.spacing[0], picture.spacing[1]};
    image->SetSpacing(spacing);
    image->Allocate();
    // The copy takes picture.rgb as it is, so it must hold exactly width x height RGB triples, the
    // size Allocate gave the buffer.
    std::memcpy(image->GetBufferPointer(), picture.rgb.data(), picture.rgb.size());
    return image;
}

Image2DObject::RGBImagePointer readWithImageLibrary(const QString& path, Image2DFormat format)
{
    const std::string file = QFile::encodeName(path).toStdString();
    itk::ImageIOBase::Pointer io;
    if (format == Image2DFormat::PNG)
        io = itk::PNGImageIO::New();
    else
        io = itk::JPEGImageIO::New();
    // The image library's PNG and JPEG readers crash on some damaged files (see
    // PictureCheck.h); such a file is refused before they see it, as is one that is no regular
    // file (opening a pipe would wait for a writer, a device would never end).
    std::string damage = readingroom::notRegularFile(file);
    // The content is checked only for a regular file; a pipe or device would make the check itself
    // wait or never end.
    if (damage.empty())
        damage =
            format == Image2DFormat::PNG ? picturecheck::pngDecodeError(file) : picturecheck::jpegDecodeError(file);
    if (!damage.empty())
        itkGenericExceptionMacro(<< "Cannot read the picture " << file << ": " << damage);
    auto reader = itk::ImageFileReader<Image2DObject::RGBImageType>::New();
    reader->SetImageIO(io);
    reader->SetFileName(file);
    // This reads only the header, so the component type is known and the warning is logged before
    // any pixel is decoded.
    reader->UpdateOutputInformation();
    const auto component = io->GetComponentType();
    // CHAR and UCHAR are already 8-bit; every wider or floating type is narrowed by the reader.
    if (component != itk::IOComponentEnum::UCHAR && component != itk::IOComponentEnum::CHAR)
        LOG << QStringLiteral("Warning: the picture \"%1\" has %2 components; converted to 8 bits, values above 255 "
                              "are not kept")
                   .arg(path, QString::fromStdString(itk::ImageIOBase::GetComponentTypeAsString(component)));
    reader->Update();
    Image2DObject::RGBImagePointer rgb = reader->GetOutput();
    // Detaching the output lets the image outlive the reader and its pipeline when they go out of
    // scope.
    rgb->DisconnectPipeline();
    return rgb;
}

} // namespace

std::unique_ptr<Image2DObject> readImage2D(const QString& path, Image2DFormat format, LoadMonitor* monitor)
{
    if (monitor) {
        // A stop asked for before the read gives null with no log line and no progress report.
        if (monitor->stopRequested())
            return nullptr;
        monitor->reportProgress(0);
    }
    try {
        Image2DObject::RGBImagePointer rgb;
        if (format == Image2DFormat::TIFF) {
            // TIFF files never reach the image library's reader (see TiffPicture.h).
            rgb = tiffImage(path);
        } else {
            rgb = readWithImageLibrary(path, format);
        }
        // A stop asked for during the read throws away the decoded picture instead of handing it
        // out.
        if (monitor && monitor->stopRequested())
            return nullptr;
        auto image = std::make_unique<Image2DObject>();
        image->setImage(rgb);
        if (monitor)
            monitor->reportProgress(100);
        return image;
    } catch (const itk::ExceptionObject& e) {
        // The exceptions thrown by itkGenericExceptionMacro in both helpers land here too, so a
        // refused file logs one line and gives null.
        volio::logItkException(e);
    }
    return nullptr;
}
