// DICOM series export: the files read by pydicom (tags, unique UIDs, positions along the
// normal), dcmtk's dcmdump, the series imported again, a series written by several programs,
// safe folder names from hostile volume names, refused folders, hidden folders that exports
// left behind, and numbers in a locale with a decimal comma.
#include "DicomTestSupport.h"
#include "support/GermanLocale.h"
#include "support/SmallDisk.h"
#include "support/SyscallTrace.h"

#include "scene/images/VolumeObject.h"
#include "scene/io/dicom/DicomSeriesReader.h"
#include "scene/io/dicom/DicomSeriesWriter.h"
#include "scene/io/dicom/ExportedSliceCheck.h"
#include "scene/model/FileReplacement.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QSet>

#include "itkImage.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

using loadertest::LogCapture;

namespace {

constexpr int NX = 5, NY = 4, NZ = 3;
const double kSpacing[3] = {0.5, 0.75, 2};
const double kOrigin[3] = {10, -20, 30};

int value(int i, int j, int k) { return i + 10 * j + 100 * k - 150; }

DirectionMatrix oblique()
{
    const Eigen::Matrix3d R =
        (Eigen::AngleAxisd(M_PI / 6, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(M_PI / 9, Eigen::Vector3d::UnitX()))
            .toRotationMatrix();
    DirectionMatrix D;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            D(r, c) = R(r, c);
    return D;
}

std::unique_ptr<VolumeObject> makeVolume(const DirectionMatrix& direction, const char* name, int depth = NZ)
{
    auto image = VolumeImageType::New();
    VolumeImageType::SizeType size = {{NX, NY, itk::SizeValueType(depth)}};
    image->SetRegions(size);
    image->Allocate();
    short* p = image->GetBufferPointer();
    for (int k = 0; k < depth; ++k)
        for (int j = 0; j < NY; ++j)
            for (int i = 0; i < NX; ++i)
                p[(k * NY + j) * NX + i] = short(value(i, j, k));
    image->SetSpacing(kSpacing);
    image->SetOrigin(kOrigin);
    image->SetDirection(direction);
    auto v = std::make_unique<VolumeObject>();
    v->setImage(image);
    v->setName(name);
    v->setModality("CT");
    return v;
}

// Every slice file of a folder, in name order: its tags as text exactly as stored (raw) and
// as pydicom reads them, and its pixels.
const char* kReadSeries = R"PY(
import sys, os, json, pydicom
folder = sys.argv[1]
out = []
for name in sorted(os.listdir(folder)):
    ds = pydicom.dcmread(os.path.join(folder, name))
    charset = ds.get('SpecificCharacterSet')
    def raw(tag):
        el = ds.get_item(tag)
        if el is None:
            return None
        v = el.value
        return v.decode('latin-1') if isinstance(v, bytes) else str(v)
    raws = {k: raw(t) for k, t in {
        'Modality': 0x00080060, 'ImageType': 0x00080008, 'ConversionType': 0x00080064,
        'PatientName': 0x00100010, 'InstitutionName': 0x00080080, 'ReferringPhysicianName': 0x00080090,
        'StudyDescription': 0x00081030, 'StudyID': 0x00200010, 'SeriesNumber': 0x00200011,
        'ImagesInAcquisition': 0x00201002, 'InstanceNumber': 0x00200013, 'SliceLocation': 0x00201041,
        'SliceThickness': 0x00180050, 'SpacingBetweenSlices': 0x00180088, 'PixelSpacing': 0x00280030,
        'ImageOrientationPatient': 0x00200037, 'ImagePositionPatient': 0x00200032}.items()}
    out.append({'file': name, 'raw': raws,
                'sop': str(ds.SOPInstanceUID), 'media': str(ds.file_meta.MediaStorageSOPInstanceUID),
                'series': str(ds.SeriesInstanceUID), 'study': str(ds.StudyInstanceUID),
                'frame': str(ds.FrameOfReferenceUID),
                'spacing': [float(x) for x in ds.PixelSpacing],
                'position': [float(x) for x in ds.ImagePositionPatient],
                'orientation': [float(x) for x in ds.ImageOrientationPatient],
                'pixels': ds.pixel_array.astype(int).flatten().tolist(),
                'rows': int(ds.Rows), 'cols': int(ds.Columns),
                'name': str(ds.PatientName) if 'PatientName' in ds else None,
                'charset': None if charset is None else charset if isinstance(charset, str) else '\\'.join(charset)})
print(json.dumps(out))
)PY";

QString trimmedRaw(const QJsonObject& file, const char* key)
{
    // DICOM pads odd-length text with a blank (or NUL for UIDs).
    return file[QStringLiteral("raw")].toObject()[QString::fromLatin1(key)].toString().trimmed();
}

QStringList filesIn(const QString& dir)
{
    QStringList all;
    QDirIterator it(dir, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        all << it.next();
    all.sort();
    return all;
}

class DicomExport : public ::testing::Test
{
protected:
    LogCapture log;
    QString root = loadertest::freshFolder(QStringLiteral("export"));
    QString fresh(const QString& name)
    {
        QDir(root).mkpath(name);
        return root + QLatin1Char('/') + name;
    }
};

} // namespace

TEST_F(DicomExport, SeriesCarriesTheTagsPositionsAlongTheNormalAndPixels)
{
    const DirectionMatrix D = oblique();
    auto volume = makeVolume(D, "head");
    const QString target = fresh(QStringLiteral("F"));
    QString written;
    ASSERT_TRUE(writeDicomSeries(*volume, target, &written)) << log.dump();
    EXPECT_EQ(written, target + QStringLiteral("/head"));
    EXPECT_EQ(log.lines(), QStringList {QStringLiteral("Saving DICOM Done! The series is in %1").arg(written)});

    const QJsonArray files = loadertest::runPython(kReadSeries, {written}, true).array();
    ASSERT_EQ(files.size(), NZ);
    QSet<QString> sops;
    const Eigen::Vector3d row(D(0, 0), D(1, 0), D(2, 0)), col(D(0, 1), D(1, 1), D(2, 1));
    const Eigen::Vector3d normal = row.cross(col);
    Eigen::Vector3d first = Eigen::Vector3d::Zero();
    for (int i = 0; i < NZ; ++i) {
        SCOPED_TRACE(i);
        const QJsonObject f = files[i].toObject();
        EXPECT_EQ(f[QStringLiteral("file")].toString(), QStringLiteral("image%1.dcm").arg(i, 4, 10, QLatin1Char('0')));
        EXPECT_EQ(trimmedRaw(f, "Modality"), QStringLiteral("CT"));
        EXPECT_EQ(trimmedRaw(f, "ImageType"), QStringLiteral("DERIVED\\SECONDARY"));
        EXPECT_EQ(trimmedRaw(f, "ConversionType"), QStringLiteral("DV"));
        EXPECT_EQ(trimmedRaw(f, "PatientName"), QStringLiteral("head-to-dcm"));
        EXPECT_EQ(trimmedRaw(f, "InstitutionName"), QStringLiteral("ORLA Tarvex"));
        EXPECT_EQ(trimmedRaw(f, "ReferringPhysicianName"), QStringLiteral("Tarvex"));
        EXPECT_EQ(trimmedRaw(f, "StudyDescription"), QStringLiteral("Tarvex"));
        EXPECT_EQ(trimmedRaw(f, "StudyID"), QStringLiteral("12345"));
        EXPECT_EQ(trimmedRaw(f, "SeriesNumber"), QStringLiteral("1"));
        EXPECT_EQ(trimmedRaw(f, "ImagesInAcquisition"), QStringLiteral("3"));
        EXPECT_EQ(trimmedRaw(f, "InstanceNumber"), QString::number(i + 1));
        EXPECT_EQ(trimmedRaw(f, "SliceLocation"), QString::number(30 + 2 * i));
        EXPECT_EQ(trimmedRaw(f, "SliceThickness"), QStringLiteral("2"));
        EXPECT_EQ(trimmedRaw(f, "SpacingBetweenSlices"), QStringLiteral("2"));
        // The image library writes Pixel Spacing itself, in DICOM's order: between rows (y),
        // then between columns (x).
        EXPECT_EQ(f[QStringLiteral("spacing")].toArray(), (QJsonArray {0.75, 0.5}));

        const QString sop = f[QStringLiteral("sop")].toString();
        EXPECT_EQ(f[QStringLiteral("media")].toString(), sop);
        sops.insert(sop);
        EXPECT_EQ(f[QStringLiteral("series")].toString(), files[0].toObject()[QStringLiteral("series")].toString());
        EXPECT_EQ(f[QStringLiteral("study")].toString(), files[0].toObject()[QStringLiteral("study")].toString());
        EXPECT_EQ(f[QStringLiteral("frame")].toString(), files[0].toObject()[QStringLiteral("frame")].toString());

        const QJsonArray o = f[QStringLiteral("orientation")].toArray();
        for (int a = 0; a < 3; ++a) {
            EXPECT_NEAR(o[a].toDouble(), row[a], 1e-5);
            EXPECT_NEAR(o[3 + a].toDouble(), col[a], 1e-5);
        }
        const QJsonArray p = f[QStringLiteral("position")].toArray();
        const Eigen::Vector3d position(p[0].toDouble(), p[1].toDouble(), p[2].toDouble());
        const Eigen::Vector3d expected =
            Eigen::Vector3d(kOrigin[0], kOrigin[1], kOrigin[2]) + normal * (i * kSpacing[2]);
        EXPECT_LT((position - expected).norm(), 1e-3) << position.transpose() << " vs " << expected.transpose();
        if (i == 0)
            first = position;
        else
            EXPECT_LT((position - first).normalized().cross(normal).norm(), 1e-4) << "not along the normal";

        const QJsonArray pixels = f[QStringLiteral("pixels")].toArray();
        ASSERT_EQ(f[QStringLiteral("rows")].toInt(), NY);
        ASSERT_EQ(f[QStringLiteral("cols")].toInt(), NX);
        for (int j = 0; j < NY; ++j)
            for (int x = 0; x < NX; ++x)
                ASSERT_EQ(pixels[j * NX + x].toInt(), value(x, j, i)) << x << "," << j;
    }
    EXPECT_EQ(sops.size(), NZ);

    // dcmtk reads every file without complaint.
    for (int i = 0; i < NZ; ++i) {
        std::string out;
        const std::string file =
            QStringLiteral("%1/image%2.dcm").arg(written).arg(i, 4, 10, QLatin1Char('0')).toStdString();
        EXPECT_EQ(tarvex::test::runCommand("dcmdump '" + file + "' 2>&1", &out), 0) << out;
        EXPECT_NE(out.find("(0010,0010) PN [head-to-dcm]"), std::string::npos) << out;
        EXPECT_EQ(out.find("E: "), std::string::npos) << out;
    }

    // Imported again: the same voxels where they were.
    auto back = readDicomSeriesFolder(written);
    ASSERT_EQ(back.size(), 1u);
    VolumeObject& v = *back[0];
    ASSERT_EQ(v.width(), unsigned(NX));
    ASSERT_EQ(v.height(), unsigned(NY));
    ASSERT_EQ(v.depth(), unsigned(NZ));
    for (int a = 0; a < 3; ++a) {
        EXPECT_NEAR(v.getSpacing()[a], kSpacing[a], 1e-4);
        EXPECT_NEAR(v.getOrigin()[a], kOrigin[a], 1e-3);
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(v.getDirections()(a, c), D(a, c), 1e-4) << a << "," << c;
    }
    EXPECT_EQ(0, std::memcmp(v.getImage()->GetBufferPointer(), volume->getImage()->GetBufferPointer(),
                     NX * NY * NZ * sizeof(short)));
    EXPECT_EQ(v.getModality(), "CT");
}

// A deep volume is written by several reader programs side by side, whatever the machine's
// cores, each a part of the slices: still one series of one study, every file named, numbered
// and placed as one writer would, each voxel where it was. Each program is started through a
// script that notes its process before it becomes the program.
TEST_F(DicomExport, DeepVolumeIsOneSeriesWhoeverWritesItsParts)
{
    constexpr int kDepth = 70;
    constexpr int kPrograms = 3;
    const QByteArray given = qgetenv("TARVEX_READER");
    const QString program = QFile::decodeName(given.isEmpty() ? QByteArray(TARVEX_READER_PROGRAM) : given);
    const QString started = root + QStringLiteral("/started.txt");
    const QString wrapper = root + QStringLiteral("/reader-wrapper.sh");
    {
        QFile script(wrapper);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(QStringLiteral("#!/bin/sh\necho $$ >> '%1'\nexec '%2' \"$@\"\n").arg(started, program).toUtf8());
    }
    ASSERT_EQ(::chmod(QFile::encodeName(wrapper).constData(), 0755), 0);
    qputenv("TARVEX_READER", QFile::encodeName(wrapper));
    setDicomWritingProgramsOverride(kPrograms);
    const DirectionMatrix D = oblique();
    auto volume = makeVolume(D, "deep", kDepth);
    QString written;
    const bool ok = writeDicomSeries(*volume, fresh(QStringLiteral("deep")), &written);
    setDicomWritingProgramsOverride(0);
    if (given.isEmpty())
        qunsetenv("TARVEX_READER");
    else
        qputenv("TARVEX_READER", given);
    ASSERT_TRUE(ok) << log.dump();
    EXPECT_EQ(log.lines(), QStringList {QStringLiteral("Saving DICOM Done! The series is in %1").arg(written)});
    QFile startedFile(started);
    ASSERT_TRUE(startedFile.open(QIODevice::ReadOnly));
    const QList<QByteArray> pids = startedFile.readAll().trimmed().split('\n');
    EXPECT_EQ(std::set<QByteArray>(pids.begin(), pids.end()).size(), size_t(kPrograms));

    const QJsonArray files = loadertest::runPython(kReadSeries, {written}, true).array();
    ASSERT_EQ(files.size(), kDepth);
    const QJsonObject front = files[0].toObject();
    const Eigen::Vector3d normal =
        Eigen::Vector3d(D(0, 0), D(1, 0), D(2, 0)).cross(Eigen::Vector3d(D(0, 1), D(1, 1), D(2, 1)));
    QSet<QString> sops;
    for (int i = 0; i < kDepth; ++i) {
        SCOPED_TRACE(i);
        const QJsonObject f = files[i].toObject();
        EXPECT_EQ(f[QStringLiteral("file")].toString(), QStringLiteral("image%1.dcm").arg(i, 4, 10, QLatin1Char('0')));
        for (const char* uid : {"series", "study", "frame"})
            EXPECT_EQ(f[QLatin1String(uid)].toString(), front[QLatin1String(uid)].toString()) << uid;
        sops.insert(f[QStringLiteral("sop")].toString());
        EXPECT_EQ(trimmedRaw(f, "InstanceNumber"), QString::number(i + 1));
        EXPECT_EQ(trimmedRaw(f, "ImagesInAcquisition"), QString::number(kDepth));
        const QJsonArray p = f[QStringLiteral("position")].toArray();
        const Eigen::Vector3d position(p[0].toDouble(), p[1].toDouble(), p[2].toDouble());
        const Eigen::Vector3d expected =
            Eigen::Vector3d(kOrigin[0], kOrigin[1], kOrigin[2]) + normal * (i * kSpacing[2]);
        EXPECT_LT((position - expected).norm(), 1e-3);
        const QJsonArray pixels = f[QStringLiteral("pixels")].toArray();
        ASSERT_EQ(pixels.size(), NX * NY);
        for (int j = 0; j < NY; ++j)
            for (int x = 0; x < NX; ++x)
                ASSERT_EQ(pixels[j * NX + x].toInt(), value(x, j, i)) << x << "," << j;
    }
    EXPECT_EQ(sops.size(), kDepth);

    auto back = readDicomSeriesFolder(written);
    ASSERT_EQ(back.size(), 1u) << log.dump();
    ASSERT_EQ(back[0]->depth(), unsigned(kDepth));
    EXPECT_EQ(0, std::memcmp(back[0]->getImage()->GetBufferPointer(), volume->getImage()->GetBufferPointer(),
                     NX * NY * kDepth * sizeof(short)));
}

TEST_F(DicomExport, IdentityDirectionWritesAxialOrientationAndTwoExportsAreTwoStudies)
{
    DirectionMatrix identity;
    identity.SetIdentity();
    auto volume = makeVolume(identity, "axial");
    const QString a = fresh(QStringLiteral("A")), b = fresh(QStringLiteral("B"));
    ASSERT_TRUE(writeDicomSeries(*volume, a));
    ASSERT_TRUE(writeDicomSeries(*volume, b));
    const QJsonObject fa =
        loadertest::runPython(kReadSeries, {a + QStringLiteral("/axial")}, true).array()[0].toObject();
    const QJsonObject fb =
        loadertest::runPython(kReadSeries, {b + QStringLiteral("/axial")}, true).array()[0].toObject();
    EXPECT_EQ(trimmedRaw(fa, "ImageOrientationPatient"), QStringLiteral("1\\0\\0\\0\\1\\0"));
    EXPECT_EQ(trimmedRaw(fa, "ImagePositionPatient"), QStringLiteral("10\\-20\\30"));
    EXPECT_NE(fa[QStringLiteral("study")].toString(), fb[QStringLiteral("study")].toString());
    EXPECT_NE(fa[QStringLiteral("series")].toString(), fb[QStringLiteral("series")].toString());
}

TEST_F(DicomExport, RefusedFoldersAreLoggedAndNothingIsOverwritten)
{
    auto volume = makeVolume(oblique(), "head");
    const QString target = fresh(QStringLiteral("again"));
    ASSERT_TRUE(writeDicomSeries(*volume, target));
    const QStringList before = filesIn(target);
    const QString stamp =
        QFileInfo(target + QStringLiteral("/head/image0000.dcm")).lastModified().toString(Qt::ISODateWithMs);

    struct Case
    {
        const char* what;
        QString folder;
        const char* line;
    };
    const Case cases[] = {
        {"existing sub-folder", target, "exists already"},
        {"missing folder", target + QStringLiteral("/nowhere"), "does not exist"},
        {"a file, not a folder", target + QStringLiteral("/head/image0000.dcm"), "does not exist"},
        // Marked read-only (0555): refused before anything is tried.
        {"folder that takes no sub-folder", QStringLiteral("/proc"), "the folder /proc is read-only"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int n = log.lines().size();
        EXPECT_FALSE(writeDicomSeries(*volume, c.folder));
        const QStringList added = log.lines().mid(n);
        ASSERT_EQ(added.size(), 1) << log.dump();
        EXPECT_TRUE(added[0].contains(QString::fromLatin1(c.line))) << added[0].toStdString();
        EXPECT_FALSE(added[0].contains(QStringLiteral("Done")));
        EXPECT_TRUE(added[0].endsWith(QStringLiteral("; nothing was kept in %1").arg(c.folder)))
            << added[0].toStdString();
    }
    EXPECT_EQ(filesIn(target), before);
    EXPECT_EQ(
        QFileInfo(target + QStringLiteral("/head/image0000.dcm")).lastModified().toString(Qt::ISODateWithMs), stamp);
}

TEST_F(DicomExport, HostileNamesGiveOneSafeFolderInsideTheChosenOne)
{
    struct Case
    {
        const char* name;
        const char* expected; // exact result where it is worth stating, else null
    };
    const Case cases[] = {
        {"head", "head"},
        {"Doe^John ", "Doe^John"},
        {"", "volume"},
        {" \t\n ", "volume"},
        {".", "_"},
        {"..", "__"},
        {"...", "__."},
        {"../../escape", nullptr},
        {"/etc/passwd", "_etc_passwd"},
        {"a\\b/c", "a_b_c"},
        {"C:\\Windows", "C__Windows"},
        {".hidden", "_hidden"},
        {"a..b", "a._b"},
        {"%s%n%d%%", "%s%n%d%%"},
        {"100%", "100%"},
        {"tab\there\x01\x7f", "tab_here__"},
        {"M\xc3\xbcller", "M\xc3\xbcller"},
    };
    const QString target = fresh(QStringLiteral("hostile"));
    const QStringList outsideBefore = filesIn(root);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QString::fromUtf8(c.name);
        const QString safe = safeFolderName(name);
        if (c.expected) {
            EXPECT_EQ(safe, QString::fromUtf8(c.expected));
        }
        EXPECT_FALSE(safe.isEmpty());
        EXPECT_FALSE(safe.contains(QLatin1Char('/')));
        EXPECT_FALSE(safe.contains(QLatin1Char('\\')));
        EXPECT_FALSE(safe.contains(QLatin1String("..")));
        EXPECT_FALSE(safe.startsWith(QLatin1Char('.')));
        for (const QChar ch : safe)
            EXPECT_GE(ch.unicode(), 0x20);
        EXPECT_LE(QFile::encodeName(safe).size(), 255);

        // Each name gets a folder of its own so the names can repeat results.
        const QString into = fresh(QStringLiteral("hostile/%1").arg(++n));
        auto volume = makeVolume(oblique(), c.name);
        QString written;
        ASSERT_TRUE(writeDicomSeries(*volume, into, &written)) << log.dump();
        // An empty name reads as the volume's default name.
        EXPECT_EQ(written, into + QLatin1Char('/') + safeFolderName(QString::fromUtf8(volume->getName())));
        const QStringList inside = filesIn(into);
        ASSERT_EQ(inside.size(), 1 + NZ) << inside.join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(inside[0], written);
        for (int i = 0; i < NZ; ++i)
            EXPECT_EQ(inside[1 + i], written + QStringLiteral("/image%1.dcm").arg(i, 4, 10, QLatin1Char('0')));
    }
    // Nothing landed anywhere but in the chosen folders.
    QStringList outsideAfter = filesIn(root);
    outsideAfter.erase(std::remove_if(outsideAfter.begin(), outsideAfter.end(),
                           [&](const QString& f) { return f.startsWith(target + QLatin1Char('/')); }),
        outsideAfter.end());
    EXPECT_EQ(outsideAfter, outsideBefore);

    const QString longName(300, QLatin1Char('x'));
    EXPECT_EQ(safeFolderName(longName).size(), 200);
    const QString longUmlauts(150, QChar(0xfc)); // two bytes each in UTF-8
    EXPECT_EQ(safeFolderName(longUmlauts).size(), 100);
}

namespace {

// The first 8 hexadecimal digits of a one-line system file.
QString eightHexDigits(const char* file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    QString hex = QString::fromStdString(line).remove(QLatin1Char('-')).left(8).toLower();
    return hex;
}

// Field 22 of /proc/<pid>/stat: when the process started, in clock ticks after boot.
QString startOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const QStringList fields =
        QString::fromStdString(line.substr(line.rfind(')') + 2)).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    return fields.size() > 19 ? fields[19] : QString();
}

} // namespace

// Hidden folders an export writes into, left by a workstation that ended part-way, are removed at
// the next export into the same folder, whole, whatever they hold; one a live process writes,
// another machine's, or one named otherwise are kept.
TEST_F(DicomExport, HiddenFoldersOfEndedExportsAreRemovedAndLiveOnesKept)
{
    const QString machine = eightHexDigits("/etc/machine-id");
    const QString boot = eightHexDigits("/proc/sys/kernel/random/boot_id");
    ASSERT_EQ(machine.size(), 8);
    ASSERT_EQ(boot.size(), 8);
    // A process that is gone: its start time read while it is a zombie, then reaped.
    const pid_t dead = ::fork();
    ASSERT_GE(dead, 0);
    if (dead == 0)
        ::_exit(0);
    ::usleep(100 * 1000);
    const QString deadStart = startOf(dead);
    int status = 0;
    ASSERT_EQ(::waitpid(dead, &status, 0), dead);
    // A process that lives on until the end of the test.
    const pid_t live = ::fork();
    ASSERT_GE(live, 0);
    if (live == 0) {
        for (;;)
            ::pause();
    }
    struct EndLive
    {
        pid_t pid;
        ~EndLive()
        {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    } endLive {live};
    const QString liveStart = startOf(live);
    ASSERT_FALSE(deadStart.isEmpty());
    ASSERT_FALSE(liveStart.isEmpty());

    struct Case
    {
        const char* what;
        QString name;
        bool removed;
    };
    const QString here = machine + boot;
    const QString otherBoot =
        machine + (boot == QStringLiteral("00000000") ? QStringLiteral("11111111") : QStringLiteral("00000000"));
    const QString otherMachine =
        (machine == QStringLiteral("00000000") ? QStringLiteral("11111111") : QStringLiteral("00000000")) + boot;
    const Case cases[] = {
        {"a process that is gone", QStringLiteral(".old.saving-%1-%2-%3-a1").arg(here).arg(dead).arg(deadStart), true},
        {"another process under the number of a live one",
            QStringLiteral(".old.saving-%1-%2-%3-a2").arg(here).arg(live).arg(liveStart.toULongLong() + 1), true},
        {"an earlier boot of this machine",
            QStringLiteral(".old.saving-%1-%2-%3-a3").arg(otherBoot).arg(live).arg(liveStart), true},
        {"a live process", QStringLiteral(".old.saving-%1-%2-%3-b1").arg(here).arg(live).arg(liveStart), false},
        {"another machine", QStringLiteral(".old.saving-%1-%2-%3-b2").arg(otherMachine).arg(dead).arg(deadStart),
            false},
        {"named otherwise", QStringLiteral(".old.saving-1pwt9a1"), false},
        {"another user's", QStringLiteral(".old.saving-%1-%2-%3-b3").arg(here).arg(dead).arg(deadStart), false},
    };
    const QString target = fresh(QStringLiteral("left"));
    for (const Case& c : cases) {
        ASSERT_TRUE(QDir(target).mkpath(c.name + QStringLiteral("/more")));
        // What an export writes, and what a program taken over may have left beside it.
        for (const char* file : {"/image0000.dcm", "/image12345.dcm", "/DICOMDIR", "/more/image0000.dcm"})
            loadertest::writeText(target + QLatin1Char('/') + c.name + QLatin1String(file), "part");
    }
    // A folder of another user is not this user's to clear, even where the folder lets them.
    const QByteArray foreign = QFile::encodeName(target + QStringLiteral("/") + cases[6].name);
    ASSERT_EQ(::chown(foreign.constData(), ::geteuid() + 4242, ::getegid()), 0) << std::strerror(errno);
    auto volume = makeVolume(oblique(), "head");
    ASSERT_TRUE(writeDicomSeries(*volume, target)) << log.dump();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(QFileInfo::exists(target + QLatin1Char('/') + c.name), !c.removed);
        if (!c.removed) {
            EXPECT_TRUE(QFileInfo::exists(target + QLatin1Char('/') + c.name + QStringLiteral("/image0000.dcm")));
        }
    }
    EXPECT_TRUE(QFileInfo(target + QStringLiteral("/head/image0000.dcm")).isFile());
}

namespace {

// A folder whose files must all survive: names an export writes, others, and a subfolder.
struct Victim
{
    explicit Victim(const QString& folder)
        : path(folder)
    {
        QDir().mkpath(path + QStringLiteral("/sub"));
        for (int i = 0; i < 20; ++i)
            expected << QStringLiteral("image%1.dcm").arg(i, 4, 10, QLatin1Char('0'));
        expected << QStringLiteral("notes.txt") << QStringLiteral("sub/image0000.dcm");
        for (const QString& name : expected)
            loadertest::writeText(path + QLatin1Char('/') + name, "the victim's");
        expected.sort();
    }
    QStringList files() const
    {
        QStringList all;
        QDirIterator it(path, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            all << it.next().mid(path.size() + 1);
        all.sort();
        return all;
    }
    QString path;
    QStringList expected;
};

// The name of a hidden export folder of an earlier boot of this machine: abandoned by its look.
QString earlierBootFolderName(const QString& tag)
{
    const QString machine = eightHexDigits("/etc/machine-id");
    const QString boot = eightHexDigits("/proc/sys/kernel/random/boot_id");
    const QString otherBoot =
        boot == QStringLiteral("00000000") ? QStringLiteral("11111111") : QStringLiteral("00000000");
    return QStringLiteral(".old.saving-%1%2-4242-77-%3").arg(machine, otherBoot, tag);
}

} // namespace

// Whoever may write in the chosen folder may plant an abandoned-looking folder that is a link to
// someone's folder, or put links inside a real one: the removal goes through neither.
TEST_F(DicomExport, RemovingLeftFoldersFollowsNoPlantedLink)
{
    const Victim victim(root + QStringLiteral("/victim"));
    ASSERT_EQ(
        victim.files().join(QLatin1Char(' ')).toStdString(), victim.expected.join(QLatin1Char(' ')).toStdString());
    const QString target = fresh(QStringLiteral("planted"));
    const QString linked = target + QLatin1Char('/') + earlierBootFolderName(QStringLiteral("l1"));
    ASSERT_TRUE(QFile::link(victim.path, linked));
    const QString withLinks = target + QLatin1Char('/') + earlierBootFolderName(QStringLiteral("l2"));
    ASSERT_TRUE(QDir().mkpath(withLinks));
    ASSERT_TRUE(QFile::link(victim.path, withLinks + QStringLiteral("/image0099.dcm")));
    ASSERT_TRUE(
        QFile::link(victim.path + QStringLiteral("/image0000.dcm"), withLinks + QStringLiteral("/image0098.dcm")));
    ASSERT_TRUE(QFile::link(victim.path, withLinks + QStringLiteral("/inner")));
    loadertest::writeText(withLinks + QStringLiteral("/image0001.dcm"), "part");

    auto volume = makeVolume(oblique(), "head");
    ASSERT_TRUE(writeDicomSeries(*volume, target)) << log.dump();
    EXPECT_EQ(
        victim.files().join(QLatin1Char(' ')).toStdString(), victim.expected.join(QLatin1Char(' ')).toStdString());
    EXPECT_TRUE(QFileInfo(linked).isSymLink());
    // The folder went whole, its links with it (never what they point at).
    EXPECT_FALSE(QFileInfo::exists(withLinks));
    EXPECT_FALSE(QFileInfo(withLinks).isSymLink());
}

// A folder and a link to someone's folder swapped under one name in a loop while the exports
// clear what was left: the victim keeps every file.
TEST_F(DicomExport, RemovingLeftFoldersLosesNoFileToAFolderSwappedForALink)
{
    const Victim victim(root + QStringLiteral("/victim"));
    const QString target = fresh(QStringLiteral("swapped"));
    const QByteArray name = QFile::encodeName(target + QLatin1Char('/') + earlierBootFolderName(QStringLiteral("s1")));
    const QByteArray held = QFile::encodeName(target + QStringLiteral("/held"));
    const QByteArray victimPath = QFile::encodeName(victim.path);
    auto plant = [&] {
        if (::mkdir(name.constData(), 0755) == 0)
            loadertest::writeText(QFile::decodeName(name) + QStringLiteral("/image0000.dcm"), "part");
    };
    plant();

    // Every export here stops at once for want of room, after clearing what was left.
    setDicomFreeSpaceProbe([](const QString&) { return qint64(0); });
    struct ProbeReset
    {
        ~ProbeReset() { setDicomFreeSpaceProbe({}); }
    } reset;

    std::atomic<bool> swapping {true};
    std::atomic<long> swaps {0};
    std::thread swapper([&] {
        while (swapping) {
            if (::rename(name.constData(), held.constData()) != 0) {
                plant();
                continue;
            }
            if (::symlink(victimPath.constData(), name.constData()) == 0)
                ::unlink(name.constData());
            ::rename(held.constData(), name.constData());
            ++swaps;
        }
    });
    auto volume = makeVolume(oblique(), "head");
    for (int round = 0; round < 2000 && (round % 50 != 0 || victim.files() == victim.expected); ++round)
        writeDicomSeries(*volume, target);
    swapping = false;
    swapper.join();
    EXPECT_GT(swaps.load(), 0);
    EXPECT_EQ(
        victim.files().join(QLatin1Char(' ')).toStdString(), victim.expected.join(QLatin1Char(' ')).toStdString());

    // Left alone, the folder is cleared.
    ::unlink(held.constData());
    plant();
    writeDicomSeries(*volume, target);
    EXPECT_FALSE(QFileInfo::exists(QFile::decodeName(name)));
}

// The hidden folder's entries reach the disk before it is renamed into place, and the chosen
// folder's after: "Saving DICOM Done!" is not undone by a power cut.
TEST_F(DicomExport, SeriesAndItsFolderReachTheDiskAroundTheRename)
{
    auto volume = makeVolume(oblique(), "head");
    const QString target = fresh(QStringLiteral("synced"));
    const QStringList trace = tarvex::test::tracedCalls([&] { writeDicomSeries(*volume, target); },
        "openat,fsync,rename,renameat2,close", root + QStringLiteral("/trace.txt"));
    const QString all = trace.join(QLatin1Char('\n'));
    const int moved = tarvex::test::traceLine(trace, QStringLiteral("renameat2("),
        {QStringLiteral("/.head.saving-"), QStringLiteral("\"%1/head\"").arg(target), QStringLiteral(") = 0")});
    ASSERT_GE(moved, 0) << all.toStdString();
    const QString hidden =
        QRegularExpression(QStringLiteral("^renameat2\\(AT_FDCWD, \"([^\"]+)\"")).match(trace[moved]).captured(1);
    EXPECT_TRUE(tarvex::test::folderSyncedIn(trace, 0, moved, hidden)) << all.toStdString();
    EXPECT_TRUE(tarvex::test::folderSyncedIn(trace, moved + 1, trace.size(), target)) << all.toStdString();
    EXPECT_TRUE(QFileInfo(target + QStringLiteral("/head/image0002.dcm")).isFile());
}

TEST_F(DicomExport, NumbersAreWrittenAndReadTheCWayInALocaleWithDecimalComma)
{
    const DirectionMatrix D = oblique();
    auto volume = makeVolume(D, "comma");
    const QString target = fresh(QStringLiteral("comma"));
    std::unique_ptr<VolumeObject> back;
    {
        tarvex::test::GermanNumericLocale german;
        ASSERT_TRUE(german.active()) << german.why();
        ASSERT_TRUE(writeDicomSeries(*volume, target)) << log.dump();
        auto volumes = readDicomSeriesFolder(target + QStringLiteral("/comma"));
        ASSERT_EQ(volumes.size(), 1u);
        back = std::move(volumes[0]);
    }
    const QJsonArray files = loadertest::runPython(kReadSeries, {target + QStringLiteral("/comma")}, true).array();
    ASSERT_EQ(files.size(), NZ);
    const QJsonObject last = files[NZ - 1].toObject();
    EXPECT_EQ(last[QStringLiteral("spacing")].toArray(), (QJsonArray {0.75, 0.5}));
    EXPECT_FALSE(trimmedRaw(last, "ImagePositionPatient").contains(QLatin1Char(',')));
    const QJsonArray p = last[QStringLiteral("position")].toArray();
    EXPECT_NEAR(p[0].toDouble(), kOrigin[0] + D(0, 2) * 4, 1e-3);
    EXPECT_NEAR(p[2].toDouble(), kOrigin[2] + D(2, 2) * 4, 1e-3);
    for (int a = 0; a < 3; ++a) {
        EXPECT_NEAR(back->getSpacing()[a], kSpacing[a], 1e-4);
        EXPECT_NEAR(back->getOrigin()[a], kOrigin[a], 1e-3);
    }
}

TEST_F(DicomExport, TooLittleFreeSpaceWritesNothingAndEnoughWritesTheWholeSeries)
{
    auto volume = makeVolume(oblique(), "head");
    const QString target = fresh(QStringLiteral("room"));
    const qint64 needed = dicomSeriesBytes(*volume);
    // At least every slice's pixels (and the 128-byte preamble of each file).
    ASSERT_GE(needed, qint64(NZ) * (NX * NY * 2 + 128));

    QStringList asked;
    qint64 reported = needed - 1;
    setDicomFreeSpaceProbe([&](const QString& folder) {
        asked << folder;
        return reported;
    });
    struct ProbeReset
    {
        ~ProbeReset() { setDicomFreeSpaceProbe({}); }
    } reset;

    const int n = log.lines().size();
    EXPECT_FALSE(writeDicomSeries(*volume, target));
    const QStringList added = log.lines().mid(n);
    ASSERT_EQ(added.size(), 1) << log.dump();
    EXPECT_TRUE(added[0].startsWith(QStringLiteral("Saving DICOM failed"))) << added[0].toStdString();
    EXPECT_TRUE(added[0].contains(target)) << added[0].toStdString();
    EXPECT_EQ(asked, QStringList {target});
    EXPECT_EQ(filesIn(target), QStringList()) << "nothing, not even a hidden folder, is left";

    reported = needed;
    QString written;
    ASSERT_TRUE(writeDicomSeries(*volume, target, &written)) << log.dump();
    EXPECT_EQ(written, target + QStringLiteral("/head"));
    // Only the series, renamed into place: no working folder beside it.
    EXPECT_EQ(QDir(target).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList {QStringLiteral("head")});
    const QJsonArray files = loadertest::runPython(kReadSeries, {written}, true).array();
    EXPECT_EQ(files.size(), NZ);
}

namespace {

// A volume of `depth` slices of 64 x 64 voxels: 8 KiB of pixels a slice.
std::unique_ptr<VolumeObject> squareVolume(const char* name, int depth)
{
    auto image = VolumeImageType::New();
    image->SetRegions(VolumeImageType::SizeType {{64, 64, itk::SizeValueType(depth)}});
    image->Allocate(true);
    auto v = std::make_unique<VolumeObject>();
    v->setImage(image);
    v->setName(name);
    v->setModality("CT");
    return v;
}

} // namespace

// The free space asked for is what the files take on the disk (their bytes in whole blocks), not
// a fixed margin a file: a series of twenty 8 KiB slices, about 240 KiB on the disk, is written
// where 1 MiB is free.
TEST_F(DicomExport, FreeSpaceAskedForIsWhatTheFilesTakeOnTheDisk)
{
    auto volume = squareVolume("square", 20);
    const QString target = fresh(QStringLiteral("estimate"));
    setDicomFreeSpaceProbe([](const QString&) { return qint64(1) << 20; });
    struct ProbeReset
    {
        ~ProbeReset() { setDicomFreeSpaceProbe({}); }
    } reset;
    QString written;
    ASSERT_TRUE(writeDicomSeries(*volume, target, &written)) << log.dump();
    // What the files take, as the file system counts it.
    qint64 taken = 0;
    int files = 0;
    for (const QString& name : QDir(written).entryList(QDir::Files)) {
        struct stat st;
        ASSERT_EQ(::stat(QFile::encodeName(written + QLatin1Char('/') + name).constData(), &st), 0);
        taken += qint64(st.st_blocks) * 512;
        ++files;
    }
    ASSERT_EQ(files, 20);
    struct statvfs fs;
    ASSERT_EQ(::statvfs(QFile::encodeName(target).constData(), &fs), 0);
    const qint64 needed = dicomSeriesBytes(*volume, qint64(fs.f_frsize));
    EXPECT_GE(needed, taken) << "the estimate covers what the files take";
    EXPECT_LE(needed, taken + taken / 2) << "and asks for little more";
}

// A series that cannot be moved into place (here its name was taken while the programs wrote)
// is not kept anywhere: the name keeps what it held, no hidden folder is left, and the line
// says so.
TEST_F(DicomExport, AFailedMoveKeepsNothingAndSaysSo)
{
    auto volume = makeVolume(oblique(), "head");
    const QString target = fresh(QStringLiteral("taken"));
    // Asked once the hidden folder is there, before the programs start.
    setDicomFreeSpaceProbe([&target](const QString&) {
        QDir(target).mkpath(QStringLiteral("head"));
        loadertest::writeText(target + QStringLiteral("/head/notes.txt"), "made meanwhile");
        return qint64(1) << 40;
    });
    struct ProbeReset
    {
        ~ProbeReset() { setDicomFreeSpaceProbe({}); }
    } reset;
    const int before = log.lines().size();
    EXPECT_FALSE(writeDicomSeries(*volume, target));
    const QStringList added = log.lines().mid(before);
    ASSERT_FALSE(added.isEmpty());
    EXPECT_EQ(added.last(), QStringLiteral("Saving DICOM failed: cannot move the series into %1/head: %2; nothing was "
                                           "kept in %1")
                                .arg(target, fileErrorText(EEXIST)));
    EXPECT_EQ(
        filesIn(target), (QStringList {target + QStringLiteral("/head"), target + QStringLiteral("/head/notes.txt")}));
    QFile notes(target + QStringLiteral("/head/notes.txt"));
    ASSERT_TRUE(notes.open(QIODevice::ReadOnly));
    EXPECT_EQ(notes.readAll(), QByteArray("made meanwhile"));
}

// A write that fails for another reason than room is said as what it was, even where the disk
// has no room for another slice by then: here the first file's name is taken by a folder (made
// while the program waits on its slow disk), on a disk with 4 KiB left.
TEST_F(DicomExport, AFailureOtherThanRoomIsSaidAsTheSystemSaysIt)
{
    auto volume = squareVolume("named", 2);
    const QString disk = fresh(QStringLiteral("small-disk"));
    const tarvex::test::SmallDisk smallDisk(disk, "size=64k");
    ASSERT_TRUE(smallDisk.mounted()) << smallDisk.error();
    loadertest::writeText(disk + QStringLiteral("/filler"), std::string(60 * 1024, 'f'));
    setDicomFreeSpaceProbe([](const QString&) { return qint64(1) << 40; });
    struct ProbeReset
    {
        ~ProbeReset() { setDicomFreeSpaceProbe({}); }
    } reset;
    ASSERT_TRUE(qputenv("TARVEX_READER_TEST_SLOW_DISK_MS", "1500"));
    struct EnvironmentReset
    {
        ~EnvironmentReset() { qunsetenv("TARVEX_READER_TEST_SLOW_DISK_MS"); }
    } environmentReset;

    std::atomic<bool> writing {true}, planted {false};
    std::thread planter([&] {
        while (writing && !planted) {
            for (const QString& hidden : QDir(disk).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot)) {
                // The workstation makes the file empty before the program starts: it is swapped
                // for a folder once it is there.
                const QString first = disk + QLatin1Char('/') + hidden + QStringLiteral("/image0000.dcm");
                if (hidden.startsWith(QStringLiteral(".named.saving-")) && QFileInfo(first).isFile() &&
                    QFile::remove(first) && QDir().mkdir(first))
                    planted = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const int before = log.lines().size();
    const bool ok = writeDicomSeries(*volume, disk);
    writing = false;
    planter.join();
    ASSERT_TRUE(planted.load());
    EXPECT_FALSE(ok);
    const QStringList added = log.lines().mid(before);
    ASSERT_EQ(added.size(), 1) << log.dump();
    EXPECT_FALSE(added[0].contains(QStringLiteral("the disk is full"))) << added[0].toStdString();
    EXPECT_TRUE(added[0].contains(fileErrorText(EISDIR))) << added[0].toStdString();
    EXPECT_FALSE(added[0].contains(QStringLiteral(".saving-"))) << added[0].toStdString();
    EXPECT_FALSE(QFileInfo::exists(disk + QStringLiteral("/named")));
}

// Names written by pydicom in the character set their series declares are read as the text
// they spell, and an export of such a volume is read back by pydicom with that text and
// "-to-dcm". A name whose bytes its set does not define shows marks; a plain ASCII one is
// written without declaring a set, as always.
TEST_F(DicomExport, NamesReadInTheirCharacterSetAndWrittenBackAsTheyRead)
{
    struct Case
    {
        const char* folder;
        QJsonArray layout;
        std::vector<std::string> shown; // each volume's name, without the blank that pads it
        const char* exportedSet;        // Specific Character Set of the export, or null for none
    };
    const QString splitUid = QStringLiteral("split");
    const QJsonArray pn2022 {"", "ISO 2022 IR 87"};
    QJsonArray badUtf8; // one element: a brace list of one array would copy it instead
    badUtf8.append(QJsonArray {-1, "PatientName", QStringLiteral("Bad\u00ff\u00feName")});
    const Case cases[] = {
        {"latin1", {dicomtest::series("a", 0, QJsonObject {{"charset", "ISO_IR 100"}, {"name", u8"Buc^Jérôme"}})},
            {u8"Buc^Jérôme"}, "ISO_IR 192"},
        {"greek", {dicomtest::series("a", 0, QJsonObject {{"charset", "ISO_IR 126"}, {"name", u8"Διονυσιος"}})},
            {u8"Διονυσιος"}, "ISO_IR 192"},
        {"cyrillic", {dicomtest::series("a", 0, QJsonObject {{"charset", "ISO_IR 144"}, {"name", u8"Люкceмбypг"}})},
            {u8"Люкceмбypг"}, "ISO_IR 192"},
        {"japanese",
            {dicomtest::series("a", 0,
                QJsonObject {{"charset", QJsonArray {"ISO 2022 IR 13", "ISO 2022 IR 87"}},
                    {"name", u8"ﾔﾏﾀﾞ^ﾀﾛｳ=山田^太郎=やまだ^たろう"}})},
            {u8"ﾔﾏﾀﾞ^ﾀﾛｳ=山田^太郎=やまだ^たろう"}, "ISO_IR 192"},
        {"japanese_ascii_first",
            {dicomtest::series(
                "a", 0, QJsonObject {{"charset", pn2022}, {"name", u8"Yamada^Tarou=山田^太郎=やまだ^たろう"}})},
            {u8"Yamada^Tarou=山田^太郎=やまだ^たろう"}, "ISO_IR 192"},
        {"korean",
            {dicomtest::series("a", 0,
                QJsonObject {
                    {"charset", QJsonArray {"", "ISO 2022 IR 149"}}, {"name", u8"Hong^Gildong=洪^吉洞=홍^길동"}})},
            {u8"Hong^Gildong=洪^吉洞=홍^길동"}, "ISO_IR 192"},
        {"gb18030",
            {dicomtest::series("a", 0, QJsonObject {{"charset", "GB18030"}, {"name", u8"Wang^XiaoDong=王^小东"}})},
            {u8"Wang^XiaoDong=王^小东"}, "ISO_IR 192"},
        // A series of slices in two orientations is read as two volumes, numbered behind the name.
        {"split",
            {dicomtest::series("a", 0,
                 QJsonObject {{"charset", "ISO_IR 100"}, {"name", u8"Äneas^Rüdiger"}, {"series_uid", splitUid}}),
                dicomtest::series("b", 0,
                    QJsonObject {{"charset", "ISO_IR 100"}, {"name", u8"Äneas^Rüdiger"}, {"series_uid", splitUid},
                        {"row", QJsonArray {0, 1, 0}}, {"col", QJsonArray {0, 0, -1}}})},
            {u8"Äneas^Rüdiger_1", u8"Äneas^Rüdiger_2"}, "ISO_IR 192"},
        // 0xFF and 0xFE are no UTF-8.
        {"undecodable", {dicomtest::series("a", 0, QJsonObject {{"charset", "ISO_IR 192"}, {"raw_tags", badUtf8}})},
            {u8"Bad\uFFFD\uFFFDName"}, "ISO_IR 192"},
        {"ascii", {dicomtest::series("a", 0, QJsonObject {{"charset", "ISO_IR 100"}, {"name", "Doe^Jane"}})},
            {"Doe^Jane"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        const QString source = fresh(QStringLiteral("in/") + QString::fromLatin1(c.folder));
        dicomtest::makeSeries(source, c.layout);
        auto volumes = readDicomSeriesFolder(source);
        ASSERT_EQ(volumes.size(), c.shown.size()) << log.dump();
        // Exactly: the blank that pads an odd-length name is no part of it.
        std::multiset<std::string> shown;
        for (const auto& volume : volumes)
            shown.insert(volume->getName());
        EXPECT_EQ(shown, std::multiset<std::string>(c.shown.begin(), c.shown.end()));

        const QString target = fresh(QStringLiteral("out/") + QString::fromLatin1(c.folder));
        QString written;
        ASSERT_TRUE(writeDicomSeries(*volumes[0], target, &written)) << log.dump();
        const QJsonArray files = loadertest::runPython(kReadSeries, {written}, true).array();
        ASSERT_EQ(files.size(), 4);
        // The mark behind the first group of the name.
        const QString name = QString::fromUtf8(volumes[0]->getName());
        const int firstGroupEnd = name.indexOf(QLatin1Char('='));
        const QString exported = firstGroupEnd < 0
                                     ? name + QStringLiteral("-to-dcm")
                                     : name.left(firstGroupEnd) + QStringLiteral("-to-dcm") + name.mid(firstGroupEnd);
        for (const QJsonValue& file : files) {
            const QJsonObject f = file.toObject();
            EXPECT_EQ(f[QStringLiteral("name")].toString().trimmed().toStdString(), exported.toStdString());
            if (c.exportedSet)
                EXPECT_EQ(f[QStringLiteral("charset")].toString().toStdString(), std::string(c.exportedSet));
            else
                EXPECT_TRUE(f[QStringLiteral("charset")].isNull())
                    << f[QStringLiteral("charset")].toString().toStdString();
        }
    }
}

// The exported values mean what the source's meant, read back by pydicom as a planning system
// would: an RT Dose's stored values times its Dose Grid Scaling, any other image's times its
// Rescale Slope plus its Intercept. Every modality carries the volume's step between slices
// (the image library writes 1 mm for an MR of its own).
const char* kRealValues = R"PY(
import sys, os, json, pydicom
folder = sys.argv[1]
out = []
for name in sorted(os.listdir(folder)):
    ds = pydicom.dcmread(os.path.join(folder, name))
    stored = ds.pixel_array.astype(float).flatten()
    def opt(key):
        return str(ds.get(key)) if key in ds else None
    if ds.Modality == 'RTDOSE':
        real = stored * float(ds.DoseGridScaling)
    else:
        real = stored * float(ds.get('RescaleSlope', 1)) + float(ds.get('RescaleIntercept', 0))
    out.append({'real': real.tolist(), 'sop_class': str(ds.SOPClassUID),
                'between': float(ds.SpacingBetweenSlices),
                'slope': opt('RescaleSlope'), 'grid': opt('DoseGridScaling'), 'units': opt('DoseUnits'),
                'type': opt('DoseType'), 'summation': opt('DoseSummationType')})
print(json.dumps(out))
)PY";

TEST_F(DicomExport, ValuesMeanWhatTheSourcesMeantAndEveryModalityKeepsItsStep)
{
    struct Case
    {
        const char* name;
        const char* modality;
        VoxelValueScale scale;
        bool slope; // a Rescale Slope must be written
    };
    VoxelValueScale dose;
    // A 32-bit dose of Dose Grid Scaling 1e-6 brought into 16 bits by a factor of 0.02613.
    dose.perVoxel = 1e-6 / 0.02613;
    dose.dose = true;
    dose.doseUnits = "GY";
    dose.doseType = "PHYSICAL";
    dose.doseSummationType = "PLAN";
    VoxelValueScale narrowed;
    narrowed.perVoxel = 1.0 / 38.27;
    VoxelValueScale widened;
    widened.perVoxel = 1000;
    const Case cases[] = {
        {"ct", "CT", VoxelValueScale(), false},
        {"mr", "MR", VoxelValueScale(), false},
        {"nm", "NM", VoxelValueScale(), false},
        {"dose", "RTDOSE", dose, false},
        {"narrowed-ct", "CT", narrowed, true},
        {"widened-mr", "MR", widened, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto volume = makeVolume(oblique(), c.name);
        volume->setModality(c.modality);
        volume->setValueScale(c.scale);
        QString written;
        ASSERT_TRUE(writeDicomSeries(*volume, fresh(QString::fromLatin1(c.name)), &written)) << log.dump();
        const QJsonArray files = loadertest::runPython(kRealValues, {written}, true).array();
        ASSERT_EQ(files.size(), NZ);
        for (int k = 0; k < NZ; ++k) {
            const QJsonObject f = files[k].toObject();
            EXPECT_DOUBLE_EQ(f[QStringLiteral("between")].toDouble(), kSpacing[2]);
            const QJsonArray real = f[QStringLiteral("real")].toArray();
            ASSERT_EQ(real.size(), NX * NY);
            for (int j = 0; j < NY; ++j)
                for (int i = 0; i < NX; ++i) {
                    const double source = value(i, j, k) * c.scale.perVoxel;
                    ASSERT_NEAR(real[j * NX + i].toDouble(), source, 1e-9 * std::abs(source)) << i << "," << j;
                }
            const auto text = [&f](const char* key) { return f[QString::fromLatin1(key)].toString().toStdString(); };
            if (c.scale.dose) {
                EXPECT_EQ(text("sop_class"), "1.2.840.10008.5.1.4.1.1.481.2");
                EXPECT_EQ(text("units"), "GY");
                EXPECT_EQ(text("type"), "PHYSICAL");
                EXPECT_EQ(text("summation"), "PLAN");
                EXPECT_TRUE(f[QStringLiteral("slope")].isNull());
            } else {
                EXPECT_TRUE(f[QStringLiteral("grid")].isNull());
                if (c.slope)
                    EXPECT_FALSE(f[QStringLiteral("slope")].isNull());
            }
        }
    }
}

// The mark of an export goes behind the first (alphabetic) group of the name, so that a
// reader showing that group shows it; the other groups stay the source's. The blank that pads
// a name is no part of it.
TEST_F(DicomExport, TheExportMarkStandsInTheAlphabeticGroup)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> groups; // as pydicom reads them
    };
    const Case cases[] = {
        {u8"Wang^XiaoDong=王^小東=", {"Wang^XiaoDong-to-dcm", u8"王^小東"}},
        {u8"Yamada^Tarou=山田^太郎=やまだ^たろう", {"Yamada^Tarou-to-dcm", u8"山田^太郎", u8"やまだ^たろう"}},
        {"FULL^TEST ", {"FULL^TEST-to-dcm"}},
        {u8"=山田^太郎", {"-to-dcm", u8"山田^太郎"}},
        {"Doe^Jane", {"Doe^Jane-to-dcm"}},
    };
    const char* groupsOf = R"PY(
import sys, json, pydicom
ds = pydicom.dcmread(sys.argv[1])
print(json.dumps({'groups': [str(g) for g in ds.PatientName.components], 'raw': str(ds.PatientName)}))
)PY";
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto volume = makeVolume(oblique(), c.name);
        QString written;
        ASSERT_TRUE(writeDicomSeries(*volume, fresh(QStringLiteral("n%1").arg(n++)), &written)) << log.dump();
        const QJsonObject read =
            loadertest::runPython(groupsOf, {written + QStringLiteral("/image0000.dcm")}, true).object();
        std::vector<std::string> groups;
        for (const QJsonValue& g : read[QStringLiteral("groups")].toArray())
            groups.push_back(g.toString().toStdString());
        while (!groups.empty() && groups.back().empty())
            groups.pop_back();
        EXPECT_EQ(groups, c.groups) << read[QStringLiteral("raw")].toString().toStdString();
    }
}

// The workstation compares what it finds in each file with what it sent before it moves the
// series into place: a slice rewritten after it was written, with the same size, is refused
// and nothing is kept. Each rewrite by pydicom, of the second slice, keeps the file's size.
TEST_F(DicomExport, ASliceRewrittenAfterWritingIsRefusedAndNothingKept)
{
    struct Case
    {
        const char* rewrite; // what the script below does
        const char* said;    // in the line
    };
    const Case cases[] = {
        {"name", "(0010,0010)"},
        {"representation", "Pixel Representation is 0"},
        {"position", "(0020,0032)"},
        {"orientation", "(0020,0037)"},
        {"spacing", "(0028,0030)"},
        {"sop", "(0008,0018)"},
        {"series", "(0020,000E)"},
        {"slope", "(0028,1053)"},
        {"pixels", "10 of its 20 pixels differ from the volume's"},
    };
    // Each value is rewritten in place, byte for byte: the file keeps its size.
    const char* rewrite = R"PY(
import sys, pydicom
path, what = sys.argv[1], sys.argv[2]
ds = pydicom.dcmread(path)
def in_place(tag, change):
    el = ds.get_item(tag)
    new = change(bytes(el.value))
    assert len(new) == len(el.value) and new != el.value, (el.value, new)
    with open(path, 'r+b') as f:
        f.seek(el.value_tell)
        f.write(new)
def digit_up(raw, first):
    text = raw.decode('latin-1')
    for i in (range(len(text)) if first else range(len(text) - 1, -1, -1)):
        if text[i].isdigit():
            return (text[:i] + str((int(text[i]) + 3) % 10) + text[i + 1:]).encode('latin-1')
# A number's first digit: a move past rounding, however many digits the library writes.
first_digit_up = lambda raw: digit_up(raw, True)
last_digit_up = lambda raw: digit_up(raw, False)
def every_other_pixel_up(raw):
    a = bytearray(raw)
    for i in range(0, len(a), 4):
        a[i] = (a[i] + 1) % 256
    return bytes(a)
changes = {
    'name': (0x00100010, lambda r: r.replace(b'head', b'hand')),
    'representation': (0x00280103, lambda r: b'\x00\x00'),
    'position': (0x00200032, first_digit_up),
    'orientation': (0x00200037, first_digit_up),
    'spacing': (0x00280030, lambda r: r.replace(b'.75', b'.25')),
    'sop': (0x00080018, last_digit_up),
    'series': (0x0020000E, last_digit_up),
    'slope': (0x00281053, lambda r: r.replace(b'1', b'2')),
    'pixels': (0x7FE00010, every_other_pixel_up),
}
in_place(*changes[what])
)PY";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rewrite);
        auto volume = makeVolume(oblique(), "head");
        const QString target = fresh(QString::fromLatin1(c.rewrite));
        setDicomExportBeforeCheck([&](const QString& hidden) {
            loadertest::runPython(rewrite, {hidden + QStringLiteral("/image0001.dcm"), QLatin1String(c.rewrite)});
        });
        struct HookReset
        {
            ~HookReset() { setDicomExportBeforeCheck({}); }
        } reset;
        const int before = log.lines().size();
        EXPECT_FALSE(writeDicomSeries(*volume, target));
        const QStringList added = log.lines().mid(before);
        ASSERT_EQ(added.size(), 1) << log.dump();
        EXPECT_TRUE(added[0].startsWith(QStringLiteral("Saving DICOM failed: the file image0001.dcm of the series is "
                                                       "not a whole DICOM slice: ")))
            << added[0].toStdString();
        EXPECT_TRUE(added[0].contains(QLatin1String(c.said))) << added[0].toStdString();
        EXPECT_TRUE(added[0].endsWith(QStringLiteral("; nothing was kept in %1").arg(target)))
            << added[0].toStdString();
        EXPECT_EQ(filesIn(target), QStringList());
    }
}

// The slices of a long series are checked side by side: whichever is looked at first, the line
// names the lowest slice that differs, and a single byte changed anywhere in a slice's pixels
// (its first or its last) is found and counted. pydicom rewrites the pixels in place.
TEST_F(DicomExport, AmongManySlicesTheFirstThatDiffersIsNamedAndOneByteIsFound)
{
    constexpr int kDepth = 120;
    struct Case
    {
        const char* what;
        const char* rewrites; // slice:change,... for the script below
        const char* file;     // named in the line
        const char* said;
    };
    const Case cases[] = {
        {"last byte of a middle slice", "17:last", "image0017.dcm", "1 of its 20 pixels differ from the volume's"},
        {"first byte of the first slice", "0:first", "image0000.dcm", "1 of its 20 pixels differ from the volume's"},
        {"three slices, the lowest changed least", "118:all,63:all,17:last", "image0017.dcm",
            "1 of its 20 pixels differ from the volume's"},
        {"the last slice", "119:all", "image0119.dcm", "20 of its 20 pixels differ from the volume's"},
    };
    const char* rewrite = R"PY(
import sys, os, pydicom
folder = sys.argv[1]
for item in sys.argv[2].split(','):
    slice, change = item.split(':')
    path = os.path.join(folder, 'image%04d.dcm' % int(slice))
    el = pydicom.dcmread(path).get_item(0x7FE00010)
    raw = bytearray(el.value)
    if change == 'first':
        raw[0] ^= 0x01
    elif change == 'last':
        raw[-1] ^= 0x40
    else:
        raw[0::2] = bytes((b + 1) % 256 for b in raw[0::2])
    with open(path, 'r+b') as f:
        f.seek(el.value_tell)
        f.write(bytes(raw))
)PY";
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto volume = makeVolume(oblique(), "long", kDepth);
        const QString target = fresh(QStringLiteral("many%1").arg(n++));
        setDicomExportBeforeCheck([&](const QString& hidden) {
            loadertest::runPython(rewrite, {hidden, QLatin1String(c.rewrites)});
        });
        struct HookReset
        {
            ~HookReset() { setDicomExportBeforeCheck({}); }
        } reset;
        const int before = log.lines().size();
        EXPECT_FALSE(writeDicomSeries(*volume, target));
        const QStringList added = log.lines().mid(before);
        ASSERT_EQ(added.size(), 1) << log.dump();
        EXPECT_EQ(added[0], QStringLiteral("Saving DICOM failed: the file %1 of the series is not a whole DICOM "
                                           "slice: %2; nothing was kept in %3")
                                .arg(QLatin1String(c.file), QLatin1String(c.said), target));
        EXPECT_EQ(filesIn(target), QStringList());
    }
}

// Every way an export is refused before anything is written ends its one line saying that
// nothing was kept, and a folder with too little room is told in figures that show why: sizes
// in the unit that suits them, and in bytes where rounded ones would look alike.
TEST_F(DicomExport, RefusalsSayNothingWasKeptWithFiguresThatExplain)
{
    // 20 slices of 64 x 64 voxels: each file its 8 KiB of pixels and a header, in whole blocks.
    auto volume = squareVolume("square", 20);
    auto empty = std::make_unique<VolumeObject>();
    empty->setName("nothing");
    const QString target = fresh(QStringLiteral("refusals"));
    struct statvfs fs;
    ASSERT_EQ(::statvfs(QFile::encodeName(target).constData(), &fs), 0);
    const qint64 block = qint64(fs.f_frsize);
    const qint64 needed = dicomSeriesBytes(*volume, block);
    // At least the pixels and a preamble a slice, in whole blocks; at most a block more a slice.
    const qint64 leastSlice = (64 * 64 * 2 + 132 + block - 1) / block * block;
    ASSERT_GE(needed, 20 * leastSlice);
    ASSERT_LE(needed, 20 * (leastSlice + block));
    const QString neededKb = QString::number(double(needed) / 1024.0, 'f', 1) + QStringLiteral(" kB");

    qint64 reported = -1;
    setDicomFreeSpaceProbe([&](const QString&) { return reported; });
    struct ProbeReset
    {
        ~ProbeReset() { setDicomFreeSpaceProbe({}); }
    } reset;

    const QString missing = target + QStringLiteral("/nowhere");
    struct Case
    {
        const char* what;
        VolumeObject* volume;
        QString folder;
        qint64 free; // what the probe says, -1 for unknown
        QString line;
    };
    const Case cases[] = {
        {"missing folder", volume.get(), missing, -1,
            QStringLiteral("Saving DICOM failed: the folder %1 does not exist; nothing was kept in %1").arg(missing)},
        {"volume without image", empty.get(), target, -1,
            QStringLiteral("Saving DICOM failed: the volume nothing holds no image; nothing was kept in %1")
                .arg(target)},
        {"disk with a few kilobytes", volume.get(), target, 10 * 1024,
            QStringLiteral("Saving DICOM failed: the series needs %1, the folder %2 has 10.0 kB free; nothing was kept "
                           "in %2")
                .arg(neededKb, target)},
        {"disk with nothing free", volume.get(), target, 0,
            QStringLiteral("Saving DICOM failed: the series needs %1, the folder %2 has 0 bytes free; nothing was kept "
                           "in %2")
                .arg(neededKb, target)},
        {"disk one byte short", volume.get(), target, needed - 1,
            QStringLiteral("Saving DICOM failed: the series needs %1 bytes, the folder %2 has %3 bytes free; nothing "
                           "was kept in %2")
                .arg(needed)
                .arg(target)
                .arg(needed - 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reported = c.free;
        const int n = log.lines().size();
        EXPECT_FALSE(writeDicomSeries(*c.volume, c.folder));
        const QStringList added = log.lines().mid(n);
        ASSERT_EQ(added.size(), 1) << log.dump();
        EXPECT_EQ(added[0], c.line);
        EXPECT_EQ(filesIn(target), QStringList()) << "nothing, not even a hidden folder, is left";
    }
}

// ---- the workstation's own check of a slice file ----

namespace {

// A slice of 4 rows and 5 columns of 16-bit pixels, written by pydicom in the transfer syntax
// named by the second argument ("explicit" or "implicit" little endian).
const char* kSliceByPydicom = R"PY(
import sys, numpy as np
from pydicom.dataset import FileDataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, ImplicitVRLittleEndian
syntax = ImplicitVRLittleEndian if sys.argv[2] == 'implicit' else ExplicitVRLittleEndian
meta = FileMetaDataset()
meta.MediaStorageSOPClassUID = '1.2.840.10008.5.1.4.1.1.7'
meta.MediaStorageSOPInstanceUID = '1.2.3.4.5'
meta.TransferSyntaxUID = syntax
ds = FileDataset(None, {}, file_meta=meta, preamble=b'\0' * 128)
ds.is_little_endian = True
ds.is_implicit_VR = syntax == ImplicitVRLittleEndian
ds.SOPClassUID = meta.MediaStorageSOPClassUID
ds.SOPInstanceUID = '1.2.3.4.5'
ds.Modality = 'CT'
ds.PatientName = 'head-to-dcm'
ds.Rows, ds.Columns = 4, 5
ds.SamplesPerPixel = 1
ds.PhotometricInterpretation = 'MONOCHROME2'
ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 16, 15, 1
ds.PixelData = np.arange(20, dtype=np.int16).tobytes()
ds.save_as(sys.argv[1], write_like_original=False)
)PY";

QByteArray bytesOfFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

std::string sliceProblem(const QByteArray& file, const exportedslice::Expected& expected)
{
    const size_t head = size_t(exportedslice::headBytes(expected, uint64_t(file.size())));
    return exportedslice::problem(
        reinterpret_cast<const unsigned char*>(file.constData()), head, uint64_t(file.size()), expected);
}

// `file` with the 32-bit length of the long-form element whose first 8 bytes are `element`
// set to `length`.
QByteArray withLongLength(QByteArray file, const QByteArray& element, uint32_t length)
{
    const int at = file.indexOf(element);
    if (at < 0)
        return {};
    for (int b = 0; b < 4; ++b)
        file[at + 8 + b] = char((length >> (8 * b)) & 0xff);
    return file;
}

} // namespace

// A slice as another writer lays it out is taken; each way a file falls short of a whole slice
// of the expected size, or carries more than one, is refused with what is wrong.
TEST(ExportedSliceCheck, TakesAWholeSliceOnlyAndSaysWhatIsWrong)
{
    const QString dir = loadertest::freshFolder(QStringLiteral("slices"));
    loadertest::runPython(kSliceByPydicom, {dir + QStringLiteral("/explicit.dcm"), QStringLiteral("explicit")});
    loadertest::runPython(kSliceByPydicom, {dir + QStringLiteral("/implicit.dcm"), QStringLiteral("implicit")});
    const QByteArray good = bytesOfFile(dir + QStringLiteral("/explicit.dcm"));
    const QByteArray implicitSyntax = bytesOfFile(dir + QStringLiteral("/implicit.dcm"));
    ASSERT_GT(good.size(), 132 + 40);
    ASSERT_GT(implicitSyntax.size(), 132 + 40);
    const uint64_t header = uint64_t(good.size()) - 40; // where the pixels start
    const exportedslice::Expected expected {4, 5, 2048};
    EXPECT_EQ(sliceProblem(good, expected), "");
    // The export's data set is in implicit VR, as the image library writes it.
    EXPECT_EQ(sliceProblem(implicitSyntax, expected), "");
    // The bound is the most bytes before the pixels: a header of exactly that is taken.
    EXPECT_EQ(sliceProblem(good, exportedslice::Expected {4, 5, header}), "");

    QByteArray bigEndian = good;
    bigEndian.replace(QByteArray("1.2.840.10008.1.2.1\0", 20), QByteArray("1.2.840.10008.1.2.2\0", 20));
    QByteArray noMark = good;
    noMark.replace(128, 4, "DICN");
    const QByteArray patientName("\x10\x00\x10\x00PN", 6);
    QByteArray oddName = good;
    oddName[oddName.indexOf(patientName) + 6] = char(oddName[oddName.indexOf(patientName) + 6] - 1);
    const QByteArray pixelData("\xe0\x7f\x10\x00OW\x00\x00", 8);
    struct Case
    {
        const char* what;
        QByteArray file;
        exportedslice::Expected expected;
        const char* said;
    };
    const Case cases[] = {
        {"empty", QByteArray(), expected, "it is empty"},
        {"only a preamble", good.left(100), expected, "it holds 100 bytes, too few for a DICOM file"},
        {"no DICM", noMark, expected, "it does not start as a DICOM file (no \"DICM\" after the preamble)"},
        {"cut inside its file meta group", good.left(200), expected,
            "its file meta group runs past the end of the file"},
        {"cut inside its data set", good.left(int(header) - 20), expected, "its header ends inside"},
        {"cut inside its pixels", good.chopped(2), expected, "it ends 2 bytes short of its pixels"},
        {"two bytes after its pixels", good + "xx", expected, "it holds 2 bytes after its pixels"},
        {"a mebibyte after its pixels", good + QByteArray(1 << 20, 'x'), expected,
            "it holds 1048576 bytes after its pixels"},
        {"other rows", good, exportedslice::Expected {5, 5, 2048},
            "it holds 4 rows and 5 columns, not the slice's 5 and 5"},
        {"a header past the bound", good, exportedslice::Expected {4, 5, header - 1}, "its header is larger than the"},
        {"big endian", bigEndian, expected, "it is not written in little endian without compression"},
        {"implicit VR cut inside its pixels", implicitSyntax.chopped(4), expected,
            "it ends 4 bytes short of its pixels"},
        {"an odd length", oddName, expected, "the element (0010,0010) has an odd length"},
        {"pixel data of undefined length", withLongLength(good, pixelData, 0xffffffffu), expected,
            "the element (7FE0,0010) has an undefined length"},
        {"pixel data of fewer bytes", withLongLength(good, pixelData, 38), expected,
            "its pixel data holds 38 bytes, not the slice's 40"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string said = sliceProblem(c.file, c.expected);
        EXPECT_EQ(said.rfind(c.said, 0), 0u) << said;
    }
}
