#include "scene/io/Image2DReader.h"

#include "scene/images/Image2DObject.h"
#include "scene/io/LoadMonitor.h"
#include "scene/io/PictureCheck.h"
#include "scene/io/VolumeReadSupport.h"
#include "shell/log/Log.h"

#include <QFile>

#include "itkImage.h"
#include "itkImageFileReader.h"
#include "itkJPEGImageIO.h"
#include "itkPNGImageIO.h"
#include "itkRGBPixel.h"
#include "itkTIFFImageIO.h"

std::unique_ptr<Image2DObject> readImage2D(const QString& path, Image2DFormat format, LoadMonitor* monitor)
{
    if (monitor) {
        if (monitor->stopRequested())
            return nullptr;
        monitor->reportProgress(0);
    }
    itk::ImageIOBase::Pointer io;
    switch (format) {
    case Image2DFormat::TIFF:
        io = itk::TIFFImageIO::New();
        break;
    case Image2DFormat::PNG:
        io = itk::PNGImageIO::New();
        break;
    case Image2DFormat::JPEG:
        io = itk::JPEGImageIO::New();
        break;
    }
    const std::string file = QFile::encodeName(path).toStdString();
    try {
        // The image library's PNG and JPEG readers crash on some damaged files, and its TIFF
        // reader allocates whatever size a file declares (see PictureCheck.h); such a file is
        // refused before they see it.
        const std::string damage = format == Image2DFormat::PNG ? picturecheck::pngDecodeError(file)
            : format == Image2DFormat::JPEG                     ? picturecheck::jpegDecodeError(file)
                                                                : picturecheck::tiffSizeError(file);
        if (!damage.empty())
            itkGenericExceptionMacro(<< "Cannot read the picture " << file << ": " << damage);
        auto reader = itk::ImageFileReader<Image2DObject::RGBImageType>::New();
        reader->SetImageIO(io);
        reader->SetFileName(file);
        reader->UpdateOutputInformation();
        const auto component = io->GetComponentType();
        if (component != itk::IOComponentEnum::UCHAR && component != itk::IOComponentEnum::CHAR)
            LOG << QStringLiteral("Warning: the picture \"%1\" has %2 components; converted to 8 bits, values above 255 "
                                  "are not kept")
                       .arg(path, QString::fromStdString(itk::ImageIOBase::GetComponentTypeAsString(component)));
        reader->Update();
        Image2DObject::RGBImagePointer rgb = reader->GetOutput();
        rgb->DisconnectPipeline();
        if (monitor && monitor->stopRequested())
            return nullptr;
        auto image = std::make_unique<Image2DObject>();
        image->setImage(rgb);
        if (monitor)
            monitor->reportProgress(100);
        return image;
    } catch (const itk::ExceptionObject& e) {
        volio::logItkException(e);
    }
    return nullptr;
}
