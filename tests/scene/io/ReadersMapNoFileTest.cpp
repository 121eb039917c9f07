// The readers that run in the workstation's own process, ours and the libraries' they call,
// map no file they read: a mapped page that another program cuts away raises SIGBUS at its
// next touch and ends the workstation. Checked by what the kernel saw: every mmap call of a
// load of each format, followed by strace (threads included), names no file of the fixtures.
#include "LoaderTestSupport.h"
#include "support/SyscallTrace.h"

#include "scene/io/ModelReaders.h"
#include "scene/model/SceneObject.h"

#include <QFile>
#include <QImage>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// One file of every format the workstation reads itself, large enough that a reader that maps
// big files only would map them (several MiB each for the volumes and pictures).
const char* kMakeFixtures = R"PY(
import sys, numpy as np, nibabel as nib
from PIL import Image
out = sys.argv[1] + '/'
rng = np.random.default_rng(3)
vol = rng.integers(-1000, 1000, size=(128, 128, 96)).astype(np.int16)
nib.save(nib.Nifti1Image(vol, np.eye(4)), out + 'volume.nii')
nib.save(nib.Nifti1Image(vol, np.eye(4)), out + 'volume.nii.gz')
nib.save(nib.Nifti1Image(vol.astype(np.float32), np.eye(4)), out + 'floats.nii.gz')
vol.tofile(out + 'meta.raw')
open(out + 'meta.mhd', 'w').write('ObjectType = Image\nNDims = 3\nDimSize = 128 128 96\n'
    'ElementSpacing = 1 1 1\nElementType = MET_SHORT\nElementByteOrderMSB = False\n'
    'ElementDataFile = meta.raw\n')
open(out + 'raw.hdr', 'w').write('128 128 96 16\n')
open(out + 'raw.buchar', 'wb').write(bytes(16) + rng.integers(0, 256, size=128 * 128 * 96, dtype=np.uint8).tobytes())
points = rng.uniform(-100, 100, size=(20000, 3))
np.savetxt(out + 'cloud.txt', points, fmt='%.4f')
np.savetxt(out + 'coloured.rgb', np.hstack([points, rng.integers(0, 256, size=(20000, 3))]), fmt='%.4f')
np.savetxt(out + 'line.path', points[:1000], fmt='%.4f')
with open(out + 'mesh.tm', 'w') as f:
    f.write('4\n0 0 0 0 0 1 1 0 0\n1 0 0 0 0 1 0 1 0\n0 1 0 0 0 1 0 0 1\n0 0 1 1 0 0 1 1 1\n')
    f.write('0 1 2\n0 1 3\n0 2 3\n1 2 3\n')
picture = rng.integers(0, 256, size=(1200, 1600, 3), dtype=np.uint8)
Image.fromarray(picture).save(out + 'picture.png')
Image.fromarray(picture).save(out + 'picture.jpg', quality=90)
Image.fromarray(picture).save(out + 'picture.tif')
Image.fromarray(picture).save(out + 'packed.tif', compression='tiff_lzw')
Image.fromarray(picture).save(out + 'shown.bmp')
)PY";

} // namespace

TEST(ReadersInThisProcess, MapNoFileTheyRead)
{
    loadertest::LogCapture log;
    const QString dir = loadertest::freshFolder(QStringLiteral("nomaps"));
    loadertest::runPython(kMakeFixtures, {dir});
    // Read through the model loader's dispatch, as File > Open reads them.
    const QStringList models = {QStringLiteral("volume.nii"), QStringLiteral("volume.nii.gz"),
        QStringLiteral("floats.nii.gz"), QStringLiteral("meta.mhd"), QStringLiteral("raw.hdr"),
        QStringLiteral("cloud.txt"), QStringLiteral("coloured.rgb"), QStringLiteral("line.path"),
        QStringLiteral("mesh.tm"), QStringLiteral("picture.png"), QStringLiteral("picture.jpg"),
        QStringLiteral("picture.tif"), QStringLiteral("packed.tif")};
    // Read by Qt's image readers, as the main window shows a picture.
    const QStringList shown = {QStringLiteral("shown.bmp"), QStringLiteral("picture.jpg")};
    const QString results = dir + QStringLiteral("/results.txt");

    const QStringList trace = tarvex::test::tracedCalls(
        [&] {
            std::string loaded;
            for (const QString& name : models)
                loaded +=
                    name.toStdString() + (readModelFile(dir + QLatin1Char('/') + name) ? " read\n" : " refused\n");
            for (const QString& name : shown)
                loaded +=
                    name.toStdString() + (QImage(dir + QLatin1Char('/') + name).isNull() ? " refused\n" : " read\n");
            const int fd = ::open(QFile::encodeName(results).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                (void)!::write(fd, loaded.data(), loaded.size());
                ::close(fd);
            }
        },
        "mmap", dir + QStringLiteral("/trace.txt"), {"-f", "-y"});
    ASSERT_FALSE(trace.isEmpty());

    // Every file was read whole, so the trace covers the readers' real work.
    QFile resultFile(results);
    ASSERT_TRUE(resultFile.open(QIODevice::ReadOnly));
    const QString result = QString::fromUtf8(resultFile.readAll());
    for (const QString& name : models + shown)
        EXPECT_TRUE(result.contains(name + QStringLiteral(" read\n"))) << name.toStdString() << "\n"
                                                                       << result.toStdString();

    // "-y" writes a descriptor with the file it stands for: "mmap(NULL, 4096, PROT_READ, MAP_SHARED, 3</dir/x>, 0)".
    const QRegularExpression fileMap(
        QStringLiteral("^mmap\\([^<]*, -?\\d+<%1/[^>]*>").arg(QRegularExpression::escape(dir)));
    int calls = 0;
    for (const QString& line : trace) {
        if (line.startsWith(QLatin1String("mmap(")))
            ++calls;
        EXPECT_FALSE(fileMap.match(line).hasMatch()) << line.toStdString();
    }
    // The trace saw the process's own maps (the allocator's and the libraries'), so it was on.
    EXPECT_GT(calls, 0);
}
