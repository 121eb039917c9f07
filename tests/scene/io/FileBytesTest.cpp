// Files cut short or written over by another program while the workstation reads them (nibabel
// and the NIfTI library truncate a file they rewrite in place): the read is refused with one
// log line naming the file, and the process lives on. The readers read such files into memory
// of their own; a mapped page that a truncation takes away would raise SIGBUS at its next touch.
//
// The program links the scene's object libraries (tests/scene/CMakeLists.txt) to reach the
// read hook of scene/io/FileBytes.h, which the library does not export.
#include "LoaderTestSupport.h"

#include "scene/images/Image2DObject.h"
#include "scene/images/VolumeObject.h"
#include "scene/io/FileBytes.h"
#include "scene/io/ModelReaders.h"
#include "scene/io/TextFormats.h"
#include "scene/io/volume/VolumeIO.h"
#include "scene/io/reader/ReaderProcess.h"
#include "scene/pointsets/PointCloudObject.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using loadertest::LogCapture;
using loadertest::runPython;

namespace {

// A noise volume (12-bit values, which hardly compress) saved by nibabel as ".nii.gz": about
// 28 MB packed, several pieces of FileBytes' reads and long enough to unpack that a cut from
// another thread lands inside the unpack.
const char* kMakeNoise = R"PY(
import sys, numpy as np, nibabel as nib
rng = np.random.default_rng(5)
shape = (512, 512, 64) if len(sys.argv) < 3 else (256, 256, 96)
data = rng.integers(-2048, 2048, size=shape).astype(np.dtype(sys.argv[2] if len(sys.argv) > 2 else 'int16'))
nib.save(nib.Nifti1Image(data, np.diag([0.7, 0.7, 1.25, 1.0])), sys.argv[1])
)PY";

// An uncompressed TIFF picture of noise, 5200 x 5200 grey pixels: about 27 MB, several pieces
// of FileBytes' reads.
const char* kMakePicture = R"PY(
import sys, numpy as np
from PIL import Image
rng = np.random.default_rng(7)
Image.fromarray(rng.integers(0, 256, size=(5200, 5200), dtype=np.uint8)).save(sys.argv[1])
)PY";

// A point cloud of x y z records, about 30 MB of text.
const char* kMakeCloud = R"PY(
import sys, numpy as np
rng = np.random.default_rng(6)
np.savetxt(sys.argv[1], rng.uniform(-500, 500, size=(1000000, 3)), fmt='%.6f')
)PY";

std::string local(const QString& path) { return QFile::encodeName(path).toStdString(); }

QByteArray contents(const QString& path)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll();
}

// The file as it was: written in place over whatever is there, as a rewriting program does.
void restore(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

void cutToHalf(const std::string& file)
{
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    ASSERT_FALSE(error) << error.message();
    std::filesystem::resize_file(file, size / 2, error);
    ASSERT_FALSE(error) << error.message();
}

// What one read hook call does: cut the file at the `at`-th call (counting from 0), or count.
// The readers of the reader program run in this process while it lives.
struct ReadersHere
{
    ReadersHere() { readerio::setReadersInProcess(true); }
    ~ReadersHere() { readerio::setReadersInProcess(false); }
    ReadersHere(const ReadersHere&) = delete;
    ReadersHere& operator=(const ReadersHere&) = delete;
};

struct Cutter
{
    static inline int calls = 0;
    static inline int at = -1;
    static inline std::function<void(const std::string&)> action;
    static void hook(const std::string& file, uint64_t, uint64_t)
    {
        if (calls++ == at)
            action(file);
    }
    explicit Cutter(int callToCut, std::function<void(const std::string&)> what)
    {
        calls = 0;
        at = callToCut;
        action = std::move(what);
        filebytes::readHook = &Cutter::hook;
    }
    ~Cutter() { filebytes::readHook = nullptr; }
};

// The one refusal of a cut file: one line, naming it, saying why.
void expectOneRefusal(const LogCapture& log, const QString& path, const char* why)
{
    const QStringList lines = log.lines();
    ASSERT_EQ(lines.size(), 1) << log.dump();
    EXPECT_TRUE(lines[0].contains(path)) << log.dump();
    EXPECT_TRUE(lines[0].contains(QLatin1String(why))) << log.dump();
}

class FileCut : public ::testing::Test
{
protected:
    LogCapture log;
    QString dir = loadertest::freshFolder(QStringLiteral("filecut"));
    QString at(const QString& name) const { return dir + QLatin1Char('/') + name; }

    // Loads with `load` while another thread cuts the file to half after each of the delays
    // given as shares of an uncut load's time; every load either is refused with one line
    // naming the file or, when the cut came after the read, loads as the uncut file does, with
    // the same lines. Returns how many were refused.
    int cutFromAnotherThread(const QString& path, const std::function<bool()>& load)
    {
        const QByteArray original = contents(path);
        // The faster of two uncut loads: the first after the file was written can take several
        // times as long on a busy machine, and delays taken from it would all fall after the read.
        QStringList uncutLines;
        auto whole = std::chrono::steady_clock::duration::max();
        for (int round = 0; round < 2; ++round) {
            const auto start = std::chrono::steady_clock::now();
            LogCapture uncut;
            EXPECT_TRUE(load()) << uncut.dump();
            whole = std::min(whole, std::chrono::steady_clock::now() - start);
            uncutLines = uncut.lines();
        }
        int refused = 0;
        for (double share : {0.02, 0.05, 0.2, 0.35, 0.5, 0.65, 0.8}) {
            SCOPED_TRACE(share);
            restore(path, original);
            LogCapture caseLog;
            std::thread cutter([&] {
                std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(whole * share));
                cutToHalf(local(path));
            });
            const bool loaded = load();
            cutter.join();
            if (loaded) {
                EXPECT_EQ(caseLog.lines(), uncutLines) << caseLog.dump();
            } else {
                ++refused;
                const QStringList lines = caseLog.lines();
                EXPECT_EQ(lines.size(), 1) << caseLog.dump();
                EXPECT_TRUE(!lines.isEmpty() && lines[0].contains(path)) << caseLog.dump();
            }
        }
        restore(path, original);
        return refused;
    }

    // Cuts `path` to half its size at every moment its read offers (each moment the uncut
    // `load` passes), then writes it over with other bytes in the middle of the read: each is
    // refused with one line. `loaded` tells whether a load's result is there.
    template <typename Load, typename Loaded>
    void expectRefusedAtEveryMoment(const QString& path, int fewestMoments, const Load& load, const Loaded& loaded)
    {
        const QByteArray original = contents(path);
        ASSERT_GT(original.size(), 24 << 20);
        int moments = 0;
        {
            Cutter count(-1, nullptr);
            LogCapture uncut;
            const auto whole = load();
            ASSERT_TRUE(loaded(whole)) << uncut.dump();
            EXPECT_TRUE(uncut.lines().isEmpty()) << uncut.dump();
            moments = Cutter::calls;
        }
        ASSERT_GE(moments, fewestMoments);
        for (int moment = 0; moment < moments; ++moment) {
            SCOPED_TRACE(moment);
            restore(path, original);
            LogCapture caseLog;
            Cutter cut(moment, [](const std::string& file) { cutToHalf(file); });
            EXPECT_FALSE(loaded(load()));
            expectOneRefusal(caseLog, path, "became shorter while it was read");
        }
        {
            SCOPED_TRACE("written over in the middle of the read");
            restore(path, original);
            LogCapture caseLog;
            QByteArray other = original;
            std::reverse(other.begin() + 1024, other.end());
            Cutter cut(moments / 2, [&](const std::string&) { restore(path, other); });
            EXPECT_FALSE(loaded(load()));
            expectOneRefusal(caseLog, path, "was changed while it was read");
        }
        restore(path, original);
    }
};

} // namespace

// At every moment the read offers (before each piece, when the read is whole, after the unpack,
// after the whole load)
// a cut to half the size is refused with one line; so is the file written over in place with
// as many other bytes, and a cut after the load changes nothing loaded.
TEST_F(FileCut, CompressedVolumeCutAtEachMomentOfItsReadIsRefused)
{
    const QString path = at(QStringLiteral("noise.nii.gz"));
    runPython(kMakeNoise, {path});
    // The reader program reads volume files with the same file reads; here they run in this
    // process, where the test sees each moment of the read.
    const ReadersHere here;
    // Four pieces and more, the look when the read is whole, the one after the unpack and the
    // one after the load.
    expectRefusedAtEveryMoment(
        path, 6, [&] { return readVolumeFile(path); }, [](const auto& volume) { return bool(volume); });
}

// A cut from another thread at several moments of a load: the process lives, and each load is
// refused with one line naming the file unless the cut came after the read.
TEST_F(FileCut, CompressedVolumeCutByAnotherThreadDuringItsLoad)
{
    const QString path = at(QStringLiteral("noise.nii.gz"));
    runPython(kMakeNoise, {path});
    const int refused = cutFromAnotherThread(path, [&] { return bool(readVolumeFile(path)); });
    EXPECT_GE(refused, 3);
}

// The same for voxels that the image library's reader reads through the NIfTI library's own
// gzip stream (floats, converted after the read), which takes a stream cut short for a whole
// one: the cut gives one line, never a volume of what was left.
TEST_F(FileCut, FloatVolumeCutByAnotherThreadDuringItsLoad)
{
    const QString path = at(QStringLiteral("noise.nii.gz"));
    runPython(kMakeNoise, {path, QStringLiteral("float32")});
    const int refused = cutFromAnotherThread(path, [&] { return bool(readVolumeFile(path)); });
    EXPECT_GE(refused, 3);
}

// Point clouds and other text files are read whole before they are parsed: cut in the middle
// of their read they are refused, and cut by another thread while they load the process lives.
TEST_F(FileCut, TextFileCutWhileItIsReadIsRefused)
{
    const QString path = at(QStringLiteral("cloud.txt"));
    runPython(kMakeCloud, {path});
    const QByteArray original = contents(path);
    ASSERT_GT(original.size(), 24 << 20);
    {
        LogCapture caseLog;
        Cutter cut(1, [](const std::string& file) { cutToHalf(file); });
        EXPECT_FALSE(readPointCloudText(path, false));
        expectOneRefusal(caseLog, path, "became shorter while it was read");
    }
    restore(path, original);
    cutFromAnotherThread(path, [&] {
        auto cloud = readPointCloudText(path, false);
        return cloud && cloud->getNumOfPoints() == 1000000u;
    });
}

// TIFF pictures are read whole before libtiff decodes them, never mapped: cut at every moment
// of their read they are refused with one line, and written over they are refused too.
TEST_F(FileCut, TiffPictureCutAtEachMomentOfItsReadIsRefused)
{
    const QString path = at(QStringLiteral("noise.tif"));
    runPython(kMakePicture, {path});
    // The reader program decodes pictures with the same file reads; here they run in this
    // process, where the test sees each moment of the read.
    const ReadersHere here;
    // Four pieces and the look when the read is whole.
    expectRefusedAtEveryMoment(
        path, 5, [&] { return readModelFile(path); },
        [](const auto& picture) { return dynamic_cast<Image2DObject*>(picture.get()) != nullptr; });
}

// A cut from another thread at several moments of a TIFF picture's load: the process lives,
// and each load is refused with one line naming the file unless the cut came after the read.
// (Read through a map, the decoder's next touch of a page cut away ended the process.)
TEST_F(FileCut, TiffPictureCutByAnotherThreadDuringItsLoad)
{
    const QString path = at(QStringLiteral("noise.tif"));
    runPython(kMakePicture, {path});
    const ReadersHere here;
    cutFromAnotherThread(path, [&] { return bool(readModelFile(path)); });
}
