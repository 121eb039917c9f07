// The readers of the workstation's own process size a file before they allocate: what its header
// claims, and its own size when it is read whole, against the memory the workstation has room
// for (set small here through the test switch); and they read regular files only. A claim past
// the room is refused with one plain line naming the file, what it needs and what is free, and
// the workstation's memory does not grow (its peak resident size, read from /proc, is checked
// in a process of its own). The same files load once the room is the machine's again.
#include "LoaderTestSupport.h"
#include "support/FreshProcess.h"

#include "scene/images/Image2DObject.h"
#include "scene/images/VolumeObject.h"
#include "scene/io/picture/Image2DReader.h"
#include "scene/io/volume/RawVolumeReader.h"
#include "scene/io/ReadingRoom.h"
#include "scene/io/volume/VolumeIO.h"
#include "scene/io/reader/ReaderProcess.h"
#include "shell/datamanager/LabelFileReader.h"
#include "views/image2d/Image2DFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <utility>
#include <vector>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using loadertest::LogCapture;

namespace {

constexpr uint64_t kMiB = uint64_t(1) << 20;

// Small files that claim much: a TIFF of 8192 x 8192 RGB pixels in 64 KiB (every one-row strip
// is the same few deflated bytes: the strips overlap), and a .nii.gz of 512^3 16-bit voxels
// (256 MiB of zeros in a few hundred kilobytes). Both pass the readers' checks of what a file
// can hold, so only the room stops them. Beside them, files of every other format whose header
// claims a few megabytes: more than a room of 1 MiB, far less than the machine's.
const char* kMakeFixtures = R"PY(
import sys, struct, zlib, numpy as np, nibabel as nib
from PIL import Image
out = sys.argv[1] + '/'

W = H = 8192
row = zlib.compress(bytes(W * 3), 9)
row += b'\0' * (len(row) % 2)
bps_at = 8 + len(row)
offsets_at = bps_at + 6
counts_at = offsets_at + 4 * H
ifd_at = counts_at + 4 * H
entries = [(256, 4, 1, W), (257, 4, 1, H), (258, 3, 3, bps_at), (259, 3, 1, 8), (262, 3, 1, 2),
           (273, 4, H, offsets_at), (277, 3, 1, 3), (278, 4, 1, 1), (279, 4, H, counts_at), (284, 3, 1, 1)]
with open(out + 'overlapping.tif', 'wb') as f:
    f.write(b'II*\0' + struct.pack('<I', ifd_at) + row + struct.pack('<3H', 8, 8, 8))
    f.write(struct.pack('<%dI' % H, *([8] * H)) + struct.pack('<%dI' % H, *([len(row)] * H)))
    f.write(struct.pack('<H', len(entries)) + b''.join(struct.pack('<HHII', *e) for e in entries) + b'\0' * 4)

def nifti_header(dims, datatype, bitpix):
    h = bytearray(348)
    struct.pack_into('<i', h, 0, 348)
    struct.pack_into('<8h', h, 40, len(dims), *(list(dims) + [1] * (7 - len(dims))))
    struct.pack_into('<hh', h, 70, datatype, bitpix)
    struct.pack_into('<8f', h, 76, 1, 1, 1, 1, 1, 1, 1, 1)
    struct.pack_into('<f', h, 108, 352)
    h[344:348] = b'n+1\0'
    return bytes(h) + b'\0' * 4

def gzip_of(head, zero_bytes, tail=None):
    z = zlib.compressobj(9, zlib.DEFLATED, 31)
    body = z.compress(head)
    chunk = bytes(1 << 20)
    left = zero_bytes
    while left > 0:
        n = min(left, len(chunk))
        body += z.compress(chunk[:n])
        left -= n
    return body + z.flush()

with open(out + 'huge.nii.gz', 'wb') as f:
    f.write(gzip_of(nifti_header((512, 512, 512), 4, 16), 512 * 512 * 512 * 2))

# 4 x 4 x 4 voxels, then 64 MiB more the header does not claim, then a stream cut short.
small = gzip_of(nifti_header((4, 4, 4), 4, 16), 4 * 4 * 4 * 2 + (64 << 20))
open(out + 'long_tail.nii.gz', 'wb').write(small[:-1000])

Image.new('L', (1024, 1024)).save(out + 'claims.png')
Image.new('RGB', (1024, 1024)).save(out + 'claims.jpg')
Image.new('L', (1024, 1024)).save(out + 'claims.bmp')
Image.new('RGB', (1024, 1024)).save(out + 'claims.tif')
nib.save(nib.Nifti1Image(np.zeros((256, 256, 64), np.int16), np.eye(4)), out + 'claims.nii')
nib.save(nib.Nifti1Image(np.zeros((256, 256, 64), np.int16), np.eye(4)), out + 'labels.nii.gz')
open(out + 'claims.mhd', 'w').write('ObjectType = Image\nNDims = 3\nDimSize = 256 256 64\n'
                                    'ElementType = MET_SHORT\nElementDataFile = claims.raw\n')
with open(out + 'claims.raw', 'wb') as f:
    f.truncate(256 * 256 * 64 * 2)
open(out + 'claims.hdr', 'w').write('256 256 64 0\n')

# 4 x 4 x 4 voxels after a header extension the NIfTI library reads into memory with the header:
# 300 MiB of zeros (a little over a megabyte compressed), and 2 MiB plain and compressed.
def with_extension(path, size):
    img = nib.Nifti1Image(np.zeros((4, 4, 4), np.int16), np.eye(4))
    img.header.extensions.append(nib.nifti1.Nifti1Extension(0, bytes(size)))
    nib.save(img, path)
with_extension(out + 'extension.nii.gz', 300 << 20)
with_extension(out + 'extension_small.nii', 2 << 20)
with_extension(out + 'extension_small.nii.gz', 2 << 20)

# Header extensions by the thousand, 16 bytes each: more than files hold, and just as many.
def with_extensions(path, count):
    img = nib.Nifti1Image(np.zeros((4, 4, 4), np.int16), np.eye(4))
    for i in range(count):
        img.header.extensions.append(nib.nifti1.Nifti1Extension(0, b''))
    nib.save(img, path)
with_extensions(out + 'many_extensions.nii.gz', 20000)
with_extensions(out + 'many_extensions.nii', 1025)
with_extensions(out + 'enough_extensions.nii.gz', 1024)
with open(out + 'claims.buchar', 'wb') as f:
    f.truncate(256 * 256 * 64)
)PY";

class ReadingRoom : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        dir = new QString(loadertest::freshFolder(QStringLiteral("reading-room")));
        loadertest::runPython(kMakeFixtures, {*dir});
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }
    void TearDown() override { readingroom::setRoomOverride(0); }
    static QString at(const char* name) { return *dir + QLatin1Char('/') + QString::fromLatin1(name); }
    static QString* dir;
    LogCapture log;
};

QString* ReadingRoom::dir = nullptr;

// A field of /proc/self/status in bytes.
uint64_t statusBytes(const char* field)
{
    std::ifstream status("/proc/self/status");
    const std::string name = std::string(field) + ":";
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, name.size(), name) == 0)
            return std::stoull(line.substr(name.size())) * 1024;
    return 0;
}

// The peak resident size set back to the present one (the kernel's "5" of clear_refs).
bool resetPeak()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5" << std::flush;
    return bool(clear);
}

bool readsWithoutGrowing(const std::function<bool()>& read, const char* what)
{
    if (!resetPeak()) {
        std::fprintf(stderr, "the peak resident size cannot be reset\n");
        return false;
    }
    const uint64_t before = statusBytes("VmHWM");
    const bool loaded = read();
    // Signed: the kernel counts resident pages per processor and sums them lazily, so the peak
    // read at the reset can stand a little above the one read after the read.
    const int64_t rise = int64_t(statusBytes("VmHWM")) - int64_t(before);
    std::fprintf(stderr, "%s: loaded %d, peak rose by %lld MiB\n", what, int(loaded),
        static_cast<long long>(rise / int64_t(kMiB)));
    return !loaded && rise < int64_t(32 * kMiB);
}

// Runs `read` on another thread and waits for it, at most a minute; then opens the pipe at
// `fifo` for writing and closes it, so that a reader waiting on it meets its end and returns.
bool finishesPromptly(const std::function<void()>& read, const std::string& fifo)
{
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    std::thread reader([&] {
        read();
        std::lock_guard<std::mutex> guard(lock);
        done = true;
        changed.notify_all();
    });
    bool prompt = false;
    {
        std::unique_lock<std::mutex> guard(lock);
        prompt = changed.wait_for(guard, std::chrono::seconds(60), [&] { return done; });
    }
    if (!prompt && !fifo.empty()) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0)
            ::close(fd);
    }
    reader.join();
    return prompt;
}

} // namespace

// The claims past a room of 64 MiB: nothing of them is allocated (the peak resident size of a
// fresh process rises by far less than the 256 MiB and more they claim), one line each.
TEST_F(ReadingRoom, ClaimsPastTheRoomAreRefusedWithTheMemoryUnchanged)
{
    tarvex::test::expectInFreshProcess([] {
        readingroom::setRoomOverride(64 * kMiB);
        LogCapture lines;
        const bool tiff =
            readsWithoutGrowing([] { return bool(readImage2D(at("overlapping.tif"), Image2DFormat::TIFF)); }, "TIFF");
        const bool nifti =
            readsWithoutGrowing([] { return bool(readVolumeFile(at("huge.nii.gz"))); }, "compressed NIfTI");
        const QStringList got = lines.lines();
        const bool named = got.size() == 2 && got[0].contains(at("overlapping.tif")) &&
                           got[0].contains(QLatin1String("8192 x 8192 pixels of 3 samples")) &&
                           got[0].contains(QLatin1String("the workstation has 64 MB free")) &&
                           got[1].contains(at("huge.nii.gz")) &&
                           got[1].contains(QLatin1String("512 x 512 x 512 voxels of 2 bytes")) &&
                           got[1].contains(QLatin1String("the workstation has 64 MB free"));
        if (!named)
            std::fprintf(stderr, "%s\n", lines.dump().c_str());
        return tiff && nifti && named;
    });
}

// A NIfTI file's header extensions are read into memory with its header, whatever its voxels: a
// compressed file of a megabyte that holds 300 MiB of them before 128 bytes of voxels is refused
// by File > Open's reader and by the label reader alike, before either reads them.
TEST_F(ReadingRoom, HeaderExtensionsCountAgainstTheRoom)
{
    tarvex::test::expectInFreshProcess([] {
        readingroom::setRoomOverride(64 * kMiB);
        LogCapture lines;
        const bool volume =
            readsWithoutGrowing([] { return bool(readVolumeFile(at("extension.nii.gz"))); }, "volume reader");
        const bool label =
            readsWithoutGrowing([] { return bool(readLabelImageFile(at("extension.nii.gz"))); }, "label reader");
        const QStringList got = lines.lines();
        bool named = got.size() == 2;
        for (const QString& line : got)
            named = named && line.contains(at("extension.nii.gz")) &&
                    line.contains(QLatin1String("reading it needs 301 MB of memory")) &&
                    line.contains(QLatin1String("bytes before its voxels")) &&
                    line.contains(QLatin1String("the workstation has 64 MB free"));
        if (!named)
            std::fprintf(stderr, "%s\n", lines.dump().c_str());
        return volume && label && named;
    });
}

// The NIfTI library reads header extensions in a time that grows with the square of their
// count (twenty thousand in a compressed file of 3 KB took seconds): past a thousand, more than
// files hold, a file is refused before the library reads them; a thousand load.
TEST_F(ReadingRoom, HeaderExtensionsByTheThousandAreRefused)
{
    struct Case
    {
        const char* file;
        bool label; // read by the label reader, else File > Open's
        bool refused;
    };
    const Case cases[] = {
        {"many_extensions.nii.gz", false, true},
        {"many_extensions.nii.gz", true, true},
        {"many_extensions.nii", false, true},
        {"enough_extensions.nii.gz", false, false},
        {"enough_extensions.nii.gz", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.label ? ", label reader" : ""));
        const int before = log.lines().size();
        const bool loaded = c.label ? bool(readLabelImageFile(at(c.file))) : bool(readVolumeFile(at(c.file)));
        EXPECT_EQ(loaded, !c.refused) << log.dump();
        const QStringList lines = log.lines().mid(before);
        if (!c.refused) {
            EXPECT_TRUE(lines.isEmpty()) << log.dump();
            continue;
        }
        ASSERT_EQ(lines.size(), 1) << log.dump();
        EXPECT_TRUE(lines[0].contains(at(c.file) + QStringLiteral(": its header holds more than 1024 extensions")))
            << lines[0].toStdString();
    }
}

// Every other format whose header claims more than the room: refused with the line before any
// voxel or pixel is allocated; with the machine's room the same file loads.
TEST_F(ReadingRoom, EveryFormatIsSizedAgainstTheRoom)
{
    struct Case
    {
        const char* file;
        std::function<bool(const QString&)> read; // true when it loaded
    };
    const Case cases[] = {
        {"claims.tif", [](const QString& p) { return bool(readImage2D(p, Image2DFormat::TIFF)); }},
        {"claims.png", [](const QString& p) { return bool(readImage2D(p, Image2DFormat::PNG)); }},
        {"claims.jpg", [](const QString& p) { return bool(readImage2D(p, Image2DFormat::JPEG)); }},
        {"claims.bmp",
            [](const QString& p) {
                QImage picture;
                return image2d::readPicture(p, picture) && !picture.isNull();
            }},
        {"claims.jpg",
            [](const QString& p) {
                QImage picture;
                return image2d::readPicture(p, picture) && !picture.isNull();
            }},
        {"claims.nii", [](const QString& p) { return bool(readVolumeFile(p)); }},
        {"labels.nii.gz", [](const QString& p) { return bool(readVolumeFile(p)); }},
        {"claims.mhd", [](const QString& p) { return bool(readVolumeFile(p)); }},
        {"claims.hdr", [](const QString& p) { return bool(readRawVolume(p)); }},
        {"labels.nii.gz", [](const QString& p) { return bool(readLabelImageFile(p)); }},
        {"extension_small.nii", [](const QString& p) { return bool(readVolumeFile(p)); }},
        {"extension_small.nii.gz", [](const QString& p) { return bool(readVolumeFile(p)); }},
        {"extension_small.nii", [](const QString& p) { return bool(readLabelImageFile(p)); }},
        {"extension_small.nii.gz", [](const QString& p) { return bool(readLabelImageFile(p)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        readingroom::setRoomOverride(kMiB);
        const int before = log.lines().size();
        EXPECT_FALSE(c.read(at(c.file)));
        const QStringList lines = log.lines().mid(before);
        EXPECT_EQ(lines.size(), 1) << log.dump();
        if (lines.size() != 1)
            continue;
        // The header's file, or for MetaImage and ".hdr" the voxel file it names.
        const QString base = QFileInfo(at(c.file)).completeBaseName();
        EXPECT_TRUE(lines[0].contains(*dir + QLatin1Char('/') + base)) << lines[0].toStdString();
        EXPECT_TRUE(lines[0].contains(QRegularExpression(QStringLiteral("needs [0-9]+ MB of memory"))))
            << lines[0].toStdString();
        EXPECT_TRUE(lines[0].contains(QLatin1String("and the workstation has 1 MB free"))) << lines[0].toStdString();

        readingroom::setRoomOverride(0);
        EXPECT_TRUE(c.read(at(c.file))) << log.dump();
    }
}

// Without a room set, the room is what the workstation's control groups leave (faked in a folder
// read instead of its own groups): the limit, or cgroup v2's memory.high where that is lower, as
// past it the kernel throttles the whole group, less the usage, of which the file cache counts as
// room. 16 MiB in use of which 8 are file cache leave 56 MiB of 64: the claim of 256 MiB is
// refused, the file of 8 MiB loads.
TEST_F(ReadingRoom, TheRoomIsWhatTheControlGroupsLimitsLeave)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<const char*, QByteArray>> files;
    };
    const QByteArray v2Stat = "anon 8388608\nfile 8388608\ninactive_file 6291456\nactive_file 2097152\n";
    const Case cases[] = {
        {"v2, high below max", {{"memory.max", "1073741824\n"}, {"memory.high", "67108864\n"},
                                   {"memory.current", "16777216\n"}, {"memory.stat", v2Stat}}},
        {"v2, no high limit", {{"memory.max", "67108864\n"}, {"memory.high", "max\n"}, {"memory.current", "16777216\n"},
                                  {"memory.stat", v2Stat}}},
        {"v1", {{"memory.limit_in_bytes", "67108864\n"}, {"memory.usage_in_bytes", "16777216\n"},
                   {"memory.stat", "cache 0\ntotal_inactive_file 6291456\ntotal_active_file 2097152\n"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString group = loadertest::freshFolder(QStringLiteral("reading-room-group"));
        for (const auto& [name, text] : c.files) {
            QFile file(group + QLatin1Char('/') + QLatin1String(name));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(text) == text.size());
        }
        readerio::setMemoryGroupsOverride({QFile::encodeName(group).toStdString()});
        const int before = log.lines().size();
        EXPECT_FALSE(readVolumeFile(at("huge.nii.gz")));
        const QStringList lines = log.lines().mid(before);
        EXPECT_EQ(lines.size(), 1) << log.dump();
        EXPECT_TRUE(lines.value(0).endsWith(QLatin1String("and the workstation has 56 MB free"))) << log.dump();
        EXPECT_TRUE(readVolumeFile(at("claims.nii"))) << log.dump();
        readerio::clearMemoryGroupsOverride();
    }
}

// A name that leads to no regular file (a link to a device, a pipe) is refused by name at once:
// the device would be read until memory runs out, and opening the pipe would wait for ever.
TEST_F(ReadingRoom, OnlyRegularFilesAreRead)
{
    const QString folder = loadertest::freshFolder(QStringLiteral("reading-room-special"));
    struct Case
    {
        const char* name;
        bool pipe; // a FIFO; else a link to /dev/zero
        std::function<void(const QString&)> read;
    };
    const auto volume = [](const QString& p) { EXPECT_FALSE(readVolumeFile(p)); };
    const auto picture = [](const QString& p) {
        QImage image;
        EXPECT_FALSE(image2d::readPicture(p, image));
    };
    const Case cases[] = {
        {"zero.tif", false, [](const QString& p) { EXPECT_FALSE(readImage2D(p, Image2DFormat::TIFF)); }},
        {"zero.nii", false, volume},
        {"zero.nii.gz", false, volume},
        {"zero.png", false, [](const QString& p) { EXPECT_FALSE(readImage2D(p, Image2DFormat::PNG)); }},
        {"zero.bmp", false, picture},
        {"zero.hdr", false, [](const QString& p) { EXPECT_FALSE(readRawVolume(p)); }},
        {"zero.mhd", false, volume},
        {"pipe.tif", true, [](const QString& p) { EXPECT_FALSE(readImage2D(p, Image2DFormat::TIFF)); }},
        {"pipe.nii", true, volume},
        {"pipe.jpg", true, [](const QString& p) { EXPECT_FALSE(readImage2D(p, Image2DFormat::JPEG)); }},
        {"pipe.jpg", true, picture},
        {"pipe.nii.gz", true, [](const QString& p) { EXPECT_FALSE(readLabelImageFile(p)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = folder + QLatin1Char('/') + QLatin1String(c.name);
        const std::string file = QFile::encodeName(path).toStdString();
        ::unlink(file.c_str());
        ASSERT_EQ(c.pipe ? ::mkfifo(file.c_str(), 0600) : ::symlink("/dev/zero", file.c_str()), 0);
        const int before = log.lines().size();
        EXPECT_TRUE(finishesPromptly([&] { c.read(path); }, c.pipe ? file : std::string()));
        const QStringList lines = log.lines().mid(before);
        ASSERT_EQ(lines.size(), 1) << log.dump();
        EXPECT_TRUE(lines[0].contains(path)) << lines[0].toStdString();
        EXPECT_TRUE(lines[0].contains(c.pipe ? QLatin1String("it is a pipe (FIFO), not a regular file")
                                             : QLatin1String("it is a device, not a regular file")))
            << lines[0].toStdString();
    }
}

// A compressed NIfTI file is unpacked no further than its header claims (and the little the
// NIfTI library reads ahead): a stream that goes on for 64 MiB past its 4 x 4 x 4 voxels and is
// then cut short loads, as nothing is read there.
TEST_F(ReadingRoom, CompressedVoxelsAreUnpackedNoFurtherThanTheirClaim)
{
    std::unique_ptr<VolumeObject> volume = readVolumeFile(at("long_tail.nii.gz"));
    ASSERT_TRUE(volume) << log.dump();
    const auto size = volume->getImage()->GetLargestPossibleRegion().GetSize();
    EXPECT_EQ(size[0] * size[1] * size[2], 64u);
    EXPECT_TRUE(readLabelImageFile(at("long_tail.nii.gz"))) << log.dump();
}

// The private folder through which a mixed-case NIfTI name is opened stays behind when its
// workstation dies mid-read; the next start removes it, and keeps those of a workstation that
// still runs (this one), whatever their pid or age.
TEST_F(ReadingRoom, LinkFoldersOfAWorkstationThatDiedAreRemovedAtTheNextStart)
{
    const QString temp = loadertest::freshFolder(QStringLiteral("reading-room-temp"));
    const QByteArray oldTemp = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(temp));
    const QString mixed = temp + QStringLiteral("/../reading-room-temp-mixed.Nii");
    QFile::remove(mixed);
    ASSERT_TRUE(QFile::copy(at("claims.nii"), mixed));

    // A workstation that dies while it reads: its monitor ends the process at the first progress.
    class DieMidRead : public LoadMonitor
    {
    public:
        bool stopRequested() const override { return false; }
        void reportProgress(unsigned percent) override
        {
            if (percent > 0)
                std::_Exit(0);
        }
    };
    // A child of this process, which takes its temporary folder along (a death test's fresh
    // process would make a folder of its own).
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        DieMidRead monitor;
        readVolumeFile(mixed, &monitor);
        std::_Exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const QStringList left = QDir(temp).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    ASSERT_EQ(left.size(), 1) << left.join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(left[0].startsWith(QLatin1String("tarvex-nifti-"))) << left[0].toStdString();
    const QStringList link = QDir(temp + QLatin1Char('/') + left[0]).entryList(QDir::System | QDir::Files);
    ASSERT_EQ(link.size(), 1) << link.join(QLatin1Char(' ')).toStdString();

    // A folder named as this process names its own (pid and start time from /proc, read here
    // apart from the reader's code) stays; one of this pid with another start time (a pid given
    // to a new process since) goes.
    std::ifstream statFile("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i)
        fields >> field;
    const QString pid = QString::number(::getpid());
    const QString ours = QStringLiteral("tarvex-nifti-%1-%2-abcdef").arg(pid, QString::fromStdString(field));
    const QString reused = QStringLiteral("tarvex-nifti-%1-1-abcdef").arg(pid);
    const QString otherFile = temp + QStringLiteral("/kept.txt");
    loadertest::writeText(otherFile, "a file of the user's");
    for (const QString& name : {ours, reused}) {
        ASSERT_TRUE(QDir(temp).mkdir(name));
        ASSERT_TRUE(QFile::link(otherFile, temp + QLatin1Char('/') + name + QStringLiteral("/x.nii")));
    }

    removeStaleNiftiLinkFolders();
    EXPECT_EQ(QDir(temp).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList {ours});
    EXPECT_TRUE(QFile::exists(otherFile)); // links are removed, never what they lead to
    EXPECT_TRUE(QFile::exists(mixed));

    if (oldTemp.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", oldTemp);
}
