// The reader program's picture jobs (ReaderJobs.h): Qt's image handlers and the model loader's
// picture readers run here, in the program, and the workstation takes only the pixels.

#include "scene/io/reader/ReaderJobs.h"

#include "scene/images/Image2DObject.h"
#include "scene/images/LibraryMessage.h"
#include "scene/io/picture/Image2DReader.h"
#include "scene/io/picture/JpegRows.h"
#include "scene/io/LoadMonitor.h"
#include "scene/io/picture/PictureCheck.h"
#include "scene/io/ReadingRoom.h"
#include "scene/io/SideBySide.h"
#include "scene/io/reader/ReaderChannel.h"

#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QtGlobal>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <sys/mman.h>

namespace readerjobs {

void loadPictureHandlers()
{
    // The C library's sort, which libtiff sorts its tag tables with, asks the system for the
    // machine's memory on its first large sort (sysinfo, which the wall refuses): asked here.
    std::vector<uint32_t> values(1024);
    std::qsort(values.data(), values.size(), sizeof(uint32_t), [](const void* a, const void* b) {
        const uint32_t x = *static_cast<const uint32_t*>(a), y = *static_cast<const uint32_t*>(b);
        return x < y ? -1 : x > y ? 1 : 0;
    });
    // Bytes no handler takes: each is loaded to be asked whether it reads them.
    QByteArray none(64, '\0');
    QBuffer buffer(&none);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.canRead();
}

namespace {

    using readerio::Done;

    constexpr const char* kNeedsMoreMemory = "it needs more memory than the reader program may take";

    // Whether Qt said, while `reader` read, that an image could not be allocated.
    std::atomic<bool> qtOutOfMemory {false};
    QtMessageHandler earlierHandler = nullptr;

    void watchForOutOfMemory(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        if (message.contains(QLatin1String("out of memory")))
            qtOutOfMemory = true;
        if (earlierHandler)
            earlierHandler(type, context, message);
    }

    // A picture's pixels in memory of their own, unmapped with the picture.
    struct OwnPages
    {
        void* at;
        size_t bytes;
    };

    void unmapOwnPages(void* info)
    {
        const auto* pages = static_cast<OwnPages*>(info);
        ::munmap(pages->at, pages->bytes);
        delete pages;
    }

    // An empty picture of `size` and `format` in 2 MiB pages, or a null one where it is small
    // or they cannot be had. The workstation's allocator gives large blocks such pages
    // (scripts/start.sh), and so did its own decode of a picture; the program, kept ready
    // before its job is known, starts without them, and a decode of tens of megabytes would
    // pay a fault for every 4 KiB page. Qt's handlers (JPEG, PNG among them) decode into the
    // picture they are given when its size and format are the ones they make; one that makes
    // its own instead lets this one go.
    QImage inLargePages(const QSize& size, QImage::Format format)
    {
        constexpr size_t kLargePage = size_t(2) << 20;
        if (!size.isValid() || format == QImage::Format_Invalid)
            return QImage();
        const size_t rowBytes = (size_t(size.width()) * QImage::toPixelFormat(format).bitsPerPixel() + 31) / 32 * 4;
        const size_t bytes = rowBytes * size_t(size.height());
        if (bytes < 8 * kLargePage)
            return QImage();
        // Mapped a page more than needed, so that the pixels start at a 2 MiB boundary.
        const size_t mapped = (bytes + kLargePage - 1) / kLargePage * kLargePage + kLargePage;
        void* at = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED)
            return QImage();
        auto* pixels = reinterpret_cast<uchar*>((reinterpret_cast<uintptr_t>(at) + kLargePage - 1) & ~(kLargePage - 1));
        ::madvise(pixels, mapped - kLargePage, MADV_HUGEPAGE);
        auto* pages = new OwnPages {at, mapped};
        QImage picture(pixels, size.width(), size.height(), qsizetype(rowBytes), format, unmapOwnPages, pages);
        if (picture.isNull()) {
            // Qt calls no cleanup for a picture it did not make.
            unmapOwnPages(pages);
            return QImage();
        }
        return picture;
    }

    // `reader.read()`, with `outOfMemory` set when Qt's allocation of the picture failed: its
    // handlers then give a null picture and say why only on Qt's warnings.
    QImage readWatchingMemory(QImageReader& reader, bool& outOfMemory)
    {
        qtOutOfMemory = false;
        earlierHandler = qInstallMessageHandler(watchForOutOfMemory);
        struct Restore
        {
            ~Restore() { qInstallMessageHandler(earlierHandler); }
        } restore;
        QImage picture = inLargePages(reader.size(), reader.imageFormat());
        if (!reader.read(&picture))
            picture = QImage();
        outOfMemory = qtOutOfMemory;
        return picture;
    }

    // `bytes` at `from` into the shared memory at `to` that is handed over: through its file in
    // one call, not through the fresh mapping, whose every 4 KiB page would cost a fault on first
    // write (side-by-side writes to one file only wait for each other).
    void writePixels(unsigned char* to, const void* from, size_t bytes)
    {
        if (!readerio::SharedBlock::writeInto(to, from, bytes))
            std::memcpy(to, from, bytes);
    }

    using readerio::PictureHeader;

    // Bands of decoded rows written into the handed-over shared memory by a helper of the
    // program's pool while the next bands decode: the write, which has the kernel give out the
    // memory's pages, overlaps the decode instead of following it. Without a helper to be had,
    // each band is written as it comes.
    class BandWriter
    {
    public:
        BandWriter(unsigned char* to, size_t bandBytes)
            : to_(to)
            , slots_(kSlots, std::vector<unsigned char>(bandBytes, 0))
            , free_ {0, 1, 2, 3}
            , helper_(1, [this] { writeUntilDone(); })
        { }
        ~BandWriter() { finish(); }
        BandWriter(const BandWriter&) = delete;
        BandWriter& operator=(const BandWriter&) = delete;

        // A free slot for the next band (its grey rows' padding still zero), once the helper has
        // written one.
        unsigned char* place()
        {
            if (helper_.started() == 0)
                return slots_[0].data();
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return !free_.empty(); });
            const size_t slot = free_.front();
            free_.pop_front();
            return slots_[slot].data();
        }
        // The band at `rows` (a slot's) to `offset` of the shared memory.
        void write(unsigned char* rows, size_t offset, size_t bytes)
        {
            if (helper_.started() == 0) {
                writePixels(to_ + offset, rows, bytes);
                return;
            }
            const size_t slot =
                size_t(std::find_if(slots_.begin(), slots_.end(), [&](const std::vector<unsigned char>& s) {
                    return s.data() == rows;
                }) - slots_.begin());
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                queue_.push_back({slot, offset, bytes});
            }
            changed_.notify_all();
        }
        // Every band given is written once this returns.
        void finish()
        {
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                finished_ = true;
            }
            changed_.notify_all();
            helper_.join();
        }

    private:
        static constexpr size_t kSlots = 4; // free_'s first values
        struct Band
        {
            size_t slot, offset, bytes;
        };

        void writeUntilDone()
        {
            std::unique_lock<std::mutex> lock(mutex_);
            for (;;) {
                changed_.wait(lock, [&] { return finished_ || !queue_.empty(); });
                if (queue_.empty())
                    return;
                const Band band = queue_.front();
                queue_.pop_front();
                lock.unlock();
                writePixels(to_ + band.offset, slots_[band.slot].data(), band.bytes);
                lock.lock();
                free_.push_back(band.slot);
                changed_.notify_all();
            }
        }

        unsigned char* const to_;
        std::vector<std::vector<unsigned char>> slots_;
        std::mutex mutex_;
        std::condition_variable changed_;
        std::deque<size_t> free_;
        std::deque<Band> queue_;
        bool finished_ = false;
        // Last: started once the rest is made, and joined before it goes.
        sidebyside::Helpers helper_;
    };

    // A JPEG that decodes cleanly, decoded a band of rows at a time, each band written into the
    // shared memory as the next decodes: the picture is never held whole in memory of the
    // program's own, whose fresh pages cost about as much as the decode, and its write does not
    // follow the decode. The pixels are those of Qt's handler (jpegrows). Nothing when the file is
    // not one for this way, or libjpeg warned or failed on the way (nothing was sent then): Qt's
    // handler reads it. `measured` is the size the room was checked for: a file measured
    // otherwise is Qt's handler's too.
    std::optional<Done> straightJpeg(const std::string& path, const QSize& measured, const PictureHand& hand)
    {
        jpegrows::JpegRows rows;
        if (!rows.open(path))
            return std::nullopt;
        const jpegrows::Layout& layout = rows.layout();
        if (!measured.isValid() || uint64_t(measured.width()) != layout.width ||
            uint64_t(measured.height()) != layout.height)
            return std::nullopt;
        PictureHeader h;
        h.width = layout.width;
        h.height = layout.height;
        h.pixelFormat = uint32_t(layout.grey ? QImage::Format_Grayscale8 : QImage::Format_RGB32);
        h.bytesPerLine = uint64_t(layout.bytesPerLine);
        bool decoded = false;
        const bool handed = hand(h, [&](unsigned char* to) {
            BandWriter writer(to, size_t(jpegrows::kBandRows) * layout.bytesPerLine);
            decoded = rows.decode([&](uint32_t, uint32_t) { return writer.place(); },
                [&](uint32_t first, uint32_t count, unsigned char* band) {
                    writer.write(band, size_t(first) * layout.bytesPerLine, size_t(count) * layout.bytesPerLine);
                    return true;
                });
            writer.finish();
            return decoded;
        });
        if (!decoded)
            return std::nullopt;
        Done done;
        done.ok = handed;
        done.count = handed ? 1 : 0;
        if (!handed)
            done.why = "its pixels could not be handed over";
        return done;
    }

    // A GIF is decoded onto its logical screen (its first bytes after the signature, two
    // little-endian 16-bit sides), 4 bytes a pixel: `size` grows to it where it is larger.
    void widenToGifScreen(const QString& path, picturecheck::PictureSize& size)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return;
        const QByteArray head = file.read(10);
        if (head.size() < 10 || !head.startsWith("GIF"))
            return;
        const auto* b = reinterpret_cast<const unsigned char*>(head.constData());
        size.width = std::max<uint64_t>(size.width, b[6] | b[7] << 8);
        size.height = std::max<uint64_t>(size.height, b[8] | b[9] << 8);
        size.bytesPerPixel = std::max(size.bytesPerPixel, 4);
    }

    // Open Image's picture, as Qt's handler picked by the content decodes it.
    Done anyKind(const readerio::PictureJob& job, const PictureHand& hand)
    {
        Done done;
        const QString path = QFile::decodeName(QByteArray::fromStdString(job.path));
        QImageReader reader(path);
        // Qt picks its handler from the content as well as the name (an icon named ".jpg" is
        // read as an icon). A picture its header already says is too large is not decoded (for
        // an icon, its largest entry inside; for a GIF, its whole screen, which Qt decodes
        // whatever the frame's size it reports); what no header tells the program's budget and
        // the workstation's check of the answer hold.
        const QByteArray format = reader.format();
        if (!format.isEmpty()) {
            picturecheck::PictureSize size;
            std::string error;
            if (format == "ico" || format == "cur") {
                if (!picturecheck::iconPictureSize(job.path, size, error)) {
                    done.why = error;
                    return done;
                }
            } else if (reader.size().isValid()) {
                size.width = uint64_t(reader.size().width());
                size.height = uint64_t(reader.size().height());
                const QImage::Format decoded = reader.imageFormat();
                if (decoded != QImage::Format_Invalid)
                    size.bytesPerPixel = std::max(4, QImage::toPixelFormat(decoded).bitsPerPixel() / 8);
            }
            if (format == "gif")
                widenToGifScreen(path, size);
            // As many bytes again for the rows the view is given.
            const double bytes = size.bytes() + double(size.width) * double(size.height) * 4;
            done.why = readingroom::beyondRoom(uint64_t(std::min(bytes, 1e19)),
                std::to_string(size.width) + " x " + std::to_string(size.height) + " pixels");
            if (!done.why.empty())
                return done;
        }
        if (format == "jpeg") {
            if (std::optional<Done> straight = straightJpeg(job.path, reader.size(), hand))
                return *straight;
        }
        bool outOfMemory = false;
        const QImage picture = readWatchingMemory(reader, outOfMemory);
        if (picture.isNull() && (outOfMemory || !format.isEmpty())) {
            // A handler took the file and gave nothing. Where the program's address space ends
            // before its budget's watch sees it (a GIF's whole screen), Qt's allocation fails
            // and it says so only on its warnings: the picture is refused, never taken for an
            // empty one.
            done.why =
                outOfMemory ? kNeedsMoreMemory : "it could not be decoded (" + reader.errorString().toStdString() + ")";
            return done;
        }
        // No handler reads it (a kind whose plug-in is not installed): an empty picture, as
        // Qt gives.
        done.ok = true;
        if (picture.isNull())
            return done;
        PictureHeader h;
        h.width = uint32_t(picture.width());
        h.height = uint32_t(picture.height());
        h.pixelFormat = uint32_t(picture.format());
        h.bytesPerLine = uint64_t(picture.bytesPerLine());
        const QVector<QRgb> colours = picture.colorTable();
        if (size_t(colours.size()) <= readerio::kLargestPalette)
            h.colours.assign(colours.begin(), colours.end());
        const size_t bytes = size_t(readerio::pictureBytes(h));
        done.ok = hand(h, [&](unsigned char* to) {
            writePixels(to, picture.constBits(), bytes);
            return true;
        });
        done.count = done.ok ? 1 : 0;
        if (!done.ok)
            done.why = "its pixels could not be handed over";
        return done;
    }

    // The model loader's picture: 8-bit RGB with its spacing.
    Done rgb(const readerio::PictureJob& job, LoadMonitor* monitor, const PictureHand& hand)
    {
        Done done;
        const QString path = QFile::decodeName(QByteArray::fromStdString(job.path));
        const Image2DFormat format = job.reading == readerio::PictureReading::Tiff  ? Image2DFormat::TIFF
                                     : job.reading == readerio::PictureReading::Png ? Image2DFormat::PNG
                                                                                    : Image2DFormat::JPEG;
        std::string convertedFrom;
        QString failure;
        const Image2DObject::RGBImagePointer image = readImage2DHere(path, format, monitor, convertedFrom, failure);
        if (!image) {
            done.why = failure.toStdString();
            return done;
        }
        PictureHeader h;
        const auto size = image->GetBufferedRegion().GetSize();
        h.width = uint32_t(size[0]);
        h.height = uint32_t(size[1]);
        h.pixelFormat = readerio::kRgbPixels;
        h.bytesPerLine = uint64_t(h.width) * 3;
        h.spacing[0] = image->GetSpacing()[0];
        h.spacing[1] = image->GetSpacing()[1];
        h.convertedFrom = convertedFrom;
        const size_t bytes = size_t(readerio::pictureBytes(h));
        done.ok = hand(h, [&](unsigned char* to) {
            writePixels(to, image->GetBufferPointer(), bytes);
            return true;
        });
        done.count = done.ok ? 1 : 0;
        return done;
    }

} // namespace

Done runPictureJob(const readerio::PictureJob& job, LoadMonitor* monitor, const PictureHand& hand)
{
    // The room the workstation has: the readers' own checks measure against it, not the
    // program's.
    readingroom::setRoomOverride(std::max<uint64_t>(job.mostBytes, 1));
    try {
        return job.reading == readerio::PictureReading::AnyKind ? anyKind(job, hand) : rgb(job, monitor, hand);
    } catch (const std::bad_alloc&) {
        // Open Image's lines are the reason alone (the workstation names the file), the model
        // loader's whole.
        Done done;
        done.why = kNeedsMoreMemory;
        if (job.reading != readerio::PictureReading::AnyKind)
            done.why = "Cannot read the picture " + job.path + ": " + done.why;
        return done;
    }
}

} // namespace readerjobs
