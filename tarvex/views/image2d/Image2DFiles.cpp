#include "views/image2d/Image2DFiles.h"

#include "log/Log.h"
#include "scene/images/Image2DObject.h"
#include "scene/images/LibraryMessage.h"
#include "scene/io/ReadingRoom.h"
#include "scene/io/picture/TiffPicture.h"
#include "scene/io/reader/ReaderProcess.h"
#include "scene/model/FileReplacement.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>

#include <cstdint>
#include <string>
#include <system_error>
#include <thread>

#include <itkImage.h>
#include <itkImageFileWriter.h>
#include <itkRGBPixel.h>
#include <itkTIFFImageIO.h>

#include <sys/mman.h>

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

    // A picture's pages mapped from the reader program's answer, unmapped with the picture.
    struct MappedPixels
    {
        void* pixels;
        size_t bytes;
    };

    void unmap(const MappedPixels* mapping)
    {
        ::munmap(mapping->pixels, mapping->bytes);
        delete mapping;
    }

    // A large picture's pages are given back on a thread of their own: unmapping tens of
    // megabytes of the program's shared memory, and freeing it as its last holder, keeps the
    // kernel busy for milliseconds that whoever lets the picture go (the view, a new picture
    // opened in its place) need not wait for.
    void unmapPixels(void* info)
    {
        const auto* mapping = static_cast<const MappedPixels*>(info);
        constexpr size_t kWorthAThread = size_t(16) << 20;
        if (mapping->bytes >= kWorthAThread) {
            try {
                std::thread([mapping] { unmap(mapping); }).detach();
                return;
            } catch (const std::system_error&) {
                // No thread to be had: given back here.
            }
        }
        unmap(mapping);
    }

} // namespace

bool readPicture(const QString& path, QImage& picture)
{
    const auto refuse = [&](const std::string& why) {
        LOG << QStringLiteral("Cannot read the picture %1: %2").arg(path, QString::fromStdString(why));
        return false;
    };
    // Looked at before the program opens it: opening a pipe waits for a writer, a device never
    // ends.
    const std::string file = QFile::encodeName(path).toStdString();
    const std::string notRegular = readingroom::notRegularFile(file);
    if (!notRegular.empty())
        return refuse(notRegular);
    // Qt's handlers decode in the reader program; this process takes the pixels alone, checked
    // against the room (with as many bytes again for the rows the view is given) before any is
    // copied.
    readerio::Job job;
    job.kind = readerio::JobKind::Picture;
    job.picture.path = file;
    job.picture.reading = readerio::PictureReading::AnyKind;
    const uint64_t room = readingroom::workstationRoom();
    job.picture.mostBytes = room;
    QImage decoded;
    std::string tooLarge;
    auto takePicture = [&](readerio::Message& message, std::string& why) {
        if (message.type != readerio::MessageType::Picture || !decoded.isNull() || !tooLarge.empty()) {
            why = "another answer than the one picture asked for";
            return false;
        }
        readerio::PictureHeader h;
        if (!readerio::decodePictureHeader(message, h, why))
            return false;
        // A picture past the room is the file's fault, said in the room's words; its pixels are
        // not mapped.
        const uint64_t bytes = readerio::pictureBytes(h) + uint64_t(h.width) * h.height * 4;
        tooLarge =
            readingroom::beyondRoom(bytes, std::to_string(h.width) + " x " + std::to_string(h.height) + " pixels");
        if (!tooLarge.empty())
            return true;
        readerio::SharedBlock block = readerio::mapPicture(message, h, room, why);
        if (!block.valid())
            return false;
        if (h.pixelFormat == QImage::Format_Invalid || h.pixelFormat >= QImage::NImageFormats) {
            why = "a picture of an unknown pixel format";
            return false;
        }
        // Rows as Qt lays them out for a picture of its own (32-bit aligned), which the view's
        // packing expects.
        const uint64_t bits = QImage::toPixelFormat(QImage::Format(h.pixelFormat)).bitsPerPixel();
        if (bits == 0 || h.bytesPerLine != (uint64_t(h.width) * bits + 31) / 32 * 4) {
            why = "a picture whose rows do not fit its pixel format";
            return false;
        }
        // The picture keeps the program's pages (mapped privately: a write copies the page it
        // touches, never the program's), so the pixels are not copied once more here.
        auto* mapping = new MappedPixels {block.data(), block.size()};
        QImage image(block.data(), int(h.width), int(h.height), qsizetype(h.bytesPerLine),
            QImage::Format(h.pixelFormat), unmapPixels, mapping);
        if (image.isNull()) {
            // Not taken (Qt calls no cleanup then): the block unmaps its pages itself.
            delete mapping;
            why = "a picture whose rows do not fit its pixel format";
            return false;
        }
        block.release();
        if (!h.colours.empty())
            image.setColorTable(QVector<QRgb>(h.colours.begin(), h.colours.end()));
        decoded = std::move(image);
        return true;
    };
    const readerio::RunEnd end = readerio::runReader(job, -1, nullptr, takePicture);
    if (!tooLarge.empty())
        return refuse(tooLarge);
    if (end.kind != readerio::RunEnd::Kind::Finished)
        return refuse("the reader program " + end.why.toStdString() + "; nothing loaded");
    if (!end.done.ok)
        return refuse(end.done.why);
    picture = decoded;
    return true;
}

} // namespace image2d
