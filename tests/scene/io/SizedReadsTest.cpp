// The workstation's own text formats, its pictures and MetaImage's voxel files are read only as
// regular files and sized by all their reads allocate: a link to a device or a pipe under any
// of their names is refused at once; a file whose parse, picture or claimed voxels take more
// than the room (set small through the test switch) is refused before that is allocated,
// whatever the header or the directory entry says; and the same files load with the machine's
// room. Fixtures are made by Debian's python; the sizes they hold come from it, not from the
// code under test.
#include "LoaderTestSupport.h"

#include "scene/images/Image2DObject.h"
#include "scene/images/VolumeObject.h"
#include "scene/io/picture/Image2DReader.h"
#include "scene/io/ReadingRoom.h"
#include "scene/io/TextFormats.h"
#include "scene/io/volume/VolumeIO.h"
#include "scene/pointsets/MeshObject.h"
#include "scene/pointsets/PointCloudObject.h"
#include "scene/pointsets/PolylineObject.h"
#include "views/image2d/Image2DFiles.h"

#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include "itkImage.h"
#include "itkRGBPixel.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using loadertest::LogCapture;

namespace {

constexpr uint64_t kMiB = uint64_t(1) << 20;

const char* kMakeFixtures = R"PY(
import sys, struct, zlib
out = sys.argv[1] + '/'

def png(width, height, colour_type, bit_depth, rows, extra=b''):
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
    head = struct.pack('>IIBBBBB', width, height, bit_depth, colour_type, 0, 0, 0)
    return b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', head) + extra + chunk(b'IDAT', zlib.compress(rows, 9)) + \
        chunk(b'IEND', b'')

def ico(embedded):
    # One directory entry, which says 0 x 0 (256 x 256) whatever the picture inside.
    return struct.pack('<HHH', 0, 1, 1) + struct.pack('<BBBBHHII', 0, 0, 0, 0, 1, 32, len(embedded), 22) + embedded

# An 8000 x 8000 grey PNG of zeros in an icon: a few tens of kilobytes, 244 MiB decoded.
big = ico(png(8000, 8000, 0, 8, bytes(8001) * 8000))
for name in ('big_icon.jpg', 'big_icon.bmp', 'big_icon.ico'):
    open(out + name, 'wb').write(big)
# A small one, which loads: 300 x 200 grey 77.
open(out + 'small_icon.jpg', 'wb').write(ico(png(300, 200, 0, 8, (b'\0' + bytes([77]) * 300) * 200)))

# 2048 x 2048 palette pixels (one byte each in the file) with transparency, which decode to four
# channels: 4 MiB as stored, 16 MiB decoded, 12 MiB as RGB.
palette = bytes([255, 0, 0, 0, 255, 0])
rows = b''.join(b'\0' + bytes([(x + y) % 2 for x in range(2048)]) for y in range(2048))
open(out + 'palette_alpha.png', 'wb').write(png(2048, 2048, 3, 8, rows,
    struct.pack('>I', 6) + b'PLTE' + palette + struct.pack('>I', zlib.crc32(b'PLTE' + palette)) +
    struct.pack('>I', 2) + b'tRNS' + b'\xff\x80' + struct.pack('>I', zlib.crc32(b'tRNS\xff\x80'))))

# 8192 x 8192 grey zeros, deflated in one strip: about 65 KB holding 64 MiB.
W = H = 8192
strip = zlib.compress(bytes(W * H), 9)
strip += b'\0' * (len(strip) % 2)
entries = [(256, 4, 1, W), (257, 4, 1, H), (258, 3, 1, 8), (259, 3, 1, 8), (262, 3, 1, 1),
           (273, 4, 1, 8), (277, 3, 1, 1), (278, 4, 1, H), (279, 4, 1, len(strip))]
ifd_at = 8 + len(strip)
with open(out + 'zeros.tif', 'wb') as f:
    f.write(b'II*\0' + struct.pack('<I', ifd_at) + strip)
    f.write(struct.pack('<H', len(entries)) + b''.join(struct.pack('<HHII', *e) for e in entries) + b'\0' * 4)

# Text formats of 24 MB: points of three or six numbers, a path, a mesh of 9-number vertices.
def text_of(records, width, value=lambda i, c: '%.6f' % ((i * 7 + c) % 1000 / 3.0)):
    return ''.join(' '.join(value(i, c) for c in range(width)) + '\n' for i in range(records))
cloud = text_of(24000000 // 30, 3)
open(out + 'cloud.txt', 'w').write(cloud)
open(out + 'cloud.path', 'w').write(cloud)
open(out + 'cloud.rgb', 'w').write(text_of(24000000 // 60, 6))
vertices = 24000000 // 2 // 60
mesh = '%d\n' % vertices + text_of(vertices, 9) + \
    ''.join('%d %d %d\n' % (i % vertices, (i + 1) % vertices, (i + 2) % vertices) for i in range(24000000 // 2 // 20))
open(out + 'cloud.tm', 'w').write(mesh)

# MetaImage: compressed voxels whose header claims 5 GB, and the same with the true claim.
voxels = bytes(range(64))
packed = zlib.compress(voxels)
open(out + 'packed.zraw', 'wb').write(packed)
def mhd(name, data_file, extra=''):
    open(out + name, 'w').write('ObjectType = Image\nNDims = 3\nDimSize = 4 4 4\nElementType = MET_UCHAR\n' +
                                extra + 'ElementDataFile = ' + data_file + '\n')
mhd('claims_5gb.mhd', 'packed.zraw', 'CompressedData = True\nCompressedDataSize = 5500000000\n')
mhd('claims_true.mhd', 'packed.zraw', 'CompressedData = True\nCompressedDataSize = %d\n' % len(packed))
for z in range(4):
    open(out + 'slice%d.raw' % z, 'wb').write(voxels[z * 16:(z + 1) * 16])
mhd('listed.mhd', 'LIST\n' + ''.join('slice%d.raw\n' % z for z in range(4)))
)PY";

class SizedReads : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        dir = new QString(loadertest::freshFolder(QStringLiteral("sized-reads")));
        loadertest::runPython(kMakeFixtures, {*dir});
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }
    void TearDown() override { readingroom::setRoomOverride(0); }
    static QString at(const QString& name) { return *dir + QLatin1Char('/') + name; }
    static QString* dir;
    LogCapture log;
};

QString* SizedReads::dir = nullptr;

// Fails the whole program when `read` has not returned after a minute: a reader that waits on
// a pipe or reads a device for ever would otherwise hang the test (the refusal is at once).
void returnsWithoutHanging(const std::function<void()>& read, const QString& what)
{
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> guard(lock);
        if (!changed.wait_for(guard, std::chrono::seconds(60), [&] { return done; })) {
            std::fprintf(stderr, "reading %s did not return: it waits on a pipe or reads a device\n",
                QFile::encodeName(what).constData());
            std::_Exit(1);
        }
    });
    read();
    {
        std::lock_guard<std::mutex> guard(lock);
        done = true;
    }
    changed.notify_all();
    watchdog.join();
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
uint64_t statusBytes(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    const QRegularExpression line(
        QStringLiteral("^%1:\\s+(\\d+) kB$").arg(QLatin1String(field)), QRegularExpression::MultilineOption);
    return line.match(QString::fromLatin1(status.readAll())).captured(1).toULongLong() * 1024;
}

bool loadsText(const QString& path)
{
    if (path.endsWith(QLatin1String(".txt")))
        return bool(readPointCloudText(path, false));
    if (path.endsWith(QLatin1String(".rgb")))
        return bool(readPointCloudText(path, true));
    if (path.endsWith(QLatin1String(".path")))
        return bool(readPolylinePath(path));
    return bool(readTriangleMeshText(path));
}

} // namespace

// Links to devices and pipes under every text format's name, and among a MetaImage's listed and
// numbered voxel files (after a good one): each is refused at once with one line naming the file
// and what it is.
TEST_F(SizedReads, DevicesAndPipesAreRefusedAtOnce)
{
    const QString folder = loadertest::freshFolder(QStringLiteral("sized-reads-special"));
    const auto volume = [](const QString& p) { return bool(readVolumeFile(p)); };
    struct Case
    {
        QString name;     // made as `kind`
        const char* kind; // "fifo" or a device a link leads to
        QString read;     // the file handed to the reader (a header naming `name`, or `name`)
        std::function<bool(const QString&)> load;
    };
    std::vector<Case> cases;
    for (const char* kind : {"/dev/zero", "/dev/urandom", "fifo"})
        for (const char* suffix : {".txt", ".rgb", ".path", ".tm"}) {
            const QString name = QStringLiteral("%1%2").arg(
                QString::fromLatin1(kind).section(QLatin1Char('/'), -1), QLatin1String(suffix));
            cases.push_back({name, kind, name, loadsText});
        }
    const QString metaHead = QStringLiteral("ObjectType = Image\nNDims = 3\nDimSize = 4 4 2\nElementType = "
                                            "MET_UCHAR\nElementDataFile = ");
    const auto header = [&](const QString& name, const QString& dataFile) {
        loadertest::writeText(
            folder + QLatin1Char('/') + name, (metaHead + dataFile + QLatin1Char('\n')).toStdString());
        return name;
    };
    QFile::copy(at(QStringLiteral("slice0.raw")), folder + QStringLiteral("/good0.raw"));
    QFile::copy(at(QStringLiteral("slice0.raw")), folder + QStringLiteral("/number0.raw"));
    cases.push_back({QStringLiteral("listed_fifo.raw"), "fifo",
        header(QStringLiteral("list_fifo.mhd"), QStringLiteral("LIST\ngood0.raw\nlisted_fifo.raw")), volume});
    cases.push_back({QStringLiteral("listed_zero.raw"), "/dev/zero",
        header(QStringLiteral("list_zero.mhd"), QStringLiteral("LIST\ngood0.raw\nlisted_zero.raw")), volume});
    cases.push_back({QStringLiteral("number1.raw"), "fifo",
        header(QStringLiteral("numbered_fifo.mhd"), QStringLiteral("number%d.raw 0 1 1")), volume});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.read.toStdString());
        const QString special = folder + QLatin1Char('/') + c.name;
        const std::string file = QFile::encodeName(special).toStdString();
        ::unlink(file.c_str());
        const bool fifo = std::string(c.kind) == "fifo";
        ASSERT_EQ(fifo ? ::mkfifo(file.c_str(), 0600) : ::symlink(c.kind, file.c_str()), 0);
        const int before = log.lines().size();
        bool loaded = true;
        returnsWithoutHanging([&] { loaded = c.load(folder + QLatin1Char('/') + c.read); }, special);
        EXPECT_FALSE(loaded);
        const QStringList lines = log.lines().mid(before);
        ASSERT_EQ(lines.size(), 1) << log.dump();
        EXPECT_TRUE(lines[0].contains(special)) << lines[0].toStdString();
        EXPECT_TRUE(lines[0].contains(fifo ? QLatin1String("it is a pipe (FIFO), not a regular file")
                                           : QLatin1String("it is a device, not a regular file")))
            << lines[0].toStdString();
    }
}

// A MetaImage list is read as the library reads it: an entry keeps its leading blanks and loses
// the blanks and control bytes at its end. An empty entry (the library writes before its
// buffer), an entry that names a pipe only with its leading blank, too few entries, and listed
// or numbered files too short for a slice are each refused by name, at once, without the peak
// growing; "LIST 2D" and an entry ending in a carriage return read as the library reads them.
TEST_F(SizedReads, MetaImageListsAreReadAsTheLibraryReadsThem)
{
    const QString folder = loadertest::freshFolder(QStringLiteral("sized-reads-lists"));
    const auto path = [&](const QString& name) { return folder + QLatin1Char('/') + name; };
    // Two slices of 4 x 4 bytes: 0 ... 15 and 16 ... 31.
    for (int z = 0; z < 2; ++z) {
        std::string bytes;
        for (int i = 0; i < 16; ++i)
            bytes.push_back(char(16 * z + i));
        loadertest::writeText(path(QStringLiteral("good%1.raw").arg(z)), bytes);
    }
    loadertest::writeText(path(QStringLiteral("lead.raw")), std::string(16, '\1'));
    ASSERT_EQ(::mkfifo(QFile::encodeName(path(QStringLiteral(" lead.raw"))).constData(), 0600), 0);
    loadertest::writeText(path(QStringLiteral("short.raw")), std::string(8, '\1'));
    loadertest::writeText(path(QStringLiteral("short1.raw")), std::string(8, '\1'));
    loadertest::writeText(path(QStringLiteral("short0.raw")), std::string(16, '\1'));
    const std::string head = "ObjectType = Image\nNDims = 3\nDimSize = 4 4 2\nElementType = MET_UCHAR\n"
                             "ElementDataFile = ";
    struct Case
    {
        const char* header;
        std::string dataFile;
        QString named;   // what the one line names; empty: the volume loads
        const char* why; // and says
    };
    const Case cases[] = {
        {"empty_line.mhd", "LIST\ngood0.raw\n\ngood1.raw\n", path(QStringLiteral("empty_line.mhd")),
            "has an empty entry (2 of 2)"},
        {"lead_fifo.mhd", "LIST\ngood0.raw\n lead.raw\n", path(QStringLiteral(" lead.raw")),
            "it is a pipe (FIFO), not a regular file"},
        {"short_list.mhd", "LIST\ngood0.raw\n", path(QStringLiteral("short_list.mhd")),
            "names 1 voxel files for its 2 slices"},
        {"short_listed.mhd", "LIST\ngood0.raw\nshort.raw\n", path(QStringLiteral("short.raw")),
            "holds 8 bytes, 16 needed"},
        {"short_numbered.mhd", "short%d.raw 0 1 1", path(QStringLiteral("short1.raw")), "holds 8 bytes, 16 needed"},
        {"few_numbered.mhd", "good%d.raw 0 0 1", path(QStringLiteral("few_numbered.mhd")),
            "names 1 voxel files for its 2 slices"},
        {"list_2d.mhd", "LIST 2D\ngood0.raw\ngood1.raw\n", QString(), nullptr},
        {"carriage_returns.mhd", "LIST\r\ngood0.raw\r\ngood1.raw \t\r\n", QString(), nullptr},
    };
    readingroom::setRoomOverride(64 * kMiB);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        loadertest::writeText(path(QLatin1String(c.header)), head + c.dataFile);
        const int before = log.lines().size();
        std::unique_ptr<VolumeObject> volume;
        QFile refs(QStringLiteral("/proc/self/clear_refs"));
        ASSERT_TRUE(refs.open(QIODevice::WriteOnly) && refs.write("5") == 1);
        refs.close();
        const uint64_t start = statusBytes("VmRSS");
        returnsWithoutHanging(
            [&] { volume = readVolumeFile(path(QLatin1String(c.header))); }, path(QLatin1String(c.header)));
        EXPECT_LT(int64_t(statusBytes("VmHWM")) - int64_t(start), int64_t(64 * kMiB));
        const QStringList lines = log.lines().mid(before);
        if (c.named.isEmpty()) {
            ASSERT_TRUE(volume) << log.dump();
            const auto* image = volume->getImage().GetPointer();
            EXPECT_EQ(image->GetPixel({{1, 2, 0}}), 9);
            EXPECT_EQ(image->GetPixel({{3, 3, 1}}), 31);
            continue;
        }
        EXPECT_FALSE(volume);
        ASSERT_EQ(lines.size(), 1) << log.dump();
        EXPECT_TRUE(lines[0].contains(c.named)) << lines[0].toStdString();
        EXPECT_TRUE(lines[0].contains(QLatin1String(c.why))) << lines[0].toStdString();
    }
    readingroom::setRoomOverride(0);
}

// A text file of 24 MB parses into far more than itself (eight bytes a number, then the
// object's own arrays): under a room of 32 MiB each format is refused by name with what it
// needs; with the machine's room each loads the records python wrote.
TEST_F(SizedReads, TextFormatsAreSizedByWhatTheirParseTakes)
{
    const QJsonDocument counts = loadertest::runPython(R"PY(
import sys, json
d = sys.argv[1] + '/'
lines = lambda n: sum(1 for _ in open(d + n))
first = int(open(d + 'cloud.tm').readline())
print(json.dumps([lines('cloud.txt'), lines('cloud.rgb'), lines('cloud.path'), lines('cloud.tm') - 1 - first]))
)PY",
        {*dir}, true);
    ASSERT_TRUE(counts.isArray());
    struct Case
    {
        const char* file;
        unsigned expected; // points, or triangles of the mesh
    };
    const Case cases[] = {
        {"cloud.txt", unsigned(counts[0].toInt())},
        {"cloud.rgb", unsigned(counts[1].toInt())},
        {"cloud.path", unsigned(counts[2].toInt())},
        {"cloud.tm", unsigned(counts[3].toInt())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const QString path = at(QLatin1String(c.file));
        ASSERT_GT(QFileInfo(path).size(), 22000000);
        readingroom::setRoomOverride(32 * kMiB);
        const int before = log.lines().size();
        EXPECT_FALSE(loadsText(path));
        const QStringList lines = log.lines().mid(before);
        ASSERT_EQ(lines.size(), 1) << log.dump();
        EXPECT_TRUE(lines[0].contains(path)) << lines[0].toStdString();
        EXPECT_TRUE(lines[0].contains(QRegularExpression(QStringLiteral("needs [0-9]+ MB of memory"))))
            << lines[0].toStdString();
        EXPECT_TRUE(lines[0].endsWith(QLatin1String("and the workstation has 32 MB free"))) << lines[0].toStdString();

        readingroom::setRoomOverride(0);
        unsigned got = 0;
        if (QString::fromLatin1(c.file).endsWith(QLatin1String(".tm"))) {
            const std::unique_ptr<MeshObject> mesh = readTriangleMeshText(path);
            got = mesh ? mesh->getNumOfPrimitives() : 0;
        } else if (QString::fromLatin1(c.file).endsWith(QLatin1String(".path"))) {
            const std::unique_ptr<PolylineObject> line = readPolylinePath(path);
            got = line ? line->getNumOfPoints() : 0;
        } else {
            const std::unique_ptr<PointCloudObject> cloud =
                readPointCloudText(path, QString::fromLatin1(c.file).endsWith(QLatin1String(".rgb")));
            got = cloud ? cloud->getNumOfPoints() : 0;
        }
        EXPECT_EQ(got, c.expected) << log.dump();
    }
}

// Pictures are sized as they decode. An icon holding an 8000 x 8000 PNG (its directory entry
// says 256 x 256) is refused under a small room under any name Open Image takes, as Qt reads it
// as an icon by its content; a small one loads at its own size. A palette PNG with transparency
// decodes to four channels, not the one byte a pixel it stores: refused under a room between
// the two counts, loaded with the machine's room.
TEST_F(SizedReads, PicturesAreSizedAsTheyDecode)
{
    struct Case
    {
        const char* file;
        uint64_t room;
        std::function<bool(const QString&)> load;
    };
    const auto openImage = [](const QString& p) {
        QImage picture;
        return image2d::readPicture(p, picture) && !picture.isNull();
    };
    const auto png = [](const QString& p) { return bool(readImage2D(p, Image2DFormat::PNG)); };
    const Case cases[] = {
        {"big_icon.jpg", 64 * kMiB, openImage},
        {"big_icon.bmp", 64 * kMiB, openImage},
        {"big_icon.ico", 64 * kMiB, openImage},
        // 2048 x 2048: 16 MiB at the one byte stored and the 3 of RGB, 28 MiB as it decodes.
        {"palette_alpha.png", 22 * kMiB, png},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        readingroom::setRoomOverride(c.room);
        const int before = log.lines().size();
        EXPECT_FALSE(c.load(at(QLatin1String(c.file))));
        const QStringList lines = log.lines().mid(before);
        ASSERT_EQ(lines.size(), 1) << log.dump();
        EXPECT_TRUE(lines[0].contains(at(QLatin1String(c.file)))) << lines[0].toStdString();
        EXPECT_TRUE(lines[0].contains(QRegularExpression(QStringLiteral("needs [0-9]+ MB of memory"))))
            << lines[0].toStdString();
        EXPECT_TRUE(lines[0].contains(QStringLiteral("and the workstation has %1 MB free").arg(c.room / kMiB)))
            << lines[0].toStdString();
    }

    readingroom::setRoomOverride(0);
    QImage icon;
    ASSERT_TRUE(image2d::readPicture(at(QStringLiteral("small_icon.jpg")), icon)) << log.dump();
    EXPECT_EQ(icon.size(), QSize(300, 200));
    EXPECT_EQ(qGray(icon.pixel(150, 100)), 77);

    const std::unique_ptr<Image2DObject> palette =
        readImage2D(at(QStringLiteral("palette_alpha.png")), Image2DFormat::PNG);
    ASSERT_TRUE(palette) << log.dump();
    const auto* rgb = palette->getImage()->GetBufferPointer();
    EXPECT_EQ(palette->getImage()->GetBufferedRegion().GetNumberOfPixels(), 2048u * 2048u);
    EXPECT_EQ(int(rgb[0].GetRed()), 255);   // palette entry 0: red
    EXPECT_EQ(int(rgb[1].GetGreen()), 255); // entry 1: green
}

// Deflate holds 8192 x 8192 zeros in 65 KB; the picture fits the room and loads.
TEST_F(SizedReads, ACompressedTiffLoadsWhenTheRoomAllows)
{
    ASSERT_LT(QFileInfo(at(QStringLiteral("zeros.tif"))).size(), 66000);
    const std::unique_ptr<Image2DObject> picture = readImage2D(at(QStringLiteral("zeros.tif")), Image2DFormat::TIFF);
    ASSERT_TRUE(picture) << log.dump();
    const auto size = picture->getImage()->GetBufferedRegion().GetSize();
    EXPECT_EQ(size[0], 8192u);
    EXPECT_EQ(size[1], 8192u);
    EXPECT_EQ(int(picture->getImage()->GetPixel({{8191, 8191}}).GetRed()), 0);
}

// A compressed MetaImage whose header claims more compressed bytes than its voxel file holds is
// refused by name before the library allocates the claim; the true claim loads the voxels
// written, and so does a list of regular voxel files.
TEST_F(SizedReads, CompressedMetaImageClaimsNoMoreThanItsFile)
{
    EXPECT_FALSE(readVolumeFile(at(QStringLiteral("claims_5gb.mhd"))));
    const QStringList lines = log.lines();
    ASSERT_EQ(lines.size(), 1) << log.dump();
    EXPECT_TRUE(lines[0].contains(at(QStringLiteral("claims_5gb.mhd")))) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].contains(QLatin1String("CompressedDataSize = 5500000000 bytes, more than its voxel file")))
        << lines[0].toStdString();

    for (const char* file : {"claims_true.mhd", "listed.mhd"}) {
        SCOPED_TRACE(file);
        const std::unique_ptr<VolumeObject> volume = readVolumeFile(at(QLatin1String(file)));
        ASSERT_TRUE(volume) << log.dump();
        const auto* voxels = volume->getImage()->GetBufferPointer();
        for (int i = 0; i < 64; ++i)
            ASSERT_EQ(voxels[i], i) << i;
    }
}
