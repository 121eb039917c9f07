/*
 * Reads a 2-D picture as an 8-bit RGB image, either in this process or through the reader program.
 * readImage2D calls readerjobs::readImage2DHere directly when readers run in process. Otherwise it
 * sends a Picture job to the reader program and copies the answered pixels out of a shared block
 * bounded by the workstation's room. readImage2DHere sends TIFF to tiffImage and PNG or JPEG to
 * readWithImageLibrary, and turns an image-library exception into a failure text. Both readers set
 * convertedFrom for a picture whose components were not 8-bit, and warnConverted logs it once.
 */
#include "scene/io/picture/Image2DReader.h"

#include "log/Log.h"
#include "scene/images/Image2DObject.h"
#include "scene/images/LibraryMessage.h"
#include "scene/io/LoadMonitor.h"
#include "scene/io/picture/PictureCheck.h"
#include "scene/io/ReadingRoom.h"
#include "scene/io/picture/TiffPicture.h"
#include "scene/io/volume/VolumeReadSupport.h"
#include "scene/io/reader/ReaderJobs.h"
#include "scene/io/reader/ReaderProcess.h"

#include <QFile>

#include <cstring>

#include "itkImage.h"
#include "itkImageFileReader.h"
#include "itkJPEGImageIO.h"
#include "itkPNGImageIO.h"
#include "itkRGBPixel.h"

namespace {

// Reads with libtiff and throws the image library's exception on failure, so readImage2DHere
// handles a TIFF refusal like a PNG or JPEG one; the spacing comes from the picture.
Image2DObject::RGBImagePointer tiffImage(const QString& path, std::string& convertedFrom)
{
    // encodeName gives the path in the local file system's 8-bit encoding, the form the C-level
    // readers open.
    const std::string file = QFile::encodeName(path).toStdString();
    tiffpicture::Picture picture;
    std::string error;
    if (!tiffpicture::readTiff(file, picture, error))
        itkGenericExceptionMacro(<< "Cannot read the picture " << file << ": " << error);
    convertedFrom = picture.convertedFrom;
    auto image = Image2DObject::RGBImageType::New();
    Image2DObject::RGBImageType::RegionType region;
    region.SetSize({{picture.width, picture.height}});
    image->SetRegions(region);
    const double spacing[2] = {picture.spacing[0], picture.spacing[1]};
    image->SetSpacing(spacing);
    image->Allocate();
    std::memcpy(image->GetBufferPointer(), picture.rgb.data(), picture.rgb.size());
    return image;
}

Image2DObject::RGBImagePointer readWithImageLibrary(
    const QString& path, Image2DFormat format, std::string& convertedFrom)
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
    // The decode check runs only on a regular file, so the first non-empty message is the one
    // thrown.
    if (damage.empty())
        damage =
            format == Image2DFormat::PNG ? picturecheck::pngDecodeError(file) : picturecheck::jpegDecodeError(file);
    if (!damage.empty())
        itkGenericExceptionMacro(<< "Cannot read the picture " << file << ": " << damage);
    auto reader = itk::ImageFileReader<Image2DObject::RGBImageType>::New();
    reader->SetImageIO(io);
    reader->SetFileName(file);
    // Reads only the header, so the component type is known before any pixel is decoded; for 8-bit
    // components (UCHAR or CHAR) convertedFrom is left unchanged.
    reader->UpdateOutputInformation();
    const auto component = io->GetComponentType();
    if (component != itk::IOComponentEnum::UCHAR && component != itk::IOComponentEnum::CHAR)
        convertedFrom = itk::ImageIOBase::GetComponentTypeAsString(component);
    reader->Update();
    Image2DObject::RGBImagePointer rgb = reader->GetOutput();
    // Detaching the output lets the image outlive the reader that produced it.
    rgb->DisconnectPipeline();
    return rgb;
}

void warnConverted(const QString& path, const std::string& convertedFrom)
{
    if (!convertedFrom.empty())
        LOG << QStringLiteral("Warning: the picture \"%1\" has %2 components; converted to 8 bits, values above 255 "
                              "are not kept")
                   .arg(path, QString::fromStdString(convertedFrom));
}

std::unique_ptr<Image2DObject> objectOf(const Image2DObject::RGBImagePointer& rgb)
{
    auto image = std::make_unique<Image2DObject>();
    image->setImage(rgb);
    return image;
}

} // namespace

// Gives null with `failure` set when a reader throws; progress 100 is reported only on success.
Image2DObject::RGBImagePointer readerjobs::readImage2DHere(
    const QString& path, Image2DFormat format, LoadMonitor* monitor, std::string& convertedFrom, QString& failure)
{
    if (monitor)
        monitor->reportProgress(0);
    try {
        // TIFF files never reach the image library's reader (see TiffPicture.h).
        Image2DObject::RGBImagePointer rgb = format == Image2DFormat::TIFF
                                                 ? tiffImage(path, convertedFrom)
                                                 : readWithImageLibrary(path, format, convertedFrom);
        if (monitor)
            monitor->reportProgress(100);
        return rgb;
    } catch (const itk::ExceptionObject& e) {
        failure = QStringLiteral("ExceptionObject caught !") + libraryMessage(e);
    }
    return nullptr;
}

// The workstation's side: the picture is decoded in the reader program, and only its pixels,
// held to the room, are taken.
std::unique_ptr<Image2DObject> readImage2D(const QString& path, Image2DFormat format, LoadMonitor* monitor)
{
    if (monitor) {
        if (monitor->stopRequested())
            return nullptr;
        monitor->reportProgress(0);
    }
    if (readerio::readersInProcess()) {
        std::string convertedFrom;
        QString failure;
        const Image2DObject::RGBImagePointer rgb =
            readerjobs::readImage2DHere(path, format, nullptr, convertedFrom, failure);
        // The conversion warning comes before any failure line, also for a read that then fails.
        warnConverted(path, convertedFrom);
        if (!rgb) {
            LOG << failure;
            return nullptr;
        }
        return objectOf(rgb);
    }
    readerio::Job job;
    job.kind = readerio::JobKind::Picture;
    job.picture.path = QFile::encodeName(path).toStdString();
    job.picture.reading = format == Image2DFormat::TIFF  ? readerio::PictureReading::Tiff
                          : format == Image2DFormat::PNG ? readerio::PictureReading::Png
                                                         : readerio::PictureReading::Jpeg;
    // The same room caps what the reader program may send (mostBytes) and what mapPicture accepts.
    const uint64_t room = readingroom::workstationRoom();
    job.picture.mostBytes = room;
    Image2DObject::RGBImagePointer rgb;
    std::string convertedFrom;
    // Accepts exactly one Picture message: a second one, or any other type, sets `why` and
    // refuses. The lines must be packed RGB; a width of 640 needs 1920 bytes a line, so the block
    // copies in one piece into the image's buffer.
    auto takePicture = [&](readerio::Message& message, std::string& why) {
        if (message.type != readerio::MessageType::Picture || rgb) {
            why = "another answer than the one picture asked for";
            return false;
        }
        readerio::PictureHeader h;
        if (!readerio::decodePictureHeader(message, h, why))
            return false;
        const readerio::SharedBlock block = readerio::mapPicture(message, h, room, why);
        if (!block.valid())
            return false;
        if (h.pixelFormat != readerio::kRgbPixels || h.bytesPerLine != uint64_t(h.width) * 3) {
            why = "a picture of other pixels than the RGB asked for";
            return false;
        }
        auto image = Image2DObject::RGBImageType::New();
        Image2DObject::RGBImageType::RegionType region;
        region.SetSize({{h.width, h.height}});
        image->SetRegions(region);
        image->SetSpacing(h.spacing);
        image->Allocate();
        std::memcpy(image->GetBufferPointer(), block.data(), size_t(readerio::pictureBytes(h)));
        rgb = image;
        convertedFrom = h.convertedFrom;
        return true;
    };
    const readerio::RunEnd end = readerio::runReader(job, -1, monitor, takePicture);
    // A stop asked through the monitor ends without a log line.
    if (end.kind == readerio::RunEnd::Kind::Stopped)
        return nullptr;
    // The program itself failed, so its reason goes into one line naming the file.
    if (end.kind == readerio::RunEnd::Kind::Failed) {
        LOG << QStringLiteral("Cannot read the picture \"%1\": the reader program %2; nothing loaded")
                   .arg(path, end.why);
        return nullptr;
    }
    warnConverted(path, convertedFrom);
    // The run finished but declined the picture or sent none; only the reader's own reason, if it
    // gave one, is logged.
    if (!end.done.ok || !rgb) {
        if (!end.done.why.empty())
            LOG << QString::fromStdString(end.done.why);
        return nullptr;
    }
    // A stop asked after the answer came still discards the picture.
    if (monitor && monitor->stopRequested())
        return nullptr;
    if (monitor)
        monitor->reportProgress(100);
    return objectOf(rgb);
}
