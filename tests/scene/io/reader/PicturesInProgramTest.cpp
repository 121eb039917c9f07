// Pictures are decoded in the reader program: Open Image's every kind and the model loader's
// TIFF, PNG and JPEG. A picture whose codec takes gigabytes costs the program, and the
// workstation takes only pixels held to its room.

#include "ReaderProgramTestSupport.h"

#include "scene/images/Image2DObject.h"
#include "scene/io/picture/Image2DReader.h"
#include "scene/io/ReadingRoom.h"
#include "scene/io/reader/ProgramHoldings.h"
#include "views/image2d/Image2DFiles.h"

#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QImage>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "itkImage.h"
#include "itkRGBPixel.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace {

using readertest::PeakGrowth;
using readertest::ReaderProgramOnFiles;
using readertest::ScopedEnvironment;
using readertest::statusBytes;
using readertest::workstationLines;

constexpr uint64_t kMiB = uint64_t(1) << 20;

struct Limits
{
    Limits(uint64_t room, uint64_t budget)
    {
        readingroom::setRoomOverride(room);
        readerio::setMemoryBudgetOverride(budget);
    }
    ~Limits()
    {
        readingroom::setRoomOverride(0);
        readerio::setMemoryBudgetOverride(0);
    }
};

// The files: a 1 x 1 PNG whose 100 compressed text chunks unpack to 750 MB, each below the
// codec's limit of a chunk (also named ".jpg",
// and inside an icon named ".bmp"); a 35-byte GIF of one pixel on a screen of 16000 x 16000; a
// 16 x 8 picture of known colours as GIF, JPEG, icon, WebP and PNG; that PNG and GIF cut short
// after their headers.
const char* const kFixtures = R"PY(
import struct, sys, zlib
from PIL import Image
d = sys.argv[1]
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)
text = zlib.compress(b' ' * 7500000, 9)
png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 1, 1, 8, 2, 0, 0, 0))
for i in range(100):
    png += chunk(b'zTXt', b'note%d\x00\x00' % i + text)
png += chunk(b'IDAT', zlib.compress(b'\x00\x10\x20\x30')) + chunk(b'IEND', b'')
for name in ('text_chunks.png', 'text_chunks.jpg'):
    open(d + '/' + name, 'wb').write(png)
icon = struct.pack('<HHH', 0, 1, 1) + struct.pack('<BBBBHHII', 1, 1, 0, 0, 1, 32, len(png), 22) + png
open(d + '/text_chunks_icon.bmp', 'wb').write(icon)
gif = (b'GIF89a' + struct.pack('<HHBBB', 16000, 16000, 0x80, 0, 0) + b'\x00\x00\x00\xff\xff\xff' +
       b'\x2c' + struct.pack('<HHHHB', 0, 0, 1, 1, 0) + b'\x02\x02\x44\x01\x00\x3b')
assert len(gif) == 35
open(d + '/screen.gif', 'wb').write(gif)
im = Image.new('RGB', (16, 8), (200, 40, 40))
for x in range(8, 16):
    for y in range(8):
        im.putpixel((x, y), (40, 40, 200))
im.save(d + '/small.gif')
im.save(d + '/small.jpg', quality=100, subsampling=0)
im.save(d + '/small.ico', sizes=[(16, 8)])
im.save(d + '/small.webp', lossless=True)
im.save(d + '/small.png')
import numpy
y, x = numpy.mgrid[0:1800, 0:2400]
Image.fromarray(numpy.dstack([x % 256, y % 256, (x * 7 + y * 3) % 256]).astype(numpy.uint8), 'RGB').save(d + '/large.png')
open(d + '/cut.png', 'wb').write(open(d + '/small.png', 'rb').read()[:60])
open(d + '/cut.gif', 'wb').write(open(d + '/small.gif', 'rb').read()[:19])
y, x = numpy.mgrid[0:301, 0:517]
noise = (x * 31 + y * 17) % 41 - 20
rgb = Image.fromarray(numpy.clip(numpy.dstack([x * 255 // 517 + noise, y * 255 // 301 - noise,
                                               (x + y) * 255 // 818 + noise]), 0, 255).astype(numpy.uint8), 'RGB')
exif = Image.Exif()
exif[0x0112] = 6
for name, image, options in (('j420.jpg', rgb, dict(quality=90)),
                             ('j444.jpg', rgb, dict(quality=95, subsampling=0)),
                             ('j422.jpg', rgb, dict(quality=80, subsampling=1)),
                             ('jprogressive.jpg', rgb, dict(quality=85, progressive=True)),
                             ('jrotated.jpg', rgb, dict(quality=90, exif=exif.tobytes())),
                             ('jgrey.jpg', rgb.convert('L'), dict(quality=90))):
    image.save(d + '/' + name, **options)
    open(d + '/' + name + '.pixels', 'wb').write(Image.open(d + '/' + name).tobytes())
rgb.convert('CMYK').save(d + '/jcmyk.jpg', quality=90)
whole = open(d + '/j420.jpg', 'rb').read()
open(d + '/jcut.jpg', 'wb').write(whole[:len(whole) * 2 // 3])
)PY";

class PicturesInProgram : public ReaderProgramOnFiles<PicturesInProgram>
{
public:
    static constexpr const char* kFolder = "pictures-in-program";
    static const char* script() { return kFixtures; }
};

bool openImage(const QString& path)
{
    QImage picture;
    return image2d::readPicture(path, picture) && !picture.isNull();
}

// A JPEG opens pixel for pixel as Qt's handler decodes it (the program decodes a clean one a band
// at a time itself): as PIL's decoder, the same libjpeg, gives it, in Qt's layout, its
// orientation tag not applied. A CMYK file and a cut one are Qt's handler's as before, the cut
// one's warning said once.
TEST_F(PicturesInProgram, AJpegOpensAsQtsHandlerDecodesIt)
{
    constexpr int kWidth = 517, kHeight = 301;
    const struct
    {
        const char* file;
        QImage::Format format;
    } rows[] = {{"j420.jpg", QImage::Format_RGB32}, {"j444.jpg", QImage::Format_RGB32},
        {"j422.jpg", QImage::Format_RGB32}, {"jprogressive.jpg", QImage::Format_RGB32},
        {"jrotated.jpg", QImage::Format_RGB32}, {"jgrey.jpg", QImage::Format_Grayscale8}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        QImage picture;
        ASSERT_TRUE(image2d::readPicture(at(row.file), picture)) << log.dump();
        ASSERT_EQ(picture.size(), QSize(kWidth, kHeight));
        ASSERT_EQ(picture.format(), row.format);
        QFile pixels(at(row.file) + QStringLiteral(".pixels"));
        ASSERT_TRUE(pixels.open(QIODevice::ReadOnly));
        const QByteArray expected = pixels.readAll();
        const bool grey = row.format == QImage::Format_Grayscale8;
        ASSERT_EQ(expected.size(), kWidth * kHeight * (grey ? 1 : 3));
        const auto* pil = reinterpret_cast<const uchar*>(expected.constData());
        int wrong = 0;
        for (int y = 0; y < kHeight; ++y) {
            const uchar* line = picture.constScanLine(y);
            for (int x = 0; x < kWidth; ++x) {
                const uchar* p = pil + (size_t(y) * kWidth + x) * (grey ? 1 : 3);
                wrong += grey ? line[x] != p[0] : reinterpret_cast<const QRgb*>(line)[x] != qRgb(p[0], p[1], p[2]);
            }
        }
        EXPECT_EQ(wrong, 0);
    }

    QImage cmyk;
    ASSERT_TRUE(image2d::readPicture(at("jcmyk.jpg"), cmyk)) << log.dump();
    EXPECT_EQ(cmyk.size(), QSize(kWidth, kHeight));
    EXPECT_EQ(cmyk.format(), QImage::Format_RGB32);

    const int before = log.lines().size();
    QImage cut;
    ASSERT_TRUE(image2d::readPicture(at("jcut.jpg"), cut)) << log.dump();
    EXPECT_EQ(cut.size(), QSize(kWidth, kHeight));
    const QStringList lines = log.lines().mid(before);
    EXPECT_EQ(lines.filter(QStringLiteral("Corrupt JPEG data: premature end of data segment")).size(), 1) << log.dump();
}

// Files whose codec takes gigabytes for a pixel or two: the workstation survives, its peak
// grows less than 64 MB with the room at 64 MiB, and one line names the file.
TEST_F(PicturesInProgram, CodecsThatTakeGigabytesCostTheProgramOnly)
{
    struct Case
    {
        const char* file;
        std::function<bool(const QString&)> read;
    };
    const auto png = [](const QString& p) { return bool(readImage2D(p, Image2DFormat::PNG)); };
    const Case cases[] = {
        {"text_chunks.png", openImage},
        {"text_chunks.png", png},
        {"text_chunks.jpg", openImage},
        {"text_chunks_icon.bmp", openImage},
        {"screen.gif", openImage},
    };
    const Limits limits(64 * kMiB, 256 * kMiB);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const int before = log.lines().size();
        const PeakGrowth peak;
        EXPECT_FALSE(c.read(at(c.file)));
        const int64_t grown = peak.now();
        EXPECT_LT(grown, int64_t(64 * kMiB)) << "the peak grew by " << (grown >> 20) << " MiB";
        // One line of the workstation's names the file, whichever of the program's ends (its
        // budget, its address space or its own check) came first.
        const QStringList lines = workstationLines(log.lines().mid(before));
        EXPECT_EQ(lines.size(), 1) << log.dump();
        for (const QString& line : lines)
            EXPECT_TRUE(line.contains(at(c.file))) << line.toStdString();
    }
}

// A picture whose handler takes it but decodes nothing (cut short, or past what the program can
// allocate) is refused with one line naming it, never taken for an empty picture.
TEST_F(PicturesInProgram, APictureThatDoesNotDecodeIsRefusedByName)
{
    for (const char* file : {"cut.png", "cut.gif"}) {
        SCOPED_TRACE(file);
        const int before = log.lines().size();
        QImage picture;
        EXPECT_FALSE(image2d::readPicture(at(file), picture));
        EXPECT_TRUE(picture.isNull());
        const QStringList lines = workstationLines(log.lines().mid(before));
        EXPECT_EQ(lines.size(), 1) << log.dump();
        for (const QString& line : lines)
            EXPECT_TRUE(line.contains(at(file))) << line.toStdString();
    }
}

// Every picture Open Image takes reads as before, and Qt's image handlers, which decode them,
// are never loaded into the workstation's process.
TEST_F(PicturesInProgram, OpenImageReadsWithoutQtsHandlersInThisProcess)
{
    // WebP is read where Qt's handler for it is installed, as before; where it is not, the
    // picture is empty, not refused.
    const bool webp = QFileInfo::exists(
        QLibraryInfo::location(QLibraryInfo::PluginsPath) + QStringLiteral("/imageformats/libqwebp.so"));
    for (const char* file : {"small.gif", "small.jpg", "small.ico", "small.webp", "small.png"}) {
        SCOPED_TRACE(file);
        QImage picture;
        ASSERT_TRUE(image2d::readPicture(at(file), picture)) << log.dump();
        if (!webp && QByteArray(file).endsWith(".webp")) {
            EXPECT_TRUE(picture.isNull());
            continue;
        }
        ASSERT_EQ(picture.size(), QSize(16, 8));
        const QColor left = picture.pixelColor(2, 4), right = picture.pixelColor(13, 4);
        EXPECT_NEAR(left.red(), 200, 8);
        EXPECT_NEAR(left.blue(), 40, 8);
        EXPECT_NEAR(right.red(), 40, 8);
        EXPECT_NEAR(right.blue(), 200, 8);
    }
    // The model loader's readers give the same pixels.
    const std::unique_ptr<Image2DObject> rgb = readImage2D(at("small.png"), Image2DFormat::PNG);
    ASSERT_TRUE(rgb) << log.dump();
    const auto* pixels = rgb->getImage()->GetBufferPointer();
    EXPECT_EQ(rgb->getImage()->GetBufferedRegion().GetNumberOfPixels(), 16u * 8u);
    EXPECT_EQ(int(pixels[16 * 4 + 2].GetRed()), 200);
    EXPECT_EQ(int(pixels[16 * 4 + 13].GetBlue()), 200);

    QFile maps(QStringLiteral("/proc/self/maps"));
    ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
    const QString mapped = QString::fromLocal8Bit(maps.readAll());
    EXPECT_FALSE(mapped.contains(QLatin1String("/imageformats/"))) << mapped.toStdString();
}

// A picture of tens of megabytes arrives whole, pixel for pixel as written; let go, its pages
// leave this process.
TEST_F(PicturesInProgram, ALargePictureArrivesWholeAndItsPagesLeaveWithIt)
{
    QImage picture;
    ASSERT_TRUE(image2d::readPicture(at("large.png"), picture)) << log.dump();
    ASSERT_EQ(picture.size(), QSize(2400, 1800));
    ASSERT_GE(size_t(picture.sizeInBytes()), size_t(16) << 20);
    int wrong = 0;
    for (int y = 0; y < picture.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(picture.constScanLine(y));
        for (int x = 0; x < picture.width(); ++x)
            wrong += row[x] != qRgb(x % 256, y % 256, (x * 7 + y * 3) % 256);
    }
    EXPECT_EQ(wrong, 0);

    const auto mappedAt = [](const void* at) {
        QFile maps(QStringLiteral("/proc/self/maps"));
        return maps.open(QIODevice::ReadOnly) &&
               QString::fromLatin1(maps.readAll())
                   .contains(
                       QRegularExpression(QStringLiteral("(^|\\n)0*%1-").arg(reinterpret_cast<quintptr>(at), 0, 16)));
    };
    const void* pixels = picture.constBits();
    ASSERT_TRUE(mappedAt(pixels));
    picture = QImage();
    // Given back on a thread of its own: waited for, within a watchdog's bound.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (mappedAt(pixels) && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(mappedAt(pixels));
}

// A program taken over that answers a picture larger than the room is refused before any of
// it is copied or mapped in: through Open Image and the model loader alike.
TEST_F(PicturesInProgram, AnAnswerPastTheRoomIsRefusedBeforeItIsCopied)
{
    const Limits limits(64 * kMiB, 0);
    ScopedEnvironment standIn("TARVEX_READER", TARVEX_READER_STANDIN);
    ScopedEnvironment playing("TARVEX_STANDIN", "huge-picture");
    ScopedEnvironment size("TARVEX_STANDIN_SIZE", "6000,6000");
    const std::function<bool(const QString&)> readers[] = {
        openImage, [](const QString& p) { return bool(readImage2D(p, Image2DFormat::PNG)); }};
    for (const auto& read : readers) {
        const int before = log.lines().size();
        const PeakGrowth peak;
        const uint64_t sharedBefore = statusBytes("RssShmem");
        EXPECT_FALSE(read(at("small.png")));
        EXPECT_LE(statusBytes("RssShmem"), sharedBefore + kMiB);
        EXPECT_LT(peak.now(), int64_t(64 * kMiB));
        const QStringList lines = workstationLines(log.lines().mid(before));
        ASSERT_EQ(lines.size(), 1) << log.dump();
        EXPECT_TRUE(lines[0].contains(at("small.png"))) << lines[0].toStdString();
        EXPECT_TRUE(lines[0].contains(QRegularExpression(QStringLiteral("108000000 bytes|needs [0-9]+ MB"))))
            << lines[0].toStdString();
    }
}

} // namespace
