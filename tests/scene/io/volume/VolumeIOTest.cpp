// Volume files in and out: NIfTI written and read back by nibabel, MetaImage written by hand,
// the 16-bit conversion warnings, malformed files, the mask's NIfTI save, and numbers in a
// locale with a decimal comma.
#include "LoaderTestSupport.h"
#include "support/GermanLocale.h"

#include "scene/images/VolumeMask.h"
#include "scene/images/VolumeObject.h"
#include "scene/io/volume/MaskIO.h"
#include "scene/io/ModelReaders.h"
#include "scene/io/volume/RawVolumeReader.h"
#include "scene/io/volume/VolumeIO.h"
#include "shell/datamanager/LabelFileReader.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonObject>

#include "itkImage.h"
#include "itkImageFileReader.h"
#include "itkNiftiImageIO.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>

using loadertest::LogCapture;
using loadertest::runPython;

namespace {

// The fixture volume: 5 x 4 x 3 voxels, value i + 10 j + 100 k - 150 (plus 0.5 for the float
// file), affine (RAS) = rotation of 30 degrees about z, spacing 0.8, 1.25, 2.5, translation
// 10, -20, 30.
constexpr int NX = 5, NY = 4, NZ = 3;
const double kSpacing[3] = {0.8, 1.25, 2.5};
const double kTranslation[3] = {10, -20, 30};
const double kAngle = M_PI / 6;

double rotation(int r, int c)
{
    const double cs = std::cos(kAngle), sn = std::sin(kAngle);
    const double R[3][3] = {{cs, -sn, 0}, {sn, cs, 0}, {0, 0, 1}};
    return R[r][c];
}

int fixtureValue(int i, int j, int k) { return i + 10 * j + 100 * k - 150; }

const char* kMakeNifti = R"PY(
import sys, numpy as np, nibabel as nib
out, dtype = sys.argv[1], sys.argv[2]
a = np.deg2rad(30.0)
R = np.array([[np.cos(a), -np.sin(a), 0], [np.sin(a), np.cos(a), 0], [0, 0, 1]])
A = np.eye(4)
A[:3, :3] = R @ np.diag([0.8, 1.25, 2.5])
A[:3, 3] = [10, -20, 30]
i, j, k = np.meshgrid(np.arange(5), np.arange(4), np.arange(3), indexing='ij')
data = (i + 10 * j + 100 * k - 150).astype(np.float64)
if dtype.startswith('float'):
    data = data + 0.5
img = nib.Nifti1Image(data.astype(np.dtype(dtype)), A)
img.set_qform(A, code=1)
img.set_sform(A, code=1)
nib.save(img, out)
)PY";

const char* kReadNifti = R"PY(
import sys, json, gzip, numpy as np, nibabel as nib
img = nib.load(sys.argv[1])
data = np.asanyarray(img.dataobj)
with open(sys.argv[1], 'rb') as f:
    magic = f.read(2)
print(json.dumps({'shape': list(data.shape), 'dtype': str(data.dtype),
                  'data': data.flatten(order='F').astype(float).tolist(),
                  'affine': img.affine.flatten().tolist(),
                  'gzip': magic == b'\x1f\x8b'}))
)PY";

void makeNifti(const QString& path, const char* dtype) { runPython(kMakeNifti, {path, QString::fromLatin1(dtype)}); }

// Voxels and geometry of a volume read from the fixture, in ITK's LPS frame.
void expectFixtureVolume(VolumeObject& v, double add = 0)
{
    ASSERT_EQ(v.width(), unsigned(NX));
    ASSERT_EQ(v.height(), unsigned(NY));
    ASSERT_EQ(v.depth(), unsigned(NZ));
    const double lps[3] = {-1, -1, 1};
    for (int a = 0; a < 3; ++a) {
        EXPECT_NEAR(v.getSpacing()[a], kSpacing[a], 1e-5) << "axis " << a;
        EXPECT_NEAR(v.getOrigin()[a], lps[a] * kTranslation[a], 1e-4) << "axis " << a;
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(v.getDirections()(a, c), lps[a] * rotation(a, c), 1e-5) << a << "," << c;
    }
    const short* p = v.getImage()->GetBufferPointer();
    for (int k = 0; k < NZ; ++k)
        for (int j = 0; j < NY; ++j)
            for (int i = 0; i < NX; ++i) {
                const int expected = static_cast<int>(std::trunc(fixtureValue(i, j, k) + add));
                ASSERT_EQ(p[(k * NY + j) * NX + i], expected) << i << "," << j << "," << k;
            }
}

// The fixture's size and voxels as another tool read them back from a file written here: its
// three sizes, and the voxels with i running fastest.
void expectFixtureVoxelsReadBack(const QJsonArray& size, const QJsonArray& data)
{
    ASSERT_EQ(size.size(), 3);
    EXPECT_EQ(size[0].toInt(), NX);
    EXPECT_EQ(size[1].toInt(), NY);
    EXPECT_EQ(size[2].toInt(), NZ);
    ASSERT_EQ(data.size(), NX * NY * NZ);
    for (int k = 0, n = 0; k < NZ; ++k)
        for (int j = 0; j < NY; ++j)
            for (int i = 0; i < NX; ++i, ++n)
                ASSERT_EQ(data[n].toInt(), fixtureValue(i, j, k)) << i << "," << j << "," << k;
}

class VolumeIO : public ::testing::Test
{
protected:
    LogCapture log;
    QString dir = loadertest::freshFolder(QStringLiteral("volumeio"));
    QString at(const QString& name) const { return dir + QLatin1Char('/') + name; }
};

} // namespace

TEST_F(VolumeIO, NiftiFromNibabelLoadsVoxelsAndGeometry)
{
    struct Case
    {
        const char* file;
        const char* dtype;
    };
    const Case cases[] = {
        {"plain.nii", "int16"},
        {"packed.nii.gz", "int16"},
        {"bigendian.nii", ">i2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        makeNifti(at(c.file), c.dtype);
        auto v = readVolumeFile(at(c.file));
        ASSERT_TRUE(v) << log.dump();
        expectFixtureVolume(*v);
    }
    EXPECT_EQ(log.count(QStringLiteral("do not fit")), 0) << log.dump();
    EXPECT_EQ(log.count(QStringLiteral("ExceptionObject")), 0) << log.dump();
}

TEST_F(VolumeIO, WithTheCpuGradientReadingFillsPartOfTheBarAndTheGradientTheRest)
{
    struct GradientOff
    {
        ~GradientOff() { VolumeObject::calGradInCpuOnOff(false); }
    } off;
    makeNifti(at("bar.nii"), "int16");
    {
        loadertest::RecordingMonitor monitor;
        auto v = readVolumeFile(at("bar.nii"), &monitor);
        ASSERT_TRUE(v);
        EXPECT_FALSE(v->getGrad());
        EXPECT_EQ(monitor.seen().back(), 100u); // reading alone fills the bar
    }
    VolumeObject::calGradInCpuOnOff(true);
    {
        loadertest::RecordingMonitor monitor;
        auto v = readVolumeFile(at("bar.nii"), &monitor);
        ASSERT_TRUE(v);
        EXPECT_TRUE(v->getGrad());
        loadertest::expectReadingThenGradient(monitor.seen());
        loadertest::expectVoxelsAnnouncedBeforeGradient(monitor, *v);
    }
    // Stopped while the gradient runs: no volume.
    loadertest::StopInGradient stopping;
    EXPECT_FALSE(readVolumeFile(at("bar.nii"), &stopping));
    EXPECT_TRUE(stopping.stop);
}

TEST_F(VolumeIO, NiftiReadStraightIntoTheImageMatchesTheLibraryReader)
{
    for (const char* name : {"direct.nii", "direct.nii.gz"}) {
        SCOPED_TRACE(name);
        makeNifti(at(name), "int16");
        auto reader = itk::ImageFileReader<itk::Image<short, 3>>::New();
        reader->SetImageIO(itk::NiftiImageIO::New());
        reader->SetFileName(QFile::encodeName(at(name)).toStdString());
        reader->Update();
        auto reference = reader->GetOutput();

        auto v = readVolumeFile(at(name));
        ASSERT_TRUE(v);
        for (int a = 0; a < 3; ++a) {
            EXPECT_DOUBLE_EQ(v->getSpacing()[a], reference->GetSpacing()[a]);
            EXPECT_DOUBLE_EQ(v->getOrigin()[a], reference->GetOrigin()[a]);
            for (int c = 0; c < 3; ++c)
                EXPECT_DOUBLE_EQ(v->getDirections()(a, c), reference->GetDirection()(a, c));
        }
        EXPECT_EQ(0, std::memcmp(v->getImage()->GetBufferPointer(), reference->GetBufferPointer(),
                         NX * NY * NZ * sizeof(short)));
    }
}

// Saved plain or compressed as the name says, ".gz" in any case (as nibabel takes it), and read
// back by nibabel and by the reader here, names whose extension mixes cases (which the NIfTI
// library itself refuses) included, through File > Open's dispatch too.
TEST_F(VolumeIO, NiftiExportReadBackByNibabelWithSameDataAndAffine)
{
    makeNifti(at("source.nii.gz"), "int16");
    auto v = readVolumeFile(at("source.nii.gz"));
    ASSERT_TRUE(v);
    const short* bufferBefore = v->getImage()->GetBufferPointer();

    // A temporary folder of the test's own, to see that the links' folders go.
    const QString temporary = loadertest::freshFolder(QStringLiteral("niftitemp"));
    const QByteArray oldTemporary = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(temporary));
    struct Restore
    {
        const QByteArray& old;
        ~Restore() { old.isNull() ? qunsetenv("TMPDIR") : qputenv("TMPDIR", old); }
    } restoreTemporary {oldTemporary};
    for (const char* name : {"out.nii", "out.nii.gz", "UPPER.NII.GZ", "upper.nii.GZ", "mixed.nii.Gz", "other.nii.gZ"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(writeVolumeNifti(*v, at(name))) << log.dump();
        for (bool dispatched : {false, true}) {
            LogCapture readLog;
            std::unique_ptr<SceneObject> back = dispatched ? readModelFile(at(name)) : readVolumeFile(at(name));
            ASSERT_TRUE(back) << readLog.dump();
            auto* volume = dynamic_cast<VolumeObject*>(back.get());
            ASSERT_TRUE(volume);
            expectFixtureVolume(*volume);
            EXPECT_TRUE(readLog.lines().isEmpty()) << readLog.dump();
        }
        // The private folder of the link the NIfTI library read through is gone.
        EXPECT_TRUE(QDir(temporary).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
        const QJsonObject r = runPython(kReadNifti, {at(name)}, true).object();
        EXPECT_EQ(r[QStringLiteral("gzip")].toBool(),
            QString::fromLatin1(name).endsWith(QLatin1String(".gz"), Qt::CaseInsensitive));
        EXPECT_EQ(r[QStringLiteral("dtype")].toString(), QStringLiteral("int16"));
        expectFixtureVoxelsReadBack(r[QStringLiteral("shape")].toArray(), r[QStringLiteral("data")].toArray());
        const QJsonArray A = r[QStringLiteral("affine")].toArray();
        for (int row = 0; row < 3; ++row) {
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(A[row * 4 + c].toDouble(), rotation(row, c) * kSpacing[c], 1e-5) << row << "," << c;
            EXPECT_NEAR(A[row * 4 + 3].toDouble(), kTranslation[row], 1e-4) << row;
        }
    }
    EXPECT_EQ(log.count(QStringLiteral("Saving Volume Done!")), 6);
    // The held image keeps the identity direction and its own voxels.
    EXPECT_EQ(v->getImage()->GetBufferPointer(), bufferBefore);
    EXPECT_TRUE(v->getImage()->GetDirection().GetVnlMatrix().is_identity());
}

TEST_F(VolumeIO, FloatNiftiIsTruncatedWithOneWarningNamingTheFile)
{
    makeNifti(at("map.nii.gz"), "float32");
    auto v = readVolumeFile(at("map.nii.gz"));
    ASSERT_TRUE(v);
    expectFixtureVolume(*v, 0.5);
    const QStringList warnings = log.lines().filter(QStringLiteral("do not fit"));
    ASSERT_EQ(warnings.size(), 1) << log.dump();
    EXPECT_TRUE(warnings[0].contains(at("map.nii.gz"))) << warnings[0].toStdString();
    EXPECT_TRUE(warnings[0].contains(QStringLiteral("60 fractional"))) << warnings[0].toStdString();
}

namespace {

template <typename T> std::string rawBytes(const std::vector<double>& values)
{
    std::string bytes;
    for (double v : values) {
        const T t = static_cast<T>(v);
        bytes.append(reinterpret_cast<const char*>(&t), sizeof t);
    }
    return bytes;
}

// Voxels of several channels whose grey value is known: an intensity and an alpha (2 channels),
// or red, green and blue alike, whose weights add up to one, then an alpha (4).
std::vector<double> withAlpha(const std::vector<double>& values, int channels, double alpha)
{
    std::vector<double> out;
    for (double v : values) {
        out.insert(out.end(), size_t(channels - 1), v);
        out.push_back(alpha);
    }
    return out;
}

void writeMeta(const QString& dir, const QString& name, const char* type, const std::string& raw,
    const char* spacing = "0.5 1.5 2.5", int channels = 1)
{
    loadertest::writeText(dir + QLatin1Char('/') + name + QStringLiteral(".raw"), raw);
    std::string header = "ObjectType = Image\nNDims = 3\nBinaryData = True\nBinaryDataByteOrderMSB = False\n"
                         "DimSize = 3 2 1\nElementSpacing = ";
    header += spacing;
    header += "\nOffset = 1.5 -2.5 3\nTransformMatrix = 0 1 0 -1 0 0 0 0 1\nElementType = ";
    header += type;
    if (channels != 1)
        header += "\nElementNumberOfChannels = " + std::to_string(channels);
    header += "\nElementDataFile = " + name.toStdString() + ".raw\n";
    loadertest::writeText(dir + QLatin1Char('/') + name + QStringLiteral(".mhd"), header);
}

} // namespace

TEST_F(VolumeIO, MetaImageVoxelTypesConvertToSixteenBitAndWarnWhenValuesDoNotFit)
{
    struct Case
    {
        const char* name;
        const char* type;
        std::string raw;
        std::vector<int> expected;
        const char* warning; // part of the warning line, or null for none
        int channels = 1;
    };
    const std::vector<double> small = {-5, 0, 7, 100, 32767, -32768};
    const std::vector<double> fitsUnsigned = {0, 1, 2, 1000, 32767, 5};
    const std::vector<double> overUnsigned = {0, 32768, 40000, 65535, 7, 32767};
    const std::vector<double> fractional = {0.5, -1.5, 2, 3, 4.25, 5};
    const std::vector<double> wide = {-70000, 70000, 1, 2, 3, 4};
    const Case cases[] = {
        {"short", "MET_SHORT", rawBytes<int16_t>(small), {-5, 0, 7, 100, 32767, -32768}, nullptr},
        {"uchar", "MET_UCHAR", rawBytes<uint8_t>({0, 1, 2, 200, 255, 7}), {0, 1, 2, 200, 255, 7}, nullptr},
        {"ushortfits", "MET_USHORT", rawBytes<uint16_t>(fitsUnsigned), {0, 1, 2, 1000, 32767, 5}, nullptr},
        {"ushortover", "MET_USHORT", rawBytes<uint16_t>(overUnsigned), {0, 32767, 32767, 32767, 7, 32767},
            "3 outside -32768..32767 clamped"},
        {"floatwhole", "MET_FLOAT", rawBytes<float>(small), {-5, 0, 7, 100, 32767, -32768}, nullptr},
        {"floatfraction", "MET_FLOAT", rawBytes<float>(fractional), {0, -1, 2, 3, 4, 5}, "3 fractional truncated"},
        {"intwide", "MET_INT", rawBytes<int32_t>(wide), {-32768, 32767, 1, 2, 3, 4}, "2 outside -32768..32767 clamped"},
        {"doublewide", "MET_DOUBLE", rawBytes<double>(wide), {-32768, 32767, 1, 2, 3, 4}, "2 outside"},
        // Several channels make one grey value. Into 16 bits the alpha counts as a fraction of
        // the channel type's largest value, into 32-bit integers as it is; a grey value past the
        // volume's range is clamped, never cast.
        {"rgbashort", "MET_SHORT", rawBytes<int16_t>(withAlpha(small, 4, 32767)), {-5, 0, 7, 100, 32767, -32768},
            nullptr, 4},
        {"rgbauchar", "MET_UCHAR", rawBytes<uint8_t>(withAlpha({0, 1, 2, 200, 255, 7}, 4, 255)), {0, 1, 2, 200, 255, 7},
            nullptr, 4},
        {"rgbaushortover", "MET_USHORT", rawBytes<uint16_t>(withAlpha(overUnsigned, 4, 65535)),
            {0, 32767, 32767, 32767, 7, 32767}, "3 outside -32768..32767 clamped", 4},
        {"rgbaintwide", "MET_INT", rawBytes<int32_t>(withAlpha({0, 1, -1, 60000, 2, 0}, 4, 40000)),
            {0, 32767, -32768, 32767, 32767, 0}, "4 outside -32768..32767 clamped", 4},
        {"rgbauint", "MET_UINT", rawBytes<uint32_t>(withAlpha({0, 1, 2, 3, 4, 5}, 4, 1)), {0, 1, 2, 3, 4, 5}, nullptr,
            4},
        {"alphaintwide", "MET_INT", rawBytes<int32_t>(withAlpha({0, 1, -1, 3, 2, 0}, 2, 1e9)),
            {0, 32767, -32768, 32767, 32767, 0}, "4 outside -32768..32767 clamped", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QString::fromLatin1(c.name);
        writeMeta(dir, name, c.type, c.raw, "0.5 1.5 2.5", c.channels);
        const int before = log.lines().size();
        auto v = readVolumeFile(at(name + QStringLiteral(".mhd")));
        ASSERT_TRUE(v) << log.dump();
        ASSERT_EQ(v->width() * v->height() * v->depth(), 6u);
        const short* p = v->getImage()->GetBufferPointer();
        for (int n = 0; n < 6; ++n)
            EXPECT_EQ(p[n], c.expected[n]) << "voxel " << n;
        EXPECT_DOUBLE_EQ(v->getSpacing()[0], 0.5);
        EXPECT_DOUBLE_EQ(v->getSpacing()[2], 2.5);
        EXPECT_DOUBLE_EQ(v->getOrigin()[1], -2.5);
        // MetaImage lists the matrix axis by axis: image x runs along +y, image y along -x.
        EXPECT_DOUBLE_EQ(v->getDirections()(1, 0), 1.0);
        EXPECT_DOUBLE_EQ(v->getDirections()(0, 1), -1.0);
        const QStringList added = log.lines().mid(before);
        if (c.warning) {
            ASSERT_EQ(added.size(), 1) << log.dump();
            EXPECT_TRUE(added[0].contains(QString::fromLatin1(c.warning))) << added[0].toStdString();
            EXPECT_TRUE(added[0].contains(at(name + QStringLiteral(".mhd")))) << added[0].toStdString();
        } else {
            EXPECT_TRUE(added.isEmpty()) << log.dump();
        }
    }
}

TEST_F(VolumeIO, MalformedFilesGiveOneLineAndNoVolume)
{
    makeNifti(at("good.nii.gz"), "int16");
    const std::string good = tarvex::test::readFile(at("good.nii.gz").toStdString());
    loadertest::writeText(at("truncated.nii.gz"), good.substr(0, good.size() / 2));
    const std::string plain = [&] {
        makeNifti(at("good.nii"), "int16");
        return tarvex::test::readFile(at("good.nii").toStdString());
    }();
    loadertest::writeText(at("shortvoxels.nii"), plain.substr(0, plain.size() - 20));
    loadertest::writeText(at("garbage.nii"), std::string(400, 'x'));
    // Bytes in the middle of the compressed stream overwritten: zlib finds the damage.
    std::string damaged = good;
    for (size_t i = damaged.size() / 3; i < damaged.size() / 3 + 16 && i < damaged.size(); ++i)
        damaged[i] = char(0xff);
    loadertest::writeText(at("damaged.nii.gz"), damaged);
    // Dimension counts the MetaImage library loops on or overruns its arrays with.
    auto meta = [&](const char* name, const std::string& dims) {
        loadertest::writeText(at(name), "ObjectType = Image\n" + dims +
                                            "ElementType = MET_SHORT\nElementDataFile = LOCAL\n" +
                                            std::string(48, '\1'));
    };
    meta("negativedims.mhd", "NDims = -1\nDimSize = 4 3 2\n");
    meta("zerodims.mhd", "NDims = 0\nDimSize = 4 3 2\n");
    meta("elevendims.mhd", "NDims = 11\nDimSize = 4 3 2 1 1 1 1 1 1 1 1\n");
    meta("twicedims.mhd", "NDims = 3\nNDims = 2\nDimSize = 4 3 2\n");
    meta("fewsizes.mhd", "NDims = 3\nDimSize = 4 3\n");
    meta("textvoxels.mhd", "NDims = 3\nDimSize = 2 2 1\nBinaryData = False\n");
    loadertest::writeText(at("empty.mhd"), "");
    writeMeta(dir, QStringLiteral("noraw"), "MET_SHORT", "");
    writeMeta(dir, QStringLiteral("shortraw"), "MET_FLOAT", rawBytes<float>({1, 2, 3, 4, 5}));

    struct Case
    {
        const char* file;
        const char* line;
    };
    const Case cases[] = {
        {"missing.nii", "ExceptionObject caught !"},
        {"garbage.nii", "ExceptionObject caught !"},
        {"truncated.nii.gz", "ExceptionObject caught !"},
        {"damaged.nii.gz", "ExceptionObject caught !"},
        {"negativedims.mhd", "ExceptionObject caught !"},
        {"zerodims.mhd", "ExceptionObject caught !"},
        {"elevendims.mhd", "ExceptionObject caught !"},
        {"twicedims.mhd", "ExceptionObject caught !"},
        {"fewsizes.mhd", "ExceptionObject caught !"},
        {"textvoxels.mhd", "ExceptionObject caught !"},
        {"shortvoxels.nii", "ExceptionObject caught !"},
        {"empty.mhd", "ExceptionObject caught !"},
        {"noraw.mhd", "ExceptionObject caught !"},
        {"shortraw.mhd", "ExceptionObject caught !"},
        {"volume.xyz", "Unsupported File"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const int before = log.lines().size();
        EXPECT_FALSE(readVolumeFile(at(QString::fromLatin1(c.file))));
        const QStringList added = log.lines().mid(before);
        ASSERT_EQ(added.size(), 1) << log.dump();
        EXPECT_TRUE(added[0].startsWith(QString::fromLatin1(c.line))) << added[0].toStdString();
    }
    // The good file still reads after all that.
    EXPECT_TRUE(readVolumeFile(at("good.nii.gz")));
}

// Numbered voxel files, one slice each, load; patterns the library would print past its
// 255-byte name or read as more than one number are refused.
TEST_F(VolumeIO, NumberedVoxelFilesLoadAndOddPatternsAreRefused)
{
    loadertest::writeText(at("slice01.raw"), rawBytes<short>({1, 2, 3, 4, 5, 6}));
    loadertest::writeText(at("slice02.raw"), rawBytes<short>({7, 8, 9, 10, 11, 12}));
    auto numbered = [&](const char* name, const std::string& files) {
        loadertest::writeText(at(name), "ObjectType = Image\nNDims = 3\nDimSize = 3 2 2\nBinaryData = True\n"
                                        "BinaryDataByteOrderMSB = False\nElementType = MET_SHORT\n"
                                        "ElementDataFile = " +
                                            files + "\n");
    };
    numbered("good.mhd", "slice%02d.raw 1 2 1");
    numbered("twofields.mhd", "slice%02d%s.raw 1 2 1");
    numbered("longname.mhd", "slice" + std::string(300, '2') + "%02d.raw 1 2 1");
    // A plain voxel file whose name begins as a list of files does: the library would read it
    // as one and hand back voxels nobody wrote.
    loadertest::writeText(at("LISTS.raw"), rawBytes<short>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    numbered("listlike.mhd", "LISTS.raw");
    auto good = readVolumeFile(at("good.mhd"));
    ASSERT_TRUE(good);
    EXPECT_EQ(good->getImage()->GetPixel({{2, 1, 0}}), 6);
    EXPECT_EQ(good->getImage()->GetPixel({{0, 0, 1}}), 7);
    for (const char* bad : {"twofields.mhd", "longname.mhd", "listlike.mhd"}) {
        SCOPED_TRACE(bad);
        const int before = log.lines().size();
        EXPECT_FALSE(readVolumeFile(at(QString::fromLatin1(bad))));
        EXPECT_EQ(log.lines().size(), before + 1) << log.dump();
    }
}

TEST_F(VolumeIO, FailedWriteIsLoggedAndReported)
{
    makeNifti(at("source.nii"), "int16");
    auto v = readVolumeFile(at("source.nii"));
    ASSERT_TRUE(v);
    // The NIfTI library only complains on stderr here; the save must still fail.
    // One line in the user's words: the target and why, without the library's head.
    EXPECT_FALSE(writeVolumeNifti(*v, at("no/such/folder/out.nii.gz")));
    EXPECT_EQ(log.count(QStringLiteral("Could not write ") + at("no/such/folder/out.nii.gz") + ": "), 1) << log.dump();
    EXPECT_EQ(log.count(QStringLiteral("ExceptionObject")), 0) << log.dump();
    EXPECT_EQ(log.count(QStringLiteral("Saving Volume Done!")), 0);
    // An existing file that cannot be replaced is no success either.
    ASSERT_TRUE(QDir(dir).mkdir(QStringLiteral("taken.nii")));
    EXPECT_FALSE(writeVolumeNifti(*v, at("taken.nii")));
    EXPECT_EQ(log.count(QStringLiteral("Could not write ") + at("taken.nii") + ": a folder of that name exists"), 1)
        << log.dump();

    VolumeObject empty;
    EXPECT_FALSE(writeVolumeNifti(empty, at("empty.nii")));
    EXPECT_FALSE(QFile::exists(at("empty.nii")));
}

namespace {

// A MetaImage as the mesh library's own reader takes it (another implementation of the format
// than the image library's), with the header's lines as text and the files beside it.
const char* kReadMetaImage = R"PY(
import sys, os, json, vtk
from vtk.util import numpy_support
path = sys.argv[1]
r = vtk.vtkMetaImageReader(); r.SetFileName(path); r.Update()
img = r.GetOutput()
header = {}
for line in open(path, 'rb').read().decode('ascii').splitlines():
    key, _, value = line.partition('=')
    header[key.strip()] = value.strip()
scalars = img.GetPointData().GetScalars()
print(json.dumps({'dims': list(img.GetDimensions()), 'spacing': list(img.GetSpacing()),
                  'origin': list(img.GetOrigin()), 'type': img.GetScalarTypeAsString(),
                  'data': [] if scalars is None else numpy_support.vtk_to_numpy(scalars).astype(float).tolist(),
                  'header': header, 'folder': sorted(os.listdir(os.path.dirname(path)))}))
)PY";

} // namespace

// Saved as ".mhd" in any letter case, the volume is a MetaImage: a header and its raw voxels,
// read by the mesh library's reader, and File > Open reads it back with the same voxels and
// geometry (spacing, origin and the direction of its axes). Saving again replaces both files.
TEST_F(VolumeIO, MetaImageSaveOpensAgainWithItsVoxelsAndGeometry)
{
    makeNifti(at("source.nii.gz"), "int16");
    auto v = readVolumeFile(at("source.nii.gz"));
    ASSERT_TRUE(v);
    const double lps[3] = {-1, -1, 1};
    // The last saves again over the first. A name that starts with "LIST" would name a list of
    // voxel files in the format: it is named through its folder.
    // A name that starts with spaces, which the format's reader drops from the voxel file's name,
    // is named through its folder too: read without them it would be "lead.raw", here another
    // file of the right size whose voxels must not come back.
    loadertest::writeText(at("lead.raw"), std::string(NX * NY * NZ * 2, '\x7f'));
    struct Case
    {
        const char* header;
        const char* raw;
    };
    const Case cases[] = {{"CT2.mhd", "CT2.raw"}, {"scan.MHD", "scan.raw"}, {"CT v1.2.mhd", "CT v1.2.raw"},
        {"LIST.mhd", "./LIST.raw"}, {" lead.mhd", "./ lead.raw"}, {"CT2.mhd", "CT2.raw"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        const QString header = at(QString::fromLatin1(c.header));
        const QString raw = QDir::cleanPath(at(QString::fromLatin1(c.raw)));
        const int before = log.lines().size();
        ASSERT_TRUE(writeVolumeFile(*v, header)) << log.dump();
        EXPECT_EQ(log.lines().mid(before),
            QStringList {QStringLiteral("Saving Volume Done! Wrote \"%1\" and its voxels \"%2\"").arg(header, raw)});

        LogCapture readLog;
        std::unique_ptr<SceneObject> back = readModelFile(header);
        ASSERT_TRUE(back) << readLog.dump();
        auto* volume = dynamic_cast<VolumeObject*>(back.get());
        ASSERT_TRUE(volume);
        expectFixtureVolume(*volume);
        EXPECT_EQ(QString::fromUtf8(volume->getName()), modelObjectName(header));
        EXPECT_TRUE(readLog.lines().isEmpty()) << readLog.dump();

        const QJsonObject r = runPython(kReadMetaImage, {header}, true).object();
        const QJsonObject h = r[QStringLiteral("header")].toObject();
        EXPECT_EQ(h[QStringLiteral("ObjectType")].toString(), QStringLiteral("Image"));
        EXPECT_EQ(h[QStringLiteral("ElementType")].toString(), QStringLiteral("MET_SHORT"));
        EXPECT_EQ(h[QStringLiteral("ElementDataFile")].toString(), QString::fromLatin1(c.raw));
        EXPECT_EQ(QFileInfo(raw).size(), NX * NY * NZ * 2);
        EXPECT_EQ(r[QStringLiteral("type")].toString(), QStringLiteral("short"));
        expectFixtureVoxelsReadBack(r[QStringLiteral("dims")].toArray(), r[QStringLiteral("data")].toArray());
        // The fixture's geometry in the image library's LPS frame; the matrix lists each axis's
        // direction in turn.
        const QStringList matrix = h[QStringLiteral("TransformMatrix")].toString().split(QLatin1Char(' '));
        ASSERT_EQ(matrix.size(), 9);
        for (int a = 0; a < 3; ++a) {
            EXPECT_NEAR(r[QStringLiteral("spacing")].toArray()[a].toDouble(), kSpacing[a], 1e-6) << a;
            EXPECT_NEAR(r[QStringLiteral("origin")].toArray()[a].toDouble(), lps[a] * kTranslation[a], 1e-6) << a;
            for (int row = 0; row < 3; ++row)
                EXPECT_NEAR(matrix[a * 3 + row].toDouble(), lps[row] * rotation(row, a), 1e-6) << row << "," << a;
        }
    }
    // Only the files saved are left: no temporary file of a save (in code-point order, whatever
    // the locale sorts names by).
    QStringList left = QDir(dir).entryList(QDir::Files | QDir::Hidden);
    left.sort();
    EXPECT_EQ(left, (QStringList {" lead.mhd", " lead.raw", "CT v1.2.mhd", "CT v1.2.raw", "CT2.mhd", "CT2.raw",
                        "LIST.mhd", "LIST.raw", "lead.raw", "scan.MHD", "scan.raw", "source.nii.gz"}));
    EXPECT_EQ(tarvex::test::readFile(at("lead.raw").toStdString()), std::string(NX * NY * NZ * 2, '\x7f'));
}

// A name Save Volume does not write is refused in one plain line with the full path before
// anything is written, a file of that name included; so is a MetaImage whose header could not
// name its voxel file.
TEST_F(VolumeIO, SaveVolumeRefusesNamesItDoesNotWriteAndWritesNothing)
{
    makeNifti(at("source.nii"), "int16");
    auto v = readVolumeFile(at("source.nii"));
    ASSERT_TRUE(v);
    v->setName("CT");
    loadertest::writeText(at("CT2.png"), "a picture");
    const QStringList folder = QDir(dir).entryList(QDir::Files | QDir::Hidden);
    struct Case
    {
        QString file;
        const char* why;
    };
    const Case cases[] = {
        {QStringLiteral("CT2.png"),
            "a volume is saved under a name ending in .nii.gz, .nii or .mhd; nothing was written"},
        {QStringLiteral("CT2"), "a volume is saved under a name ending in .nii.gz, .nii or .mhd; nothing was written"},
        {QStringLiteral("CT2.nii.bak"), "a volume is saved under a name ending in .nii.gz, .nii or .mhd"},
        {QStringLiteral("CT2.mha"), "a volume is saved under a name ending in .nii.gz, .nii or .mhd"},
        {QStringLiteral("Kopf \u00e4.mhd"), "names its voxel file \"Kopf \u00e4.raw\" in printable ASCII"},
        {QStringLiteral("100%.mhd"), "in printable ASCII without \"%\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.toStdString());
        const int before = log.lines().size();
        EXPECT_FALSE(writeVolumeFile(*v, at(c.file)));
        const QStringList lines = log.lines().mid(before);
        ASSERT_EQ(lines.size(), 1) << log.dump();
        EXPECT_TRUE(lines[0].contains(QString::fromUtf8(c.why))) << lines[0].toStdString();
        EXPECT_TRUE(lines[0].contains(QFileInfo(at(c.file)).absoluteFilePath())) << lines[0].toStdString();
        EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden), folder);
    }
    EXPECT_EQ(tarvex::test::readFile(at("CT2.png").toStdString()), "a picture");
    EXPECT_EQ(log.count(QStringLiteral("Saving Volume Done!")), 0) << log.dump();
}

// A MetaImage save that cannot write one of its two files writes neither: the header never names
// voxels that are not there, and an earlier pair stays as it was.
TEST_F(VolumeIO, MetaImageSaveThatCannotWriteAFileLeavesBothAlone)
{
    makeNifti(at("source.nii"), "int16");
    auto v = readVolumeFile(at("source.nii"));
    ASSERT_TRUE(v);
    ASSERT_TRUE(QDir(dir).mkdir(QStringLiteral("taken.raw")));
    // An earlier pair: the header names its voxels, so a save replaces both or neither.
    const std::string oldHeader = "ObjectType = Image\nElementDataFile = kept.raw\n";
    loadertest::writeText(at("kept.mhd"), oldHeader);
    loadertest::writeText(at("kept.raw"), "old voxels");
    ASSERT_TRUE(QFile::setPermissions(at("kept.raw"), QFileDevice::ReadOwner));
    struct Case
    {
        const char* header;
        const char* line;
    };
    const Case cases[] = {
        {"no/such/folder/CT.mhd", "Could not write "},
        {"taken.mhd", "taken.raw: a folder of that name exists"},
        {"kept.mhd", "kept.raw: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        const QStringList folder = QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        const int before = log.lines().size();
        EXPECT_FALSE(writeVolumeFile(*v, at(QString::fromLatin1(c.header))));
        const QStringList lines = log.lines().mid(before);
        ASSERT_EQ(lines.size(), 1) << log.dump();
        EXPECT_TRUE(lines[0].contains(QString::fromLatin1(c.line))) << lines[0].toStdString();
        EXPECT_EQ(QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), folder);
    }
    EXPECT_EQ(tarvex::test::readFile(at("kept.mhd").toStdString()), oldHeader);
    EXPECT_EQ(tarvex::test::readFile(at("kept.raw").toStdString()), "old voxels");
}

TEST_F(VolumeIO, MaskNiftiCarriesTheLabelsAndTheVolumesAffine)
{
    makeNifti(at("head.nii.gz"), "int16");
    auto v = readVolumeFile(at("head.nii.gz"));
    ASSERT_TRUE(v);
    auto* mask = new VolumeMask();
    v->addMask(mask);
    ASSERT_EQ(mask->getRefVolume(), v.get());
    mask->addVoxels({VoxelIndex {{1, 2, 0}}, VoxelIndex {{4, 3, 2}}}, short(3));
    mask->addVoxels({VoxelIndex {{0, 0, 1}}}, short(7));

    ASSERT_TRUE(writeMaskNifti(*mask, at("mask.nii.gz"))) << log.dump();
    EXPECT_EQ(log.lines(), QStringList {QStringLiteral("Saving Mask Done! Wrote \"%1\"").arg(at("mask.nii.gz"))});
    EXPECT_TRUE(mask->getMaskImage()->GetDirection().GetVnlMatrix().is_identity());

    const QJsonObject r = runPython(kReadNifti, {at("mask.nii.gz")}, true).object();
    const QJsonArray data = r[QStringLiteral("data")].toArray();
    ASSERT_EQ(data.size(), NX * NY * NZ);
    auto at3 = [&](int i, int j, int k) { return data[(k * NY + j) * NX + i].toInt(); };
    EXPECT_EQ(at3(1, 2, 0), 3);
    EXPECT_EQ(at3(4, 3, 2), 3);
    EXPECT_EQ(at3(0, 0, 1), 7);
    int nonZero = 0;
    for (const auto& x : data)
        nonZero += x.toInt() != 0;
    EXPECT_EQ(nonZero, 3);
    const QJsonArray A = r[QStringLiteral("affine")].toArray();
    for (int row = 0; row < 3; ++row) {
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(A[row * 4 + c].toDouble(), rotation(row, c) * kSpacing[c], 1e-5);
        EXPECT_NEAR(A[row * 4 + 3].toDouble(), kTranslation[row], 1e-4);
    }

    VolumeMask unbound;
    EXPECT_FALSE(writeMaskNifti(unbound, at("unbound.nii.gz")));
    EXPECT_FALSE(QFile::exists(at("unbound.nii.gz")));
    EXPECT_EQ(log.lines().size(), 2) << log.dump();
}

// Save Mask writes what the file's name says, as Save Volume does, so that File > Open reads the
// file again with the mask's labels on the volume's grid: NIfTI read back by nibabel, MetaImage
// by the mesh library's own reader; any other name is refused before anything is written.
TEST_F(VolumeIO, MaskSaveWritesWhatTheNameSaysOrNothing)
{
    makeNifti(at("head.nii.gz"), "int16");
    auto v = readVolumeFile(at("head.nii.gz"));
    ASSERT_TRUE(v);
    auto* mask = new VolumeMask();
    mask->setName("liver");
    v->addMask(mask);
    mask->addVoxels({VoxelIndex {{1, 2, 0}}, VoxelIndex {{4, 3, 2}}}, short(3));
    mask->addVoxels({VoxelIndex {{0, 0, 1}}}, short(7));
    auto label = [](int i, int j, int k) {
        if ((i == 1 && j == 2 && k == 0) || (i == 4 && j == 3 && k == 2))
            return 3;
        return i == 0 && j == 0 && k == 1 ? 7 : 0;
    };
    // A file "lead.raw" that a header naming " lead.raw" without its folder would be read from.
    loadertest::writeText(at("lead.raw"), std::string(NX * NY * NZ * 2, '\x7f'));

    enum class Written
    {
        Nifti,
        MetaImage,
        Nothing
    };
    struct Case
    {
        const char* file;
        Written written;
        const char* raw; // the voxel file a MetaImage header names
    };
    const Case cases[] = {
        {"m1.nii.gz", Written::Nifti, nullptr},
        {"M2.NII.GZ", Written::Nifti, nullptr},
        {"m3.nii", Written::Nifti, nullptr},
        {"CT2.mhd", Written::MetaImage, "CT2.raw"},
        {"CT3.MHD", Written::MetaImage, "CT3.raw"},
        {" lead.mhd", Written::MetaImage, "./ lead.raw"},
        {"CT9.tif", Written::Nothing, nullptr},
        {"CT7", Written::Nothing, nullptr},
        {"CT8.mha", Written::Nothing, nullptr},
    };
    const double lps[3] = {-1, -1, 1};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const QString path = at(QString::fromLatin1(c.file));
        const QStringList folder = QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        const int before = log.lines().size();
        const bool saved = writeMaskFile(*mask, path);
        const QStringList lines = log.lines().mid(before);
        ASSERT_EQ(lines.size(), 1) << log.dump();
        if (c.written == Written::Nothing) {
            EXPECT_FALSE(saved);
            EXPECT_EQ(lines[0], QStringLiteral("Cannot save mask \"liver\" as \"%1\": a mask is saved under a name "
                                               "ending in .nii.gz, .nii or .mhd; nothing was written")
                                    .arg(path));
            EXPECT_EQ(QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), folder);
            continue;
        }
        ASSERT_TRUE(saved) << log.dump();
        QJsonArray data;
        if (c.written == Written::Nifti) {
            EXPECT_EQ(lines[0], QStringLiteral("Saving Mask Done! Wrote \"%1\"").arg(path));
            const QJsonObject r = runPython(kReadNifti, {path}, true).object();
            EXPECT_EQ(r[QStringLiteral("gzip")].toBool(), path.endsWith(QLatin1String(".gz"), Qt::CaseInsensitive));
            EXPECT_EQ(r[QStringLiteral("dtype")].toString(), QStringLiteral("int16"));
            data = r[QStringLiteral("data")].toArray();
            const QJsonArray A = r[QStringLiteral("affine")].toArray();
            for (int row = 0; row < 3; ++row)
                EXPECT_NEAR(A[row * 4 + 3].toDouble(), kTranslation[row], 1e-4) << row;
        } else {
            const QString raw = QDir::cleanPath(at(QString::fromLatin1(c.raw)));
            EXPECT_EQ(lines[0], QStringLiteral("Saving Mask Done! Wrote \"%1\" and its voxels \"%2\"").arg(path, raw));
            const QJsonObject r = runPython(kReadMetaImage, {path}, true).object();
            EXPECT_EQ(r[QStringLiteral("header")].toObject()[QStringLiteral("ElementDataFile")].toString(),
                QString::fromLatin1(c.raw));
            EXPECT_EQ(r[QStringLiteral("type")].toString(), QStringLiteral("short"));
            const QJsonArray dims = r[QStringLiteral("dims")].toArray();
            EXPECT_EQ(dims, (QJsonArray {NX, NY, NZ}));
            for (int a = 0; a < 3; ++a) {
                EXPECT_NEAR(r[QStringLiteral("spacing")].toArray()[a].toDouble(), kSpacing[a], 1e-6) << a;
                EXPECT_NEAR(r[QStringLiteral("origin")].toArray()[a].toDouble(), lps[a] * kTranslation[a], 1e-6) << a;
            }
            data = r[QStringLiteral("data")].toArray();
        }
        ASSERT_EQ(data.size(), NX * NY * NZ);
        for (int k = 0, n = 0; k < NZ; ++k)
            for (int j = 0; j < NY; ++j)
                for (int i = 0; i < NX; ++i, ++n)
                    ASSERT_EQ(data[n].toInt(), label(i, j, k)) << i << "," << j << "," << k;

        // File > Open reads it again: the labels on the volume's grid.
        LogCapture readLog;
        std::unique_ptr<SceneObject> back = readModelFile(path);
        ASSERT_TRUE(back) << readLog.dump();
        auto* volume = dynamic_cast<VolumeObject*>(back.get());
        ASSERT_TRUE(volume);
        ASSERT_EQ(volume->width() * volume->height() * volume->depth(), unsigned(NX * NY * NZ));
        EXPECT_EQ(volume->getImage()->GetPixel({{1, 2, 0}}), 3);
        EXPECT_EQ(volume->getImage()->GetPixel({{0, 0, 1}}), 7);
        EXPECT_EQ(volume->getImage()->GetPixel({{2, 2, 2}}), 0);
        for (int a = 0; a < 3; ++a)
            for (int col = 0; col < 3; ++col)
                EXPECT_NEAR(volume->getDirections()(a, col), lps[a] * rotation(a, col), 1e-5) << a << "," << col;
    }
    EXPECT_EQ(tarvex::test::readFile(at("lead.raw").toStdString()), std::string(NX * NY * NZ * 2, '\x7f'));
}

TEST_F(VolumeIO, HeadersReadTheSameInALocaleWithDecimalComma)
{
    writeMeta(dir, QStringLiteral("spaced"), "MET_SHORT", rawBytes<int16_t>({1, 2, 3, 4, 5, 6}), "0.5 1.25 2.5");
    makeNifti(at("rotated.nii"), "int16");
    tarvex::test::GermanNumericLocale german;
    ASSERT_TRUE(german.active()) << german.why();
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%.1f", 2.5);
    EXPECT_STREQ(buffer, "2,5");

    auto meta = readVolumeFile(at("spaced.mhd"));
    ASSERT_TRUE(meta) << log.dump();
    EXPECT_DOUBLE_EQ(meta->getSpacing()[0], 0.5);
    EXPECT_DOUBLE_EQ(meta->getSpacing()[1], 1.25);
    EXPECT_DOUBLE_EQ(meta->getSpacing()[2], 2.5);
    EXPECT_DOUBLE_EQ(meta->getOrigin()[0], 1.5);

    auto nifti = readVolumeFile(at("rotated.nii"));
    ASSERT_TRUE(nifti);
    expectFixtureVolume(*nifti);
    ASSERT_TRUE(writeVolumeNifti(*nifti, at("rotated-out.nii.gz")));
    std::setlocale(LC_NUMERIC, "C");
    const QJsonObject r = runPython(kReadNifti, {at("rotated-out.nii.gz")}, true).object();
    const QJsonArray A = r[QStringLiteral("affine")].toArray();
    EXPECT_NEAR(A[0].toDouble(), rotation(0, 0) * kSpacing[0], 1e-5);
    EXPECT_NEAR(A[7].toDouble(), kTranslation[1], 1e-4);
}

namespace {

// A 4-D file (5 x 4 x 3 voxels, `volumes` time points) with the given affine; the first
// volume holds fixtureValue, volume t adds 1000 t. Prints the geometry nibabel reads from it,
// turned into the LPS frame: direction columns (unit), spacing and origin.
const char* kMakeNifti4D = R"PY(
import sys, json, numpy as np, nibabel as nib
out, kind, volumes = sys.argv[1], sys.argv[2], int(sys.argv[3])
def rot(axis, deg):
    a = np.deg2rad(deg); c, s = np.cos(a), np.sin(a)
    m = np.eye(3); i, j = [(1, 2), (0, 2), (0, 1)][axis]
    m[i, i], m[i, j], m[j, i], m[j, j] = c, -s, s, c
    return m
R = {'flipped': np.diag([-1.0, 1.0, 1.0]),
     'oblique': rot(2, 30) @ rot(0, 20),
     'mirrored': np.diag([1.0, 1.0, -1.0]) @ rot(1, 15)}[kind]
A = np.eye(4)
A[:3, :3] = R @ np.diag([0.8, 1.25, 2.5])
A[:3, 3] = [10, -20, 30]
i, j, k, t = np.meshgrid(np.arange(5), np.arange(4), np.arange(3), np.arange(volumes), indexing='ij')
data = (i + 10 * j + 100 * k - 150 + 1000 * t).astype(np.int16)
img = nib.Nifti1Image(data, A)
img.set_qform(A, code=1)
img.set_sform(A, code=1)
img.header.set_xyzt_units('mm', 'sec')
img.header['pixdim'][4] = 2.0
nib.save(img, out)
back = nib.load(out)
aff = back.affine
zooms = back.header.get_zooms()[:3]
lps = np.diag([-1.0, -1.0, 1.0])
print(json.dumps({'direction': (lps @ aff[:3, :3] @ np.diag(1 / np.array(zooms))).flatten().tolist(),
                  'origin': (lps @ aff[:3, 3]).tolist(), 'spacing': [float(z) for z in zooms]}))
)PY";

} // namespace

// A time series is shown as its first volume, with the file's orientation (not the identity)
// and one line saying how many volumes the file holds.
TEST_F(VolumeIO, FourDimensionalNiftiKeepsItsOrientationAndShowsTheFirstVolume)
{
    struct Case
    {
        const char* file;
        const char* kind;
        int volumes;
    };
    const Case cases[] = {
        {"flipped4d.nii.gz", "flipped", 3},
        {"oblique4d.nii", "oblique", 4},
        {"mirrored4d.nii.gz", "mirrored", 2},
        {"single4d.nii", "oblique", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        LogCapture caseLog;
        const QJsonObject g =
            runPython(kMakeNifti4D, {at(c.file), QString::fromLatin1(c.kind), QString::number(c.volumes)}, true)
                .object();
        auto v = readVolumeFile(at(c.file));
        ASSERT_TRUE(v) << caseLog.dump();
        ASSERT_EQ(v->width(), unsigned(NX));
        ASSERT_EQ(v->height(), unsigned(NY));
        ASSERT_EQ(v->depth(), unsigned(NZ));
        const QJsonArray direction = g[QStringLiteral("direction")].toArray();
        for (int a = 0; a < 3; ++a) {
            EXPECT_NEAR(v->getSpacing()[a], g[QStringLiteral("spacing")].toArray()[a].toDouble(), 1e-5) << a;
            EXPECT_NEAR(v->getOrigin()[a], g[QStringLiteral("origin")].toArray()[a].toDouble(), 1e-4) << a;
            for (int col = 0; col < 3; ++col)
                EXPECT_NEAR(v->getDirections()(a, col), direction[a * 3 + col].toDouble(), 1e-5) << a << "," << col;
        }
        const short* p = v->getImage()->GetBufferPointer();
        for (int k = 0; k < NZ; ++k)
            for (int j = 0; j < NY; ++j)
                for (int i = 0; i < NX; ++i)
                    ASSERT_EQ(p[(k * NY + j) * NX + i], fixtureValue(i, j, k)) << i << "," << j << "," << k;
        const QString line = QStringLiteral("holds %1 volumes; the first is shown").arg(c.volumes);
        EXPECT_EQ(caseLog.count(line), c.volumes > 1 ? 1 : 0) << caseLog.dump();
        EXPECT_EQ(caseLog.lines().size(), c.volumes > 1 ? 1 : 0) << caseLog.dump();
    }

    // Saved again, the first volume keeps its orientation in the file nibabel reads.
    auto v = readVolumeFile(at("oblique4d.nii"));
    ASSERT_TRUE(v);
    ASSERT_TRUE(writeVolumeNifti(*v, at("oblique3d.nii.gz")));
    const QJsonObject r = runPython(kReadNifti, {at("oblique3d.nii.gz")}, true).object();
    const QJsonObject g =
        runPython(kMakeNifti4D, {at("again4d.nii"), QStringLiteral("oblique"), QStringLiteral("2")}, true).object();
    const QJsonArray A = r[QStringLiteral("affine")].toArray();
    const QJsonArray direction = g[QStringLiteral("direction")].toArray();
    const double ras[3] = {-1, -1, 1};
    for (int row = 0; row < 3; ++row)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(A[row * 4 + c].toDouble(), ras[row] * direction[row * 3 + c].toDouble() * kSpacing[c], 1e-5)
                << row << "," << c;
}

// ".nii.gz" is written at zlib's fastest level (the gzip header's extra flags say 4 for it),
// read by nibabel as written, and nothing of the save is left beside it; replacing an older
// file works the same way.
TEST_F(VolumeIO, CompressedSaveUsesTheFastLevelAndLeavesOnlyTheFile)
{
    makeNifti(at("source.nii"), "int16");
    auto v = readVolumeFile(at("source.nii"));
    ASSERT_TRUE(v);
    const QString out = at("saved/fast.nii.gz");
    ASSERT_TRUE(QDir(dir).mkpath(QStringLiteral("saved")));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(writeVolumeNifti(*v, out)) << log.dump();
        QFile f(out);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray head = f.read(10);
        ASSERT_EQ(head.size(), 10);
        EXPECT_EQ(uint8_t(head[0]), 0x1f);
        EXPECT_EQ(uint8_t(head[1]), 0x8b);
        EXPECT_EQ(uint8_t(head[8]), 4) << "gzip extra flags: not the fastest level";
        EXPECT_EQ(QDir(at("saved")).entryList(QDir::Files | QDir::Hidden), QStringList {QStringLiteral("fast.nii.gz")});
        const QJsonObject r = runPython(kReadNifti, {out}, true).object();
        const QJsonArray data = r[QStringLiteral("data")].toArray();
        ASSERT_EQ(data.size(), NX * NY * NZ);
        for (int k = 0, n = 0; k < NZ; ++k)
            for (int j = 0; j < NY; ++j)
                for (int i = 0; i < NX; ++i, ++n)
                    ASSERT_EQ(data[n].toInt(), fixtureValue(i, j, k));
        const QJsonArray A = r[QStringLiteral("affine")].toArray();
        for (int row = 0; row < 3; ++row)
            EXPECT_NEAR(A[row * 4 + 3].toDouble(), kTranslation[row], 1e-4) << row;
    }
    // A folder in the way: refused, and nothing left behind.
    ASSERT_TRUE(QDir(dir).mkpath(QStringLiteral("saved/folder.nii.gz")));
    EXPECT_FALSE(writeVolumeNifti(*v, at("saved/folder.nii.gz")));
    EXPECT_EQ(QDir(at("saved")).entryList(QDir::Files | QDir::Hidden), QStringList {QStringLiteral("fast.nii.gz")});
}

namespace {

// A NIfTI header declaring 2000 x 2000 x 500 doubles (16 GB) followed by a few bytes, plain or
// gzip-compressed.
const char* kMakeClaimingNifti = R"PY(
import sys, gzip, numpy as np, nibabel as nib
out = sys.argv[1]
hdr = nib.Nifti1Header()
hdr.set_data_shape((2000, 2000, 500))
hdr.set_data_dtype(np.float64)
hdr['vox_offset'] = 352
raw = hdr.binaryblock + b'\0' * 4 + b'\1' * 4096
open(out, 'wb').write(gzip.compress(raw) if out.endswith('.gz') else raw)
)PY";

} // namespace

// A small file whose header claims more voxels than it can hold is refused before the image
// is allocated, with one line saying so.
TEST_F(VolumeIO, HeaderClaimingMoreVoxelsThanTheFileHoldsIsRefusedBeforeAllocating)
{
    runPython(kMakeClaimingNifti, {at("claims.nii")});
    runPython(kMakeClaimingNifti, {at("claims.nii.gz")});
    loadertest::writeText(at("claims.mhd"), "ObjectType = Image\nNDims = 3\nDimSize = 4000 4000 500\n"
                                            "ElementType = MET_DOUBLE\nCompressedData = True\n"
                                            "ElementDataFile = claims.zraw\n");
    loadertest::writeText(at("claims.zraw"), std::string(64, 'x'));
    loadertest::writeText(at("local.mhd"), "ObjectType = Image\nNDims = 3\nDimSize = 4000 4000 500\n"
                                           "ElementType = MET_SHORT\nElementDataFile = LOCAL\n" +
                                               std::string(300, '\1'));
    for (const char* name : {"claims.nii", "claims.nii.gz", "claims.mhd", "local.mhd"}) {
        SCOPED_TRACE(name);
        LogCapture caseLog;
        EXPECT_FALSE(readVolumeFile(at(name)));
        ASSERT_EQ(caseLog.lines().size(), 1) << caseLog.dump();
        EXPECT_TRUE(caseLog.lines()[0].contains(QStringLiteral("too few")) ||
                    caseLog.lines()[0].contains(QStringLiteral("needed")))
            << caseLog.dump();
    }
}

namespace {

// Writes a small NIfTI file of a voxel kind nibabel's arrays cannot all express (colour with
// a scale factor, vectors in the fifth dimension), by setting the header fields directly.
const char* kMakeVoxelKind = R"PY(
import sys, numpy as np, nibabel as nib
out, kind = sys.argv[1], sys.argv[2]
shape, code, slope, inter, intent = {
    'rgb':          ((4, 3, 2), 128, 0.0, 0.0, 0),
    'rgb-scaled':   ((4, 3, 2), 128, 2.0, 0.0, 0),
    'rgb-offset':   ((4, 3, 2), 128, 0.0, 100.0, 0),
    'rgb-vector':   ((4, 3, 2), 128, 0.0, 0.0, 1007),
    'rgba-scaled':  ((4, 3, 2), 2304, 0.5, 0.0, 0),
    'complex':      ((4, 3, 2), 32, 0.0, 0.0, 0),
    'vector-int16': ((4, 3, 2, 1, 3), 4, 0.0, 0.0, 1007),
    'rgb-5d':       ((4, 3, 2, 1, 2), 128, 0.0, 0.0, 0),
}[kind]
bits = {128: 24, 2304: 32, 32: 64, 4: 16}[code]
hdr = nib.Nifti1Header()
raw = np.frombuffer(hdr.binaryblock, dtype=hdr.structarr.dtype).copy()
raw['dim'] = [len(shape)] + list(shape) + [1] * (7 - len(shape))
raw['datatype'], raw['bitpix'] = code, bits
raw['pixdim'] = [1] * 8
raw['vox_offset'], raw['scl_slope'], raw['scl_inter'], raw['intent_code'] = 352, slope, inter, intent
count = int(np.prod(shape)) * bits // 8
values = bytes((i * 7) % 251 for i in range(count))
open(out, 'wb').write(raw.tobytes() + b'\0' * 4 + values)
)PY";

} // namespace

// The image library's NIfTI reader writes or reads past its buffers on several kinds of
// voxels of more than one value; those are refused with one line before it sees them. Plain
// colour (no scale factor, no intent) is read, as grey.
TEST_F(VolumeIO, NiftiVoxelsOfSeveralValuesAreRefusedUnlessPlainColour)
{
    struct Case
    {
        const char* kind;
        const char* says; // in the refusal; null when the file loads
    };
    const Case cases[] = {
        {"rgb", nullptr},
        {"rgb-scaled", "scale factor"},
        {"rgb-offset", "scale factor"},
        {"rgba-scaled", "scale factor"},
        {"rgb-vector", "intent code"},
        {"complex", "COMPLEX64"},
        {"vector-int16", "dimension 5"},
        {"rgb-5d", "dimension 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        const QString file = at(QString::fromLatin1(c.kind) + QStringLiteral(".nii"));
        runPython(kMakeVoxelKind, {file, QString::fromLatin1(c.kind)});
        LogCapture caseLog;
        auto volume = readVolumeFile(file);
        if (!c.says) {
            ASSERT_TRUE(volume) << caseLog.dump();
            const unsigned* d = volume->getDims();
            EXPECT_EQ(d[0], 4u);
            EXPECT_EQ(d[1], 3u);
            EXPECT_EQ(d[2], 2u);
            continue;
        }
        EXPECT_FALSE(volume);
        ASSERT_EQ(caseLog.lines().size(), 1) << caseLog.dump();
        EXPECT_TRUE(caseLog.lines()[0].contains(QString::fromLatin1(c.says))) << caseLog.dump();
    }
}

namespace {

// Compressed files large enough that the stream goes on past the head the reader checks
// with zlib (1 MiB unpacked), made by nibabel and Python's gzip: `out` with the shape "XxYxZ",
// the voxel type and values of `kind` ("noise": 12-bit noise, which hardly compresses;
// "smooth": a ramp, which compresses to almost nothing; "+extension" after either puts a
// header extension of about 1 KB before the voxels); with "variants" also the same file
// damaged in several ways beside it.
const char* kMakeLargeNifti = R"PY(
import sys, gzip, numpy as np, nibabel as nib
out, shape, dtype, kind = sys.argv[1], tuple(int(s) for s in sys.argv[2].split('x')), sys.argv[3], sys.argv[4]
extension = kind.endswith('+extension')
kind = kind.split('+')[0]
rng = np.random.default_rng(11)
if kind == 'noise':
    data = rng.integers(-2048, 2048, size=shape)
else:
    i, j, k = np.indices(shape)
    data = (i + 3 * j + 7 * k) % 500 - 250
img = nib.Nifti1Image(data.astype(np.dtype(dtype)), np.diag([0.7, 0.8, 1.5, 1.0]))
if extension:
    img.header.extensions.append(nib.nifti1.Nifti1Extension(6, b'a comment of some length ' * 41))
nib.save(img, out)
if len(sys.argv) > 5:
    packed = open(out, 'rb').read()
    raw = gzip.decompress(packed)
    base = out[:-len('.nii.gz')]
    def put(name, data):
        open(base + '-' + name + '.nii.gz', 'wb').write(data)
    late = bytearray(packed)
    at = len(late) * 4 // 5
    late[at:at + 64] = b'\xff' * 64
    put('damagedlate', bytes(late))
    crc = bytearray(packed)
    crc[-8] ^= 0x55
    put('badcrc', bytes(crc))
    length = bytearray(packed)
    length[-4] ^= 0x01
    put('badlength', bytes(length))
    put('fewvoxels', gzip.compress(raw[:-2000], 1))
    put('members', gzip.compress(raw[:len(raw) // 3], 1) + gzip.compress(raw[len(raw) // 3:], 6))
    put('cut', packed[:len(packed) * 9 // 10])
)PY";

void makeLargeNifti(const QString& path, const char* shape, const char* dtype, const char* kind, bool variants = false)
{
    QStringList args {path, QString::fromLatin1(shape), QString::fromLatin1(dtype), QString::fromLatin1(kind)};
    if (variants)
        args << QStringLiteral("variants");
    runPython(kMakeLargeNifti, args);
}

// The volume the image library's own reader makes of `path`: voxels and geometry.
void expectSameAsLibraryReader(const QString& path)
{
    auto reader = itk::ImageFileReader<itk::Image<short, 3>>::New();
    reader->SetImageIO(itk::NiftiImageIO::New());
    reader->SetFileName(QFile::encodeName(path).toStdString());
    reader->Update();
    auto reference = reader->GetOutput();
    auto v = readVolumeFile(path);
    ASSERT_TRUE(v);
    const auto size = reference->GetLargestPossibleRegion().GetSize();
    ASSERT_EQ(v->width(), size[0]);
    ASSERT_EQ(v->height(), size[1]);
    ASSERT_EQ(v->depth(), size[2]);
    for (int a = 0; a < 3; ++a) {
        EXPECT_DOUBLE_EQ(v->getSpacing()[a], reference->GetSpacing()[a]);
        EXPECT_DOUBLE_EQ(v->getOrigin()[a], reference->GetOrigin()[a]);
    }
    EXPECT_EQ(0, std::memcmp(v->getImage()->GetBufferPointer(), reference->GetBufferPointer(),
                     size[0] * size[1] * size[2] * sizeof(short)));
}

} // namespace

// A compressed file is unpacked in one pass when it is one gzip stream of the size its header
// gives, and through the library's stream reader otherwise (gzip members one after another);
// either way the volume is the one the image library's reader makes, big-endian voxels and
// voxels after a header extension included.
TEST_F(VolumeIO, CompressedNiftiLoadsAsTheLibraryReadsIt)
{
    makeLargeNifti(at("noise.nii.gz"), "128x128x48", "int16", "noise", true);
    makeLargeNifti(at("bigendian.nii.gz"), "96x80x72", ">i2", "noise");
    makeLargeNifti(at("smooth.nii.gz"), "160x128x64", "int16", "smooth");
    makeLargeNifti(at("bytes.nii.gz"), "128x128x72", "uint8", "smooth");
    makeLargeNifti(at("extension.nii.gz"), "128x96x40", "int16", "noise+extension");
    for (const char* name : {"noise.nii.gz", "bigendian.nii.gz", "smooth.nii.gz", "bytes.nii.gz",
             "noise-members.nii.gz", "extension.nii.gz"}) {
        SCOPED_TRACE(name);
        LogCapture caseLog;
        expectSameAsLibraryReader(at(QString::fromLatin1(name)));
        EXPECT_TRUE(caseLog.lines().isEmpty()) << caseLog.dump();
    }
}

// Damage anywhere in a compressed file is found, past the checked head too, and gives one
// line and no volume: bytes overwritten late in the stream, a wrong check sum or length in
// gzip's trailer, a cut file, and a sound stream that holds fewer bytes than the header's voxels.
TEST_F(VolumeIO, DamageAnywhereInACompressedFileGivesOneLineAndNoVolume)
{
    makeLargeNifti(at("noise.nii.gz"), "128x128x48", "int16", "noise", true);
    const struct
    {
        const char* file;
        const char* says;
    } cases[] = {
        {"noise-damagedlate.nii.gz", "is damaged"},
        {"noise-badcrc.nii.gz", "is damaged"},
        {"noise-badlength.nii.gz", "is damaged"},
        {"noise-cut.nii.gz", "is damaged"},
        {"noise-fewvoxels.nii.gz", "Could not read the voxels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        LogCapture caseLog;
        EXPECT_FALSE(readVolumeFile(at(QString::fromLatin1(c.file))));
        ASSERT_EQ(caseLog.lines().size(), 1) << caseLog.dump();
        EXPECT_TRUE(caseLog.lines()[0].startsWith(QStringLiteral("ExceptionObject caught !"))) << caseLog.dump();
        EXPECT_TRUE(caseLog.lines()[0].contains(QString::fromLatin1(c.says))) << caseLog.dump();
    }
    EXPECT_TRUE(readVolumeFile(at("noise.nii.gz")));
}

namespace {

// Whether the gzip file unpacks to exactly the bytes of the plain file.
const char* kSameUnpacked = R"PY(
import sys, gzip, json
packed, plain = open(sys.argv[1], 'rb').read(), open(sys.argv[2], 'rb').read()
print(json.dumps({'same': gzip.decompress(packed) == plain}))
)PY";

} // namespace

// The compressed save holds, unpacked, exactly the bytes of the plain save (the image
// library's header with every field, then the voxels), for the rotated fixture and for a
// volume larger than the writer's buffers.
TEST_F(VolumeIO, CompressedSaveUnpacksToThePlainSave)
{
    makeNifti(at("rotated.nii"), "int16");
    makeLargeNifti(at("large.nii.gz"), "128x128x48", "int16", "noise");
    for (const char* source : {"rotated.nii", "large.nii.gz"}) {
        SCOPED_TRACE(source);
        auto v = readVolumeFile(at(QString::fromLatin1(source)));
        ASSERT_TRUE(v);
        ASSERT_TRUE(writeVolumeNifti(*v, at("out.nii"))) << log.dump();
        ASSERT_TRUE(writeVolumeNifti(*v, at("out.nii.gz"))) << log.dump();
        const QJsonObject r = runPython(kSameUnpacked, {at("out.nii.gz"), at("out.nii")}, true).object();
        EXPECT_TRUE(r[QStringLiteral("same")].toBool());
    }
}

namespace {

// The fixture's voxels, in the byte order given, in a file whose two placements are a qform and
// an sform, each with the code given: the sform is the qform turned 10 degrees about the axis
// (1, 2, 2) / 3 around its origin and moved 10 mm along (2, -1, 2) / 3 ("apart"), the qform
// mirrored through the plane across its first axis ("mirror"), then turned 10 degrees about that
// axis ("mirrorturned"), or the qform itself ("same"). Prints the affine nibabel places the file by (get_best_affine:
// the sform when its code is set).
const char* kMakeTwoForms = R"PY(
import sys, json, numpy as np, nibabel as nib
out, code, kind, qcode, endian = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5]
a = np.deg2rad(30.0)
Q = np.eye(4)
Q[:3, :3] = np.array([[np.cos(a), -np.sin(a), 0], [np.sin(a), np.cos(a), 0], [0, 0, 1]]) @ np.diag([0.8, 1.25, 2.5])
Q[:3, 3] = [10, -20, 30]
S = Q.copy()
if kind == 'apart':
    u = np.array([1.0, 2.0, 2.0]) / 3
    t = np.deg2rad(10.0)
    K = np.array([[0, -u[2], u[1]], [u[2], 0, -u[0]], [-u[1], u[0], 0]])
    R = np.eye(3) + np.sin(t) * K + (1 - np.cos(t)) * K @ K
    S[:3, :3] = R @ Q[:3, :3]
    S[:3, 3] = Q[:3, 3] + 10 * np.array([2.0, -1.0, 2.0]) / 3
elif kind.startswith('mirror'):
    S[:3, 0] = -Q[:3, 0]
    if kind == 'mirrorturned':
        u = Q[:3, 0] / np.linalg.norm(Q[:3, 0])
        t = np.deg2rad(10.0)
        K = np.array([[0, -u[2], u[1]], [u[2], 0, -u[0]], [-u[1], u[0], 0]])
        S[:3, :3] = (np.eye(3) + np.sin(t) * K + (1 - np.cos(t)) * K @ K) @ S[:3, :3]
i, j, k = np.meshgrid(np.arange(5), np.arange(4), np.arange(3), indexing='ij')
img = nib.Nifti1Image((i + 10 * j + 100 * k - 150).astype(np.int16), None, nib.Nifti1Header(endianness=endian))
img.set_data_dtype(endian + 'i2')
img.set_qform(Q, code=qcode)
img.set_sform(S, code=code)
nib.save(img, out)
print(json.dumps({'affine': nib.load(out).header.get_best_affine().flatten().tolist()}))
)PY";

} // namespace

// A file whose sform and qform disagree is placed by its sform whenever the sform's code is set,
// as nibabel places it, with one line naming both forms and how far apart they are; forms that
// agree place it as before, without a line.
TEST_F(VolumeIO, NiftiWithDisagreeingFormsIsPlacedByItsSform)
{
    struct Case
    {
        const char* file;
        int code;
        const char* kind;
        const char* line; // empty: no line
        int qformCode = 1;
        const char* byteOrder = "<";
        const char* differ = "differ by 10.00 mm and 10.00 degrees";
    };
    // A reflection is no turn: forms that mirror each other are said to, with the turn beside it.
    const char* mirrored = "differ by 0.00 mm and mirror each other (one is the other reflected through a plane, "
                           "then turned 0.00 degrees about its normal)";
    const char* mirroredTurned = "differ by 0.00 mm and mirror each other (one is the other reflected through a "
                                 "plane, then turned 10.00 degrees about its normal)";
    const Case cases[] = {
        {"aligned.nii.gz", 2, "apart", "placed by its sform (code 2, aligned to another image)"},
        {"mni.nii", 4, "apart", "placed by its sform (code 4, MNI 152)"},
        {"talairach.nii", 3, "apart", "placed by its sform (code 3, Talairach)"},
        {"scanner.nii.gz", 1, "apart", "placed by its sform (code 1, scanner)"},
        {"bigendian.nii", 2, "apart", "placed by its sform (code 2, aligned to another image)", 1, ">"},
        {"mirror.nii", 2, "mirror", "placed by its sform (code 2, aligned to another image)", 1, "<", mirrored},
        {"mirrorturned.nii.gz", 1, "mirrorturned", "placed by its sform (code 1, scanner)", 1, "<", mirroredTurned},
        {"agree.nii.gz", 2, "same", ""},
        // A qform without a code places nothing: the sform alone does, without a line.
        {"noqform.nii", 2, "apart", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const QJsonArray affine = runPython(kMakeTwoForms,
            {at(QString::fromLatin1(c.file)), QString::number(c.code), QString::fromLatin1(c.kind),
                QString::number(c.qformCode), QString::fromLatin1(c.byteOrder)},
            true)
                                      .object()["affine"]
                                      .toArray();
        ASSERT_EQ(affine.size(), 16);
        const int before = log.lines().size();
        auto v = readVolumeFile(at(QString::fromLatin1(c.file)));
        ASSERT_TRUE(v) << log.dump();
        const QStringList lines = log.lines().mid(before);
        if (*c.line) {
            ASSERT_EQ(lines.size(), 1) << log.dump();
            EXPECT_TRUE(lines[0].contains(at(QString::fromLatin1(c.file)))) << lines[0].toStdString();
            EXPECT_TRUE(lines[0].contains(QLatin1String(c.line))) << lines[0].toStdString();
            EXPECT_TRUE(lines[0].contains(QLatin1String("not by its qform (code 1, scanner)")))
                << lines[0].toStdString();
            EXPECT_TRUE(lines[0].contains(QLatin1String(c.differ))) << lines[0].toStdString();
        } else {
            EXPECT_TRUE(lines.isEmpty()) << log.dump();
        }
        // nibabel's affine, RAS, in the volume's LPS.
        const double lps[3] = {-1, -1, 1};
        for (int r = 0; r < 3; ++r) {
            EXPECT_NEAR(v->getOrigin()[r], lps[r] * affine[r * 4 + 3].toDouble(), 1e-4) << r;
            for (int col = 0; col < 3; ++col)
                EXPECT_NEAR(
                    v->getDirections()(r, col) * v->getSpacing()[col], lps[r] * affine[r * 4 + col].toDouble(), 1e-4)
                    << r << "," << col;
        }
        EXPECT_EQ(v->getImage()->GetBufferPointer()[1], fixtureValue(1, 0, 0));
    }

    // Without the NIfTI magic the header is read as Analyze 7.5, whose bytes there are no forms:
    // an sform code and an offset that is not a number in them place nothing.
    runPython(kMakeTwoForms,
        {at("nomagic.nii"), QStringLiteral("2"), QStringLiteral("apart"), QStringLiteral("1"), QStringLiteral("<")});
    std::string bytes = tarvex::test::readFile(at("nomagic.nii").toStdString());
    const float nan = std::nanf("");
    std::memcpy(&bytes[280 + 11 * 4], &nan, 4); // srow_z's offset
    std::memcpy(&bytes[344], "\xff\xff\xff\xff", 4);
    loadertest::writeText(at("nomagic.nii"), bytes);
    const int before = log.lines().size();
    auto v = readVolumeFile(at("nomagic.nii"));
    ASSERT_TRUE(v) << log.dump();
    for (int r = 0; r < 3; ++r)
        EXPECT_TRUE(std::isfinite(v->getOrigin()[r])) << r;
    EXPECT_TRUE(log.lines().mid(before).filter(QStringLiteral("sform")).isEmpty()) << log.dump();
}

namespace {

// Floats that are not finite, among others, as 32- and 64-bit floats in either byte order.
const char* kMakeNotFinite = R"PY(
import sys, numpy as np, nibabel as nib
out, dtype, slope = sys.argv[1], sys.argv[2], float(sys.argv[3])
data = np.array([np.nan, np.inf, -np.inf, 7.0, -40000.0, np.nan], dtype=np.float64).reshape((3, 2, 1), order='F')
img = nib.Nifti1Image(data.astype(dtype), np.eye(4), nib.Nifti1Header(endianness=dtype[0]))
img.set_data_dtype(dtype)
nib.save(img, out)
if slope != 1:
    # The stored floats scaled by the header: value * slope + 1.
    with open(out, 'r+b') as f:
        f.seek(112)
        f.write(np.array([slope, 1.0], dtype=dtype[0] + 'f4').tobytes())
loaded = nib.load(out)
assert loaded.get_data_dtype() == np.dtype(dtype)
assert slope == 1 or loaded.dataobj.slope == slope
)PY";

} // namespace

// NaN gives 0 and infinities the ends of the 16-bit range, each counted in the one warning line;
// the header's scaling applies to the stored values as other readers apply it.
TEST_F(VolumeIO, NotFiniteFloatsAreMappedAndCounted)
{
    struct Case
    {
        const char* file;
        const char* dtype;
        double slope;
        short seven; // what 7.0 gives
    };
    const Case cases[] = {
        {"nan32.nii", "<f4", 1, 7},
        {"nan64.nii.gz", "<f8", 1, 7},
        {"nanbig.nii.gz", ">f4", 1, 7},
        {"nanscaled.nii", "<f4", 2, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const QString file = at(QString::fromLatin1(c.file));
        runPython(kMakeNotFinite, {file, QString::fromLatin1(c.dtype), QString::number(c.slope)});
        const int before = log.lines().size();
        auto v = readVolumeFile(file);
        ASSERT_TRUE(v) << log.dump();
        const short* p = v->getImage()->GetBufferPointer();
        const short expected[6] = {0, 32767, -32768, c.seven, -32768, 0};
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(p[i], expected[i]) << i;
        const QStringList lines = log.lines().mid(before);
        ASSERT_EQ(lines.size(), 1) << log.dump();
        EXPECT_TRUE(lines[0].contains(file)) << lines[0].toStdString();
        EXPECT_TRUE(lines[0].contains(QLatin1String("1 outside -32768..32767 clamped"))) << lines[0].toStdString();
        EXPECT_TRUE(lines[0].contains(QLatin1String("4 not finite: NaN set to 0, infinities to 32767 or -32768")))
            << lines[0].toStdString();
    }
}

// Files of a kind that is not read are refused with a line that says what they are: NIfTI-2 under
// a NIfTI name (File > Open and the label reader), an Analyze 7.5 image or a NIfTI pair's ".hdr",
// which the raw volume reader would otherwise take for a text header.
TEST_F(VolumeIO, NiftiTwoAndAnalyzeFilesAreNamedForWhatTheyAre)
{
    runPython(R"PY(
import sys, numpy as np, nibabel as nib
out = sys.argv[1] + '/'
data = np.arange(24, dtype=np.int16).reshape(4, 3, 2)
nib.save(nib.Nifti2Image(data, np.eye(4)), out + 'two.nii')
nib.save(nib.Nifti2Image(data, np.eye(4)), out + 'two.nii.gz')
nib.save(nib.AnalyzeImage(data, np.eye(4)), out + 'analyze.hdr')
nib.save(nib.Nifti1Pair(data, np.eye(4)), out + 'pair.hdr')
nib.save(nib.Nifti2Pair(data, np.eye(4)), out + 'pair2.hdr')
)PY",
        {dir});
    struct Case
    {
        const char* file;
        std::function<bool(const QString&)> read;
        const char* says;
    };
    const auto volume = [](const QString& p) { return bool(readVolumeFile(p)); };
    const auto label = [](const QString& p) { return bool(readLabelImageFile(p)); };
    const auto raw = [](const QString& p) { return bool(readRawVolume(p)); };
    const Case cases[] = {
        {"two.nii", volume, "it is a NIfTI-2 file"},
        {"two.nii.gz", volume, "it is a NIfTI-2 file"},
        {"two.nii.gz", label, "it is a NIfTI-2 file"},
        {"analyze.hdr", raw, "it is the header of an Analyze 7.5 image"},
        {"pair.hdr", raw, "it is the header of a NIfTI-1 image stored as a .hdr/.img pair"},
        {"pair2.hdr", raw, "it is the header of a NIfTI-2 image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const int before = log.lines().size();
        EXPECT_FALSE(c.read(at(QString::fromLatin1(c.file))));
        const QStringList lines = log.lines().mid(before);
        ASSERT_EQ(lines.size(), 1) << log.dump();
        EXPECT_TRUE(lines[0].contains(at(QString::fromLatin1(c.file)))) << lines[0].toStdString();
        EXPECT_TRUE(lines[0].contains(QLatin1String(c.says))) << lines[0].toStdString();
    }
}

// A header whose voxels start past what the file can hold (an extension that claims 500 MiB in a
// file of a few hundred bytes, which the NIfTI library would allocate before it finds the bytes
// missing) is refused for that, whatever memory there is.
TEST_F(VolumeIO, VoxelsStartingPastTheFileAreRefusedAsSuch)
{
    runPython(R"PY(
import sys, gzip, struct, numpy as np, nibabel as nib
out = sys.argv[1] + '/'
d = bytearray(nib.Nifti1Image(np.zeros((2, 2, 2), np.int16), np.eye(4)).to_bytes())
offset = 500 << 20
struct.pack_into('<f', d, 108, float(offset))
d[348:352] = b'\x01\0\0\0'
d = d[:352] + struct.pack('<ii', offset - 352, 0) + d[352:]
open(out + 'past.nii', 'wb').write(bytes(d))
open(out + 'past.nii.gz', 'wb').write(gzip.compress(bytes(d)))
)PY",
        {dir});
    for (const char* name : {"past.nii", "past.nii.gz"}) {
        SCOPED_TRACE(name);
        const QString file = at(QString::fromLatin1(name));
        const int before = log.lines().size();
        EXPECT_FALSE(readVolumeFile(file));
        EXPECT_FALSE(readLabelImageFile(file));
        const QStringList lines = log.lines().mid(before);
        ASSERT_EQ(lines.size(), 2) << log.dump();
        for (const QString& line : lines)
            EXPECT_TRUE(
                line.contains(file + QStringLiteral(": its voxels start at byte 524288000, and the file holds")))
                << line.toStdString();
    }
}

namespace {

// A NIfTI file of 8 x 6 x 5 stored values of `dtype` from `lo` to `hi` (both ends among them),
// with the scale factor `slope` and `inter` in its header, plain or compressed as its name says.
// Prints the values nibabel reads from it (get_fdata, i running fastest).
const char* kMakeScaledNifti = R"PY(
import sys, json, gzip, numpy as np, nibabel as nib
out, dtype, slope, inter, lo, hi = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
n = 8 * 6 * 5
stored = lo + (np.arange(n) * 7919) % (hi - lo + 1)
stored[0], stored[1] = lo, hi
img = nib.Nifti1Image(stored.astype(dtype).reshape((8, 6, 5), order='F'), np.diag([0.9, 1.1, 2.0, 1.0]))
img.set_data_dtype(dtype)
d = bytearray(img.to_bytes())
d[112:120] = np.array([slope, inter], dtype='<f4').tobytes()
if out.endswith('.gz'):
    open(out, 'wb').write(gzip.compress(bytes(d)))
else:
    open(out, 'wb').write(bytes(d))
loaded = nib.load(out)
assert loaded.get_data_dtype() == np.dtype(dtype) and loaded.dataobj.slope == slope and loaded.dataobj.inter == inter
print(json.dumps({'values': loaded.get_fdata().flatten(order='F').tolist()}))
)PY";

} // namespace

// Integer voxels with a scale factor (as converters write CT: int16 and an intercept of -1024)
// are read as nibabel reads them, through File > Open and the label reader, plain or compressed:
// the file is measured by the voxels it stores, not by the floats the scaled read makes. File >
// Open truncates fractions toward zero and clamps to -32768..32767 with its one warning line; the
// label reader truncates too, and refuses a value that is no 16-bit label.
TEST_F(VolumeIO, ScaledIntegerNiftiLoadsWithNibabelsValues)
{
    struct Case
    {
        const char* file;
        const char* dtype;
        double slope, inter;
        int lo, hi;
        const char* warning; // what File > Open's warning says; empty: no warning
        bool label;          // the label reader takes it
    };
    const Case cases[] = {
        {"ct_inter.nii", "int16", 1, -1024, 0, 3000, "", true},
        {"ct_inter.nii.gz", "int16", 1, -1024, 0, 3000, "", true},
        {"double.nii", "uint8", 2, 0, 0, 255, "", true},
        {"thousand.nii", "int16", 1000, 0, -32, 32, "", true},
        {"beyond.nii", "int16", 1000, 0, -40, 40, "clamped", false},
        {"halves.nii", "int16", 0.5, 0.25, -301, 301, "fractional truncated", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const QString file = at(QString::fromLatin1(c.file));
        const QJsonArray values = runPython(kMakeScaledNifti,
            {file, QString::fromLatin1(c.dtype), QString::number(c.slope), QString::number(c.inter),
                QString::number(c.lo), QString::number(c.hi)},
            true)
                                      .object()["values"]
                                      .toArray();
        ASSERT_EQ(values.size(), 8 * 6 * 5);
        auto expected = [&](int n) { return short(std::clamp(std::trunc(values[n].toDouble()), -32768.0, 32767.0)); };

        int before = log.lines().size();
        auto v = readVolumeFile(file);
        ASSERT_TRUE(v) << log.dump();
        ASSERT_EQ(v->width() * v->height() * v->depth(), 8u * 6u * 5u);
        const short* p = v->getImage()->GetBufferPointer();
        for (int n = 0; n < values.size(); ++n)
            ASSERT_EQ(p[n], expected(n)) << "voxel " << n << ": nibabel reads " << values[n].toDouble();
        const QStringList lines = log.lines().mid(before);
        if (*c.warning) {
            ASSERT_EQ(lines.size(), 1) << log.dump();
            EXPECT_TRUE(lines[0].contains(file) && lines[0].contains(QLatin1String(c.warning)))
                << lines[0].toStdString();
        } else {
            EXPECT_TRUE(lines.isEmpty()) << log.dump();
        }

        before = log.lines().size();
        const VolumeImagePointer labels = readLabelImageFile(file);
        if (!c.label) {
            EXPECT_FALSE(labels);
            const QStringList refused = log.lines().mid(before);
            ASSERT_EQ(refused.size(), 1) << log.dump();
            EXPECT_TRUE(refused[0].contains(QStringLiteral("Cannot load the label file %1: a voxel holds").arg(file)))
                << refused[0].toStdString();
            continue;
        }
        ASSERT_TRUE(labels) << log.dump();
        EXPECT_TRUE(log.lines().mid(before).isEmpty()) << log.dump();
        ASSERT_EQ(labels->GetLargestPossibleRegion().GetNumberOfPixels(), size_t(8 * 6 * 5));
        for (int n = 0; n < values.size(); ++n)
            ASSERT_EQ(labels->GetBufferPointer()[n], expected(n)) << "voxel " << n;
    }
}

// The default window spans the voxels that are not infinities clamped to the ends of the 16-bit
// range, so that a map with infinities does not open as one grey; files without infinities keep
// the window over all their voxels (NaN among them as the 0 it reads as).
TEST_F(VolumeIO, DefaultWindowLeavesClampedInfinitiesOut)
{
    struct Case
    {
        const char* file;
        const char* values; // Python list of the 12 float32 voxels
        int window, level;
    };
    const Case cases[] = {
        {"inf.nii", "[np.inf, -np.inf, 100, 120, 140, 160, 180, 200, 110, 130, 150, np.inf]", 100, 150},
        {"posinf.nii.gz", "[np.inf, 100, 120, 140, 160, 180, 200, -50, 130, 150, 170, 190]", 250, 75},
        {"nan.nii", "[np.nan, 100, 120, 140, 160, 180, 200, 110, 130, 150, 170, 190]", 200, 100},
        {"plain.nii", "[-300, 100, 120, 140, 160, 180, 200, 110, 130, 150, 170, 190]", 500, -50},
        {"clamped.nii", "[-40000, np.inf, 120, 140, 160, 180, 200, 110, 130, 150, 170, 190]", 32968, -16284},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const QString file = at(QString::fromLatin1(c.file));
        runPython(std::string("import sys, numpy as np, nibabel as nib\n"
                              "v = np.array(") +
                      c.values +
                      ", dtype=np.float32).reshape((3, 2, 2), order='F')\n"
                      "nib.save(nib.Nifti1Image(v, np.eye(4)), sys.argv[1])\n",
            {file});
        auto v = readVolumeFile(file);
        ASSERT_TRUE(v) << log.dump();
        EXPECT_EQ(v->getWindowLevel()[0], c.window);
        EXPECT_EQ(v->getWindowLevel()[1], c.level);
    }
}

// A MetaImage save never replaces a "<name>.raw" that the header it replaces does not name (an
// unrelated file beside "X.mhd"): its voxels go under the first free "<name>_N.raw", which the
// header names, and the line names both files written and the one left alone. A save again
// reuses the voxel file its header names; a header that names its "<name>.raw" replaces it as
// before. Read back by VTK's reader, byte for byte for the files left alone.
TEST_F(VolumeIO, MetaImageSaveLeavesAVoxelFileNoReplacedHeaderNames)
{
    makeNifti(at("source.nii.gz"), "int16");
    auto v = readVolumeFile(at("source.nii.gz"));
    ASSERT_TRUE(v);
    auto* mask = new VolumeMask();
    v->addMask(mask);
    mask->addVoxels({VoxelIndex {{1, 2, 0}}}, short(3));
    const std::string unrelated = "another program's voxels";
    for (const char* name : {"X.raw", "Y.raw", "Y_1.raw", "other.raw", "M.raw"})
        loadertest::writeText(at(QString::fromLatin1(name)), unrelated);
    loadertest::writeText(at("Y.mhd"), "ObjectType = Image\nElementDataFile = other.raw\n");
    loadertest::writeText(at("Z.mhd"), "ObjectType = Image\nElementDataFile = Z.raw\n");
    loadertest::writeText(at("Z.raw"), "the voxels Z.mhd names");

    struct Case
    {
        const char* header;
        const char* raw;  // the voxel file written
        const char* kept; // the "<name>.raw" left alone; null when none was
        bool mask = false;
    };
    const Case cases[] = {
        {"X.mhd", "X_1.raw", "X.raw"},
        {"X.mhd", "X_1.raw", "X.raw"}, // again: its header names X_1.raw
        {"Y.mhd", "Y_2.raw", "Y.raw"},
        {"Z.mhd", "Z.raw", nullptr},
        {"M.mhd", "M_1.raw", "M.raw", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        const QString header = at(QString::fromLatin1(c.header));
        const QString raw = at(QString::fromLatin1(c.raw));
        const int before = log.lines().size();
        ASSERT_TRUE(c.mask ? writeMaskFile(*mask, header) : writeVolumeFile(*v, header)) << log.dump();
        QString line = QStringLiteral("Saving %1 Done! Wrote \"%2\" and its voxels \"%3\"")
                           .arg(c.mask ? QStringLiteral("Mask") : QStringLiteral("Volume"), header, raw);
        if (c.kept)
            line += QStringLiteral(" (\"%1\" was left as it was: no header replaced here names it)")
                        .arg(at(QString::fromLatin1(c.kept)));
        EXPECT_EQ(log.lines().mid(before), QStringList {line});

        const QJsonObject r = runPython(kReadMetaImage, {header}, true).object();
        EXPECT_EQ(r[QStringLiteral("header")].toObject()[QStringLiteral("ElementDataFile")].toString(),
            QString::fromLatin1(c.raw));
        EXPECT_EQ(QFileInfo(raw).size(), NX * NY * NZ * 2);
        if (c.mask) {
            const QJsonArray data = r[QStringLiteral("data")].toArray();
            ASSERT_EQ(data.size(), NX * NY * NZ);
            EXPECT_EQ(data[(0 * NY + 2) * NX + 1].toInt(), 3);
        } else {
            expectFixtureVoxelsReadBack(r[QStringLiteral("dims")].toArray(), r[QStringLiteral("data")].toArray());
        }
    }
    for (const char* name : {"X.raw", "Y.raw", "Y_1.raw", "other.raw", "M.raw"})
        EXPECT_EQ(tarvex::test::readFile(at(QString::fromLatin1(name)).toStdString()), unrelated) << name;
    QStringList left = QDir(dir).entryList(QDir::Files | QDir::Hidden);
    left.sort();
    EXPECT_EQ(left, (QStringList {"M.mhd", "M.raw", "M_1.raw", "X.mhd", "X.raw", "X_1.raw", "Y.mhd", "Y.raw", "Y_1.raw",
                        "Y_2.raw", "Z.mhd", "Z.raw", "other.raw", "source.nii.gz"}));
}
