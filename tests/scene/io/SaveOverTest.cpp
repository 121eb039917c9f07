// Saving over an existing file with every writer of the scene: a write that fails part-way (a
// file size limit standing in for a disk that fills up) or on a full disk reports failure in one
// log line in plain words, keeps the old file byte for byte and leaves nothing beside it; a
// read-only file or folder, a loop of links or a pipe is refused before anything is written, and
// links are followed to their file; a save that succeeds replaces the file whole, read back by
// nibabel, VTK and numpy.
#include "LoaderTestSupport.h"
#include "support/FailingWrites.h"
#include "support/LogCapture.h"
#include "support/SaveTargets.h"

#include "scene/images/VolumeMask.h"
#include "scene/images/VolumeObject.h"
#include "scene/io/volume/MaskIO.h"
#include "scene/io/mesh/MeshExport.h"
#include "scene/io/volume/VolumeIO.h"
#include "scene/pointsets/MeshObject.h"
#include "scene/pointsets/PointCloudObject.h"

#include <QJsonArray>
#include <QJsonObject>

#include "itkImage.h"

#include <gtest/gtest.h>

#include <functional>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

using loadertest::runPython;
using tarvex::test::SaveTarget;
using tarvex::test::strayEntries;
using tarvex::test::writeOnFullDisk;
using tarvex::test::writeWithFileSizeLimit;

namespace {

constexpr int NX = 64, NY = 64, NZ = 16;
constexpr int kGrid = 40; // vertices a side of the mesh: 2 x 39 x 39 triangles

std::unique_ptr<VolumeObject> makeVolume()
{
    auto image = VolumeImageType::New();
    VolumeImageType::SizeType size = {{NX, NY, NZ}};
    image->SetRegions(size);
    image->Allocate();
    short* p = image->GetBufferPointer();
    for (int i = 0; i < NX * NY * NZ; ++i)
        p[i] = short((i * 7919) % 4001 - 2000); // does not compress to nothing
    const double spacing[3] = {0.5, 0.5, 2};
    image->SetSpacing(spacing);
    auto v = std::make_unique<VolumeObject>();
    v->setImage(image);
    v->setName("head");
    return v;
}

long long voxelSum(const VolumeObject& v)
{
    const short* p = v.getImage()->GetBufferPointer();
    long long sum = 0;
    for (int i = 0; i < NX * NY * NZ; ++i)
        sum += p[i];
    return sum;
}

void makeGridMesh(MeshObject& mesh)
{
    std::vector<float> positions;
    std::vector<uint32_t> indices;
    for (int j = 0; j < kGrid; ++j)
        for (int i = 0; i < kGrid; ++i)
            positions.insert(positions.end(), {float(i), float(j), float((i * j) % 7)});
    for (int j = 0; j + 1 < kGrid; ++j)
        for (int i = 0; i + 1 < kGrid; ++i) {
            const uint32_t a = uint32_t(j * kGrid + i), b = a + 1, c = a + kGrid, d = c + 1;
            indices.insert(indices.end(), {a, b, d, a, d, c});
        }
    mesh.setTriangleMesh(positions, indices, {}, {});
    mesh.setName("grid");
}

// What independent readers make of each file: nibabel's shape and voxel sum, VTK's triangle
// count, numpy's table shape.
const char* kReadBack = R"PY(
import sys, json, numpy
out = {}
for p in sys.argv[1:]:
    if p.endswith('.nii') or p.endswith('.nii.gz'):
        import nibabel
        img = nibabel.load(p)
        out[p] = list(img.shape) + [int(numpy.asarray(img.dataobj, dtype=numpy.int64).sum())]
    elif p.endswith('.stl') or p.endswith('.vtk'):
        import vtk
        r = vtk.vtkSTLReader() if p.endswith('.stl') else vtk.vtkPolyDataReader()
        r.SetFileName(p); r.Update()
        out[p] = [r.GetOutput().GetNumberOfCells()]
    else:
        out[p] = list(numpy.loadtxt(p).shape)
print(json.dumps(out))
)PY";

class SaveOver : public ::testing::Test
{
protected:
    void SetUp() override
    {
        volume = makeVolume();
        mask = new VolumeMask();
        volume->addMask(mask);
        mask->addVoxels({VoxelIndex {{1, 2, 0}}, VoxelIndex {{60, 3, 15}}}, short(3));
        // Labels scattered over a quarter of the other voxels: even compressed, the mask's file
        // is larger than the 4 KiB the failing writes below allow.
        std::vector<VoxelIndex> scattered;
        std::vector<short> labels;
        uint32_t state = 7;
        maskSum = 6;
        for (int k = 0; k < NZ; ++k)
            for (int j = 0; j < NY; ++j)
                for (int i = 0; i < NX; ++i) {
                    state = state * 1664525u + 1013904223u;
                    if ((state >> 28) % 4 != 0 || (i == 1 && j == 2 && k == 0) || (i == 60 && j == 3 && k == 15))
                        continue;
                    scattered.push_back(VoxelIndex {{i, j, k}});
                    labels.push_back(short(1 + (state >> 16) % 5));
                    maskSum += labels.back();
                }
        mask->addVoxels(scattered, labels);
        makeGridMesh(mesh);
        std::vector<double> xyz;
        for (int i = 0; i < 2000; ++i)
            xyz.insert(xyz.end(), {i * 0.25, -i * 0.5, 1000.0 + i});
        cloud.setPointCloud(xyz);
    }

    QString dir = loadertest::freshFolder(QStringLiteral("saveover"));
    QString at(const char* name) const { return dir + QLatin1Char('/') + QString::fromLatin1(name); }
    static QByteArray read(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    struct Writer
    {
        const char* file;
        std::function<bool(const QString&)> write;
    };
    std::vector<Writer> writers()
    {
        return {
            {"volume.nii", [this](const QString& p) { return writeVolumeNifti(*volume, p); }},
            {"volume.nii.gz", [this](const QString& p) { return writeVolumeNifti(*volume, p); }},
            {"mask.nii.gz", [this](const QString& p) { return writeMaskNifti(*mask, p); }},
            {"mask.nii", [this](const QString& p) { return writeMaskNifti(*mask, p); }},
            {"grid.stl", [this](const QString& p) { return exportMesh(mesh, p); }},
            {"grid.vtk", [this](const QString& p) { return exportMesh(mesh, p); }},
            {"grid.txt", [this](const QString& p) { return exportMesh(mesh, p); }},
            {"cloud.txt", [this](const QString& p) { return cloud.exportWorldPoints(p); }},
        };
    }

    std::unique_ptr<VolumeObject> volume;
    VolumeMask* mask = nullptr;
    long long maskSum = 0; // of its labels
    MeshObject mesh;
    PointCloudObject cloud;
};

} // namespace

TEST_F(SaveOver, WriteFailingPartWayKeepsTheOldFileAndSaysSoOnce)
{
    // An old file of another size than the new one, with bytes that show any overwrite.
    QByteArray old;
    for (int i = 0; i < 500; ++i)
        old += "old file line " + QByteArray::number(i) + '\n';
    for (const Writer& w : writers()) {
        const QString path = at(w.file);
        {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(old);
        }
        const auto r = writeWithFileSizeLimit(4 * 1024, [&] { return w.write(path); });
        ASSERT_TRUE(r.finished) << w.file;
        EXPECT_FALSE(r.returned) << w.file << ": a failed write reported as success";
        EXPECT_EQ(read(path), old) << w.file << ": the old file was changed";
        ASSERT_EQ(r.log.size(), 1) << w.file << ":\n" << r.log.join(QLatin1Char('\n')).toStdString();
        EXPECT_TRUE(r.log.first().contains(path)) << r.log.first().toStdString();
        EXPECT_EQ(strayEntries(dir, {QString::fromLatin1(w.file)}), QStringList()) << w.file;
        QFile::remove(path);
    }
}

TEST_F(SaveOver, FullDiskIsToldInPlainWordsOnce)
{
    for (const Writer& w : writers()) {
        const QString path = at(w.file);
        {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("old");
        }
        const auto r = writeOnFullDisk([&] { return w.write(path); });
        ASSERT_TRUE(r.finished) << w.file;
        EXPECT_FALSE(r.returned) << w.file << ": a failed write reported as success";
        EXPECT_EQ(read(path), QByteArray("old")) << w.file << ": the old file was changed";
        ASSERT_EQ(r.log.size(), 1) << w.file << ":\n" << r.log.join(QLatin1Char('\n')).toStdString();
        const QString& line = r.log.first();
        EXPECT_TRUE(line.contains(path + QStringLiteral("\": the disk is full")) ||
                    line.contains(path + QStringLiteral(": the disk is full")))
            << line.toStdString();
        EXPECT_TRUE(line.endsWith(QLatin1String("; the earlier file is kept"))) << line.toStdString();
        EXPECT_FALSE(line.contains(QLatin1String("ExceptionObject"))) << line.toStdString();
        EXPECT_FALSE(line.contains(QLatin1String(".saving-"))) << line.toStdString();
        EXPECT_EQ(strayEntries(dir, {QString::fromLatin1(w.file)}), QStringList()) << w.file;
        QFile::remove(path);
    }
}

TEST_F(SaveOver, ReadOnlyPlacesLinksAndPipes)
{
    for (const Writer& w : writers()) {
        const QString name = QString::fromLatin1(w.file);
        const QString folder = at(w.file) + QStringLiteral("-cases");
        ASSERT_TRUE(QDir().mkpath(folder));
        const std::vector<SaveTarget> targets = tarvex::test::makeSaveTargets(
            QFile::encodeName(folder).toStdString(), name.mid(name.indexOf(QLatin1Char('.'))).toStdString());
        ASSERT_FALSE(targets.empty()) << w.file << ": the fixtures could not be made";
        for (const SaveTarget& t : targets) {
            const QString path = QFile::decodeName(QByteArray::fromStdString(t.path));
            tarvex::test::LogCapture log;
            const bool saved = w.write(path);
            EXPECT_EQ(tarvex::test::checkSaveTarget(t, saved), "") << w.file << ", " << t.name << ":\n" << log.dump();
            if (t.replaced)
                continue;
            // One line that names the file the user chose and says why.
            ASSERT_EQ(log.lines().size(), 1) << w.file << ", " << t.name << ":\n" << log.dump();
            const QString line = log.lines().first();
            EXPECT_TRUE(line.contains(path)) << line.toStdString();
            EXPECT_TRUE(line.contains(QString::fromStdString(t.reason)))
                << w.file << ", " << t.name << ": " << line.toStdString();
            EXPECT_FALSE(line.contains(QLatin1String("ExceptionObject"))) << line.toStdString();
        }
    }
}

TEST_F(SaveOver, FailedFirstSaveLeavesNoFile)
{
    for (const Writer& w : writers()) {
        const auto r = writeWithFileSizeLimit(4 * 1024, [&] { return w.write(at(w.file)); });
        ASSERT_TRUE(r.finished) << w.file;
        EXPECT_FALSE(r.returned) << w.file;
        EXPECT_EQ(strayEntries(dir, {}), QStringList()) << w.file;
    }
}

TEST_F(SaveOver, SuccessfulSaveReplacesTheWholeFile)
{
    // The old files are larger than the new ones: a writer that did not replace the file whole
    // would leave its tail behind.
    const QByteArray big(3 * 1024 * 1024, '\x7f');
    QStringList paths;
    for (const Writer& w : writers()) {
        const QString path = at(w.file);
        {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(big);
        }
        ASSERT_TRUE(w.write(path)) << w.file;
        EXPECT_LT(QFileInfo(path).size(), big.size()) << w.file;
        paths << path;
    }
    QStringList names;
    for (const Writer& w : writers())
        names << QString::fromLatin1(w.file);
    EXPECT_EQ(strayEntries(dir, names), QStringList());

    const QJsonObject r = runPython(kReadBack, paths, true).object();
    const auto list = [&](const char* name) {
        std::vector<long long> out;
        for (const auto& v : r[at(name)].toArray())
            out.push_back(v.toVariant().toLongLong());
        return out;
    };
    const long long triangles = 2LL * (kGrid - 1) * (kGrid - 1);
    EXPECT_EQ(list("volume.nii"), (std::vector<long long> {NX, NY, NZ, voxelSum(*volume)}));
    EXPECT_EQ(list("volume.nii.gz"), (std::vector<long long> {NX, NY, NZ, voxelSum(*volume)}));
    EXPECT_EQ(list("mask.nii.gz"), (std::vector<long long> {NX, NY, NZ, maskSum}));
    EXPECT_EQ(list("mask.nii"), (std::vector<long long> {NX, NY, NZ, maskSum}));
    EXPECT_EQ(list("grid.stl"), (std::vector<long long> {triangles}));
    EXPECT_EQ(list("grid.vtk"), (std::vector<long long> {triangles}));
    EXPECT_EQ(list("grid.txt"), (std::vector<long long> {kGrid * kGrid, 3}));
    EXPECT_EQ(list("cloud.txt"), (std::vector<long long> {2000, 3}));
}

namespace {

// A volume of 256 x 256 x 16 voxels (2 MiB): a ramp, which compresses to a few per cent, or
// 12-bit noise, which hardly compresses.
std::unique_ptr<VolumeObject> makeTwoMiBVolume(bool noise)
{
    auto image = VolumeImageType::New();
    image->SetRegions(VolumeImageType::SizeType {{256, 256, 16}});
    image->Allocate();
    short* p = image->GetBufferPointer();
    uint32_t state = 12345;
    for (size_t i = 0; i < 256 * 256 * 16; ++i) {
        state = state * 1664525u + 1013904223u;
        p[i] = noise ? short(int(state >> 20) - 2048) : short(i % 700 - 350);
    }
    auto v = std::make_unique<VolumeObject>();
    v->setImage(image);
    return v;
}

} // namespace

// On a disk with 1 MiB free, a compressed save needs room for the compressed file (and the
// earlier file, kept until the new one is whole) only: a 2 MiB volume that compresses to a few
// per cent is saved over a 300 KiB file and read back by nibabel; one that does not compress
// enough fails with "the disk is full", keeps the earlier file and leaves nothing beside it.
// The disk is a tmpfs of 1 MiB mounted in a mount namespace of the writing child's own; what
// it holds after the save is copied out for the checks.
TEST_F(SaveOver, CompressedSaveOnANearlyFullDiskNeedsRoomForTheCompressedFileOnly)
{
    // Run as root, as CI does: without it the case cannot run, and says so by failing.
    ASSERT_EQ(::geteuid(), 0u) << "mounting the small file system needs root";
    const QString small = at("small"), copies = at("copies");
    const struct
    {
        const char* name;
        bool noise;
    } cases[] = {{"ramp.nii.gz", false}, {"noise.nii.gz", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QString::fromLatin1(c.name);
        ASSERT_TRUE(QDir().mkpath(small));
        ASSERT_TRUE(QDir(copies).removeRecursively() && QDir().mkpath(copies));
        const auto v = makeTwoMiBVolume(c.noise);
        const QByteArray earlier(300 * 1024, 'e');
        const auto r = tarvex::test::writeInLimitedChild(
            [&](int) {
                const QByteArray point = QFile::encodeName(small);
                return ::unshare(CLONE_NEWNS) == 0 &&
                       ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                       ::mount("tarvex-small", point.constData(), "tmpfs", 0, "size=1m") == 0;
            },
            [&] {
                const QString path = small + QLatin1Char('/') + name;
                QFile old(path);
                if (!old.open(QIODevice::WriteOnly) || old.write(earlier) != earlier.size())
                    return false;
                old.close();
                const bool saved = writeVolumeNifti(*v, path);
                for (const QString& e : QDir(small).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
                    QFile::copy(small + QLatin1Char('/') + e, copies + QLatin1Char('/') + e);
                return saved;
            });
        ASSERT_TRUE(r.finished);
        EXPECT_EQ(strayEntries(copies, {name}), QStringList());
        const QString saved = copies + QLatin1Char('/') + name;
        if (c.noise) {
            EXPECT_FALSE(r.returned);
            ASSERT_EQ(r.log.size(), 1) << r.log.join(QLatin1Char('\n')).toStdString();
            EXPECT_TRUE(r.log[0].contains(QStringLiteral(": the disk is full; the earlier file is kept")))
                << r.log[0].toStdString();
            EXPECT_EQ(read(saved), earlier);
            continue;
        }
        EXPECT_TRUE(r.returned) << r.log.join(QLatin1Char('\n')).toStdString();
        long long sum = 0;
        const short* p = v->getImage()->GetBufferPointer();
        for (size_t i = 0; i < 256 * 256 * 16; ++i)
            sum += p[i];
        const QJsonObject back = runPython(kReadBack, {saved}, true).object();
        std::vector<long long> got;
        for (const auto& x : back[saved].toArray())
            got.push_back(x.toVariant().toLongLong());
        EXPECT_EQ(got, (std::vector<long long> {256, 256, 16, sum}));
    }
}
