// The reader program: DICOM folders, meshes and DICOM exports go through a process of their
// own. A file that takes a library down ends that process, never this one: the file is left
// out with a line naming it and the rest of the folder still loads; a program that is killed,
// hangs (talking or not) or is cancelled leaves no process behind, and one on a slow disk is
// waited for; an export whose program dies or whose disk fills leaves the target untouched and
// no temporary folder, and says so in plain words. And the workstation takes nothing from the
// program's answers that fails its checks.
#include "ReaderProgramTestSupport.h"
#include "support/Sanitizers.h"
#include "support/SmallDisk.h"

#include "scene/images/VolumeObject.h"
#include "scene/io/dicom/DicomSeriesReader.h"
#include "scene/io/dicom/DicomSeriesWriter.h"
#include "scene/io/mesh/MeshFileIO.h"
#include "scene/io/volume/VolumeIO.h"
#include "scene/io/reader/DicomFileGives.h"
#include "scene/io/reader/ReaderChannel.h"
#include "scene/io/reader/ReaderMessages.h"
#include "scene/io/reader/ReaderProcess.h"
#include "scene/pointsets/MeshObject.h"

#include <QDir>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QRegularExpression>
#include <QFile>

#include "itkImage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <new>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace readertest;

namespace {

// The parts of a fuzz input in the harness's format (files joined by its separator line).
QList<QByteArray> harnessParts(const QString& path)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    const QByteArray bytes = f.readAll();
    const QByteArray separator("\n--tarvex-next-file--\n");
    QList<QByteArray> parts;
    int at = 0;
    for (int next; (next = bytes.indexOf(separator, at)) >= 0; at = next + separator.size())
        parts << bytes.mid(at, next - at);
    parts << bytes.mid(at);
    return parts;
}

} // namespace

// A slice on which the image library aborts or reads past its buffer, beside a good series: the
// program dies on it, the slice is named, and the good series loads. A part of an input that
// is a sound series of its own (another Series Instance UID than the slice the program dies on)
// is read.
TEST_F(ReaderProgram, SliceThatTakesTheLibraryDownCostsItsSeriesOnly)
{
    const std::set<QString> withASoundSeries {QStringLiteral("partial-range-colour-model-on-uncompressed-pixels"),
        QStringLiteral("single-bit-pixels-marked-signed-beside-a-garbled-series-uid")};
    // A read a few bytes past a buffer ends the program only where AddressSanitizer watches;
    // elsewhere the library goes on and makes a volume of what it read.
    const std::set<QString> readPastUnnoticed {
        QStringLiteral("raw-pixels-read-past-their-buffer"), QStringLiteral("short-pixel-data-before-rows")};
    // Inputs the structure walk refuses before the library sees them, with its words: a data set
    // that holds one element twice is malformed, and a file without the marker whose data set
    // does not start where every image's does is no DICOM file.
    const std::map<QString, QString> refusedByTheWalk {{QStringLiteral("four-bits-stored-rescaled-to-a-narrower-type"),
                                                           QStringLiteral("occurs twice in its data set")},
        {QStringLiteral("image-dimensions-as-text-without-marker"), QStringLiteral("it is not a DICOM file")},
        {QStringLiteral("photometric-interpretation-the-library-does-not-know"),
            QStringLiteral("occurs twice in its data set")},
        {QStringLiteral("rescaled-pixel-format-the-library-cannot-name"),
            QStringLiteral("occurs twice in its data set")},
        {QStringLiteral("rows-with-another-value-representation"), QStringLiteral("occurs twice in its data set")}};
    const QDir contained(QStringLiteral(TARVEX_FUZZ_CONTAINED "/dicom"));
    const QStringList inputs = contained.entryList(QDir::Files, QDir::Name);
    ASSERT_FALSE(inputs.isEmpty());
    for (const QString& input : inputs) {
        SCOPED_TRACE(input.toStdString());
        const QString dir = folder(input);
        makeSeries(dir, QJsonArray {series("good", 0)});
        const QList<QByteArray> parts = harnessParts(contained.filePath(input));
        for (int i = 0; i < parts.size(); ++i)
            loadertest::writeText(QStringLiteral("%1/bad%2.dcm").arg(dir).arg(i), parts[i].toStdString());
        const int before = log.lines().size();
        const auto volumes = readDicomSeriesFolder(dir);
        const QStringList added = log.lines().mid(before);
        EXPECT_EQ(namesOf(volumes).count("good"), 1u) << log.dump();
        std::multiset<std::string> others = namesOf(volumes);
        others.erase("good");
        if (!TARVEX_TEST_ASAN && readPastUnnoticed.count(input) > 0) {
            EXPECT_TRUE(linesWith(added, QStringLiteral("the reader program")).isEmpty()) << log.dump();
            EXPECT_EQ(others.size(), 1u) << log.dump();
            continue;
        }
        EXPECT_EQ(others.size(), withASoundSeries.count(input)) << log.dump();
        for (const std::string& name : others)
            EXPECT_EQ(name.rfind("Fuzz^Seed", 0), 0u) << log.dump();
        if (const auto walk = refusedByTheWalk.find(input); walk != refusedByTheWalk.end()) {
            EXPECT_TRUE(linesWith(added, QStringLiteral("the reader program")).isEmpty()) << log.dump();
            const QStringList refused = programLines(added, walk->second);
            ASSERT_GE(refused.size(), 1) << log.dump();
            for (const QString& line : refused)
                EXPECT_TRUE(line.startsWith(QStringLiteral("The file bad"))) << line.toStdString();
            continue;
        }
        const QStringList named = linesWith(added, QStringLiteral("is left out: the reader program"));
        ASSERT_EQ(named.size(), 1) << log.dump();
        EXPECT_TRUE(named[0].contains(QStringLiteral("The file bad"))) << named[0].toStdString();
    }
}

// Mesh files that took our own check or the mesh library down: refused with one line naming the
// file, nothing built.
TEST_F(ReaderProgram, DamagedMeshFilesAreRefusedWithOneLine)
{
    for (const char* input : {"point-count-overflow", "point-number-past-int"}) {
        SCOPED_TRACE(input);
        const QString path = root + QStringLiteral("/%1.vtk").arg(QLatin1String(input));
        const QList<QByteArray> parts = harnessParts(QStringLiteral(TARVEX_FUZZ_CASES "/vtk/") + QLatin1String(input));
        loadertest::writeText(path, parts.front().toStdString());
        const int before = log.lines().size();
        EXPECT_EQ(readMeshFile(path), nullptr);
        const QStringList added = log.lines().mid(before);
        ASSERT_EQ(added.size(), 1) << log.dump();
        EXPECT_TRUE(added[0].contains(QStringLiteral("Cannot read mesh \"%1\"").arg(path))) << added[0].toStdString();
    }
}

// Killed part-way through a series (after its second slice) and hanging on a file: that series
// is refused, the other loads, and no program is left behind.
TEST_F(ReaderProgram, KilledOrHangingProgramCostsOneSeries)
{
    struct Case
    {
        const char* name;
        const char* hook;
        const char* value; // "%1": a marker file, so that only the first run is killed
        const char* needle;
        const char* namedFile; // the file the line names, or null for any file of the series
    };
    const Case cases[] = {
        {"killed", "TARVEX_READER_TEST_KILL_AFTER_PROGRESS", "2:%1", "the reader program was ended by signal 9",
            nullptr},
        {"hanging", "TARVEX_READER_TEST_HANG_AT", "b001.dcm", "the reader program made no progress for 2 s",
            "b001.dcm"},
        // Log lines are no progress.
        {"hanging and talking", "TARVEX_READER_TEST_TALK_AT", "b001.dcm", "the reader program made no progress for 2 s",
            "b001.dcm"},
    };
    readerio::setNoProgressSecondsOverride(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString dir = folder(QString::fromLatin1(c.name));
        makeSeries(dir, QJsonArray {series("a", 0), series("b", 100)});
        const QString marker = root + QStringLiteral("/%1.marker").arg(QLatin1String(c.name));
        QString value = QString::fromLatin1(c.value);
        if (value.contains(QStringLiteral("%1")))
            value = value.arg(marker);
        ScopedEnvironment hook(c.hook, value.toLocal8Bit());
        const int before = log.lines().size();
        QElapsedTimer timer;
        timer.start();
        const auto volumes = readDicomSeriesFolder(dir);
        EXPECT_LT(timer.elapsed(), 30000);
        const QStringList added = log.lines().mid(before);
        ASSERT_EQ(volumes.size(), 1u) << log.dump();
        const QStringList named = linesWith(added, QString::fromLatin1(c.needle));
        ASSERT_EQ(named.size(), 1) << log.dump();
        // The series that loaded is not the one the line names.
        // (Patient's Name keeps the blank that pads it to even length.)
        const std::string lost = QString::fromUtf8(volumes[0]->getName()).trimmed() == QStringLiteral("a") ? "b" : "a";
        EXPECT_TRUE(named[0].contains(QStringLiteral("The file %1").arg(QString::fromStdString(lost))))
            << named[0].toStdString();
        if (c.namedFile) {
            EXPECT_TRUE(named[0].contains(QLatin1String(c.namedFile))) << named[0].toStdString();
        }
        EXPECT_EQ(readerChildren(), 0);
    }
}

// A series the library reads in order itself (voxels rescaled to fractions are not read side
// by side) of 3 slices, a length that does not divide 100: the file named is the one the
// program was on, the sound slices of the series are not named, and a program that dies
// between two slices names the series alone.
TEST_F(ReaderProgram, SeriesReadInOrderNamesTheSliceTheProgramWasOn)
{
    const QJsonObject fractions {{"slices", 3},
        {"numbers", QJsonArray {QJsonArray {-1, "RescaleSlope", 0.5}, QJsonArray {-1, "RescaleIntercept", 0.25}}}};
    struct Case
    {
        const char* name;
        const char* hook;
        const char* value;  // "%1": a marker file, so that only the first run is killed
        const char* pieces; // of the line, in order, split at '|'; "%1" the folder
        bool soundSeries;   // another series beside (read first, so not where a kill by count can be)
    };
    const Case cases[] = {
        // The folder's scan opens the file first; the series read opens it the second time.
        {"crash opening the second slice", "TARVEX_READER_TEST_CRASH_AT", "c001.dcm:2",
            "The file c001.dcm of the DICOM folder %1 is left out: the reader program | on it; its series ", true},
        // The first report above 0 comes once the first slice is read.
        {"killed after the first slice", "TARVEX_READER_TEST_KILL_AFTER_PROGRESS", "1:%1",
            "The DICOM series | of %1 is not read: the reader program was ended by signal 9 | between its slices",
            false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString dir = folder(QString::fromLatin1(c.name));
        QJsonArray layout {series("c", 0, fractions)};
        if (c.soundSeries)
            layout.append(series("b", 100));
        makeSeries(dir, layout);
        QString value = QString::fromLatin1(c.value);
        if (value.contains(QStringLiteral("%1")))
            value = value.arg(root + QStringLiteral("/%1.marker").arg(QLatin1String(c.name)));
        ScopedEnvironment hook(c.hook, value.toLocal8Bit());
        const int before = log.lines().size();
        const auto volumes = readDicomSeriesFolder(dir);
        EXPECT_EQ(namesOf(volumes), c.soundSeries ? std::multiset<std::string> {"b"} : std::multiset<std::string> {})
            << log.dump();
        const QStringList named = linesWith(log.lines().mid(before), QStringLiteral("the reader program"));
        ASSERT_EQ(named.size(), 1) << log.dump();
        int at = 0;
        for (const QString& piece : QString::fromLatin1(c.pieces).split(QLatin1Char('|'))) {
            const QString text = piece.contains(QStringLiteral("%1")) ? piece.arg(QDir::cleanPath(dir)) : piece;
            at = named[0].indexOf(text, at);
            ASSERT_GE(at, 0) << named[0].toStdString() << "\nlacks: " << text.toStdString();
        }
        EXPECT_FALSE(named[0].contains(QStringLiteral("c000")) || named[0].contains(QStringLiteral("c002")))
            << named[0].toStdString();
    }
}

// A large file is read in one call of the library, without progress inside it: the program
// announces its bytes, and a read that hangs there is ended once the limit and those bytes at
// the slowest rate are up (4 s + 1.25 MiB at 1 MiB/s), not at the bare limit. (The limit is
// the program's start too, which a loaded machine may stretch past 2 s.)
TEST_F(ReaderProgram, HangOnALargeFileIsEndedAfterItsBytes)
{
    const QString dir = folder(QStringLiteral("large"));
    makeSeries(dir, QJsonArray {series("big", 0, {{"rows", 1024}, {"cols", 640}, {"slices", 1}})});
    ASSERT_GE(QFileInfo(dir + QStringLiteral("/big000.dcm")).size(), 1024 * 640 * 2);
    readerio::setNoProgressSecondsOverride(4);
    readerio::setSlowestBytesPerSecondOverride(1 << 20);
    ScopedEnvironment hook("TARVEX_READER_TEST_HANG_AT", "big000.dcm");
    const auto volumes = readDicomSeriesFolder(dir);
    EXPECT_TRUE(volumes.empty());
    const QStringList named = linesWith(log.lines(), QStringLiteral("made no progress"));
    ASSERT_EQ(named.size(), 1) << log.dump();
    EXPECT_TRUE(named[0].startsWith(QStringLiteral("The file big000.dcm of the DICOM folder")) &&
                named[0].contains(QStringLiteral("the reader program made no progress for 5 s")))
        << log.dump();
}

// A series of many slices is read several slices at a time (on a machine with more than one
// core), and the folder is scanned so too. Every slice lands where the positions put it. Each
// read is the first of its program, whose threads would meet the values the image library makes
// on first use at once (LibraryValues.h): run alone and repeated, this shows a heap that such a
// meeting corrupts.
TEST_F(ReaderProgram, SoundSeriesReadSideBySide)
{
    constexpr int kSlices = 64;
    const QJsonObject many {{"slices", kSlices}, {"rows", 9}, {"cols", 8}};
    {
        const QString dir = folder(QStringLiteral("many-sound"));
        makeSeries(dir, QJsonArray {series("a", -200, many)});
        loadertest::RecordingMonitor monitor;
        const auto volumes = readDicomSeriesFolder(dir, &monitor);
        ASSERT_EQ(volumes.size(), 1u) << log.dump();
        const VolumeObject& v = *volumes[0];
        ASSERT_EQ(v.width(), 8u);
        ASSERT_EQ(v.height(), 9u);
        ASSERT_EQ(v.depth(), unsigned(kSlices));
        const short* p = v.getImage()->GetBufferPointer();
        for (int k = 0; k < kSlices; ++k)
            for (int j = 0; j < 9; ++j)
                for (int i = 0; i < 8; ++i)
                    ASSERT_EQ(p[(k * 9 + j) * 8 + i], dicomtest::seriesValue(-200, i, j, k))
                        << i << "," << j << "," << k;
        ASSERT_FALSE(monitor.seen().empty());
        EXPECT_EQ(monitor.seen().back(), 100u);
        EXPECT_TRUE(log.lines().isEmpty()) << log.dump();
    }
}

// A program that dies while several files are in hand costs the series they belong to, or has
// the folder scanned again one file at a time to find the file it died on.
TEST_F(ReaderProgram, SlicesReadSideBySide)
{
    constexpr int kSlices = 64;
    const QJsonObject many {{"slices", kSlices}, {"rows", 9}, {"cols", 8}};
    {
        // Killed while its slices are read: the files it had in hand are named (the first few,
        // and a count of the rest), all of one series, and the other series loads. The two
        // series are read side by side, so which one the fifth report falls on is not fixed. The
        // reports come from the thread that started a read, at the slices it takes; when the
        // other threads took most of them, the last report (100) is the one it dies at, with no
        // file in hand, and the series is named instead.
        SCOPED_TRACE("killed while reading slices");
        const QString dir = folder(QStringLiteral("many-killed"));
        makeSeries(dir, QJsonArray {series("a", 0, many), series("b", 100)});
        ScopedEnvironment hook("TARVEX_READER_TEST_KILL_AFTER_PROGRESS",
            (QStringLiteral("5:") + root + QStringLiteral("/many.marker")).toLocal8Bit());
        const int before = log.lines().size();
        const auto volumes = readDicomSeriesFolder(dir);
        ASSERT_EQ(volumes.size(), 1u) << log.dump();
        const QString loaded = QString::fromUtf8(volumes[0]->getName()).trimmed();
        ASSERT_TRUE(loaded == QStringLiteral("a") || loaded == QStringLiteral("b")) << loaded.toStdString();
        const QString lost = loaded == QStringLiteral("a") ? QStringLiteral("b") : QStringLiteral("a");
        const QStringList named = linesWith(log.lines().mid(before), QStringLiteral("was ended by signal 9"));
        ASSERT_EQ(named.size(), 1) << log.dump();
        const QRegularExpression oneOrMore(QStringLiteral(
            "^The (file %1\\d{3}\\.dcm of the DICOM folder .* is left out: .* on it; its|files "
            "%1\\d{3}\\.dcm(, %1\\d{3}\\.dcm)+( and \\d+ more)? of the DICOM folder .* are left out: .* side by "
            "side; their) series \\S+ is not read$|"
            "^The DICOM series \\S+ of .*many-killed is not read: the reader program .* between its "
            "slices$")
                                               .arg(lost));
        EXPECT_TRUE(oneOrMore.match(named[0]).hasMatch()) << named[0].toStdString();
        EXPECT_EQ(readerChildren(), 0);
    }
    {
        // Crashing on one file of the scan: found by scanning one file at a time, if need be.
        SCOPED_TRACE("crash in the scan");
        const QString dir = folder(QStringLiteral("many-crash"));
        makeSeries(dir, QJsonArray {series("a", 0, many), series("b", 100)});
        ScopedEnvironment hook("TARVEX_READER_TEST_CRASH_AT", "a037.dcm");
        const int before = log.lines().size();
        const auto volumes = readDicomSeriesFolder(dir);
        EXPECT_EQ(namesOf(volumes), std::multiset<std::string> {"b"}) << log.dump();
        const QStringList added = log.lines().mid(before);
        const QStringList named = linesWith(added, QStringLiteral("The file a037.dcm of the DICOM folder"));
        ASSERT_EQ(named.size(), 1) << log.dump();
        // (AddressSanitizer's handler turns the signal into an exit code.)
        EXPECT_TRUE(named[0].contains(QStringLiteral("is left out: the reader program")) &&
                    named[0].endsWith(QStringLiteral(" on it")))
            << named[0].toStdString();
        EXPECT_EQ(linesWith(added, QStringLiteral("is not read: it lost the file a037.dcm")).size(), 1) << log.dump();
        EXPECT_EQ(readerChildren(), 0);
    }
}

// Cancel ends the program at once: nothing is handed out after it.
TEST_F(ReaderProgram, CancelEndsTheProgram)
{
    const QString dir = folder(QStringLiteral("cancel"));
    makeSeries(dir, QJsonArray {series("a", 0, {{"slices", 40}, {"rows", 64}, {"cols", 64}})});
    ScopedEnvironment hook("TARVEX_READER_TEST_HANG_AT", "a039.dcm");
    loadertest::RecordingMonitor monitor;
    QElapsedTimer timer;
    timer.start();
    std::thread cancel([&] {
        ::usleep(300 * 1000);
        monitor.stop = true;
    });
    const auto volumes = readDicomSeriesFolder(dir, &monitor);
    cancel.join();
    EXPECT_LT(timer.elapsed(), 5000);
    EXPECT_TRUE(volumes.empty());
    EXPECT_EQ(readerChildren(), 0);
}

// A scout of other Rows sharing the Series Instance UID of an axial series and lacking an
// Instance Number: the scan groups the files as the series reader does (the Rows tell them
// apart), so the scout is a series of one slice, needs no number, and both load.
TEST_F(ReaderProgram, ScoutSharingTheSeriesUidIsReadApart)
{
    const QString dir = folder(QStringLiteral("scout"));
    makeSeries(
        dir, QJsonArray {series("axial", 0, {{"series_uid", "s"}}),
                 series("scout", 0, {{"series_uid", "s"}, {"rows", 9}, {"slices", 1}, {"no_instance_slice", 0}})});
    const auto volumes = readDicomSeriesFolder(dir);
    ASSERT_EQ(volumes.size(), 2u) << log.dump();
    std::multiset<unsigned> heights;
    for (const auto& v : volumes)
        heights.insert(v->height());
    EXPECT_EQ(heights, (std::multiset<unsigned> {6, 9}));
}

// The program dies part-way through the export: nothing under the target's name, no hidden
// folder, one line.
TEST_F(ReaderProgram, ExportWhoseProgramDiesLeavesNothing)
{
    std::unique_ptr<VolumeObject> volume = smallVolume(folder(QStringLiteral("source")));
    ASSERT_TRUE(volume);
    const QString target = folder(QStringLiteral("target"));
    loadertest::writeText(target + QStringLiteral("/kept.txt"), "earlier");
    ScopedEnvironment hook("TARVEX_READER_TEST_KILL_AFTER_PROGRESS", "2");
    const int before = log.lines().size();
    EXPECT_FALSE(writeDicomSeries(*volume, target));
    const QStringList added = log.lines().mid(before);
    ASSERT_EQ(added.size(), 1) << log.dump();
    EXPECT_TRUE(added[0].contains(QStringLiteral("Saving DICOM failed: the reader program was ended by signal 9")))
        << added[0].toStdString();
    EXPECT_EQ(entriesOf(target), QStringList {QStringLiteral("kept.txt")});
}

// Slice files are taken on what they hold, not on the program's word that it wrote them: a
// program that says it is done with its slices empty, or with junk after each slice's pixels (a
// little, or as much as a file may grow), has nothing moved into the user's folder and no hidden
// folder left; the one line says which file is not whole and that nothing was kept. The same
// export, left alone, is moved and read back by pydicom with the volume's pixels.
TEST_F(ReaderProgram, ExportOfSlicesThatAreNotWholeIsNotMoved)
{
    std::unique_ptr<VolumeObject> volume = smallVolume(folder(QStringLiteral("source")), 3);
    ASSERT_TRUE(volume);
    struct Case
    {
        const char* act; // "" for a program left alone
        const char* why; // the words that tell what is wrong with the first slice
    };
    const Case cases[] = {
        {"", nullptr},
        {"emptied-slices", "it is empty"},
        {"trailing-bytes", "it holds 2 bytes after its pixels"},
        {"padded-slices", "bytes after its pixels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(*c.act ? c.act : "left alone");
        ScopedEnvironment hook("TARVEX_READER_TEST_HOSTILE_AT", *c.act ? QByteArray("*:") + c.act : QByteArray());
        const QString target = folder(QStringLiteral("target-%1").arg(QLatin1String(*c.act ? c.act : "alone")));
        loadertest::writeText(target + QStringLiteral("/kept.txt"), "earlier");
        const int before = log.lines().size();
        const bool written = writeDicomSeries(*volume, target);
        const QStringList added = workstationLines(log.lines().mid(before));
        ASSERT_FALSE(added.isEmpty()) << log.dump();
        if (!c.why) {
            EXPECT_TRUE(written);
            EXPECT_TRUE(added.last().startsWith(QStringLiteral("Saving DICOM Done! The series is in %1/").arg(target)))
                << added.last().toStdString();
            // Read back by pydicom: 32 x 32 pixels a slice, the volume's values in order.
            const QJsonArray pixels = loadertest::runPython(
                "import sys, os, json, pydicom\n"
                "d = sys.argv[1]\n"
                "print(json.dumps([pydicom.dcmread(os.path.join(d, n)).pixel_array.astype(int).flatten().tolist()\n"
                "                  for n in sorted(os.listdir(d))]))\n",
                {target + QStringLiteral("/Exported")}, true)
                                          .array();
            ASSERT_EQ(pixels.size(), 3);
            const short* voxels = volume->getImage()->GetBufferPointer();
            for (int k = 0; k < 3; ++k) {
                const QJsonArray slice = pixels[k].toArray();
                ASSERT_EQ(slice.size(), 32 * 32);
                for (int i = 0; i < 32 * 32; ++i)
                    ASSERT_EQ(slice[i].toInt(), voxels[k * 32 * 32 + i]) << "slice " << k << ", pixel " << i;
            }
            continue;
        }
        EXPECT_FALSE(written);
        EXPECT_EQ(linesWith(log.lines().mid(before), QStringLiteral("Managed %1").arg(QLatin1String(c.act))).size(), 1)
            << log.dump();
        EXPECT_TRUE(linesWith(added, QStringLiteral("Saving DICOM Done!")).isEmpty()) << log.dump();
        EXPECT_TRUE(added.last().startsWith(
            QStringLiteral("Saving DICOM failed: the file image0000.dcm of the series is not a whole DICOM slice: ")))
            << added.last().toStdString();
        EXPECT_TRUE(added.last().contains(QLatin1String(c.why))) << added.last().toStdString();
        EXPECT_TRUE(added.last().endsWith(QStringLiteral("; nothing was kept in %1").arg(target)))
            << added.last().toStdString();
        EXPECT_EQ(entriesOf(target), QStringList {QStringLiteral("kept.txt")});
        if (std::strcmp(c.act, "padded-slices") == 0) {
            // A slice may grow by what its header's text can take, not by a mebibyte.
            const QRegularExpressionMatch junk =
                QRegularExpression(QStringLiteral("it holds ([0-9]+) bytes after its pixels")).match(added.last());
            ASSERT_TRUE(junk.hasMatch()) << added.last().toStdString();
            EXPECT_LT(junk.captured(1).toLongLong(), 4096);
        }
    }
}

// A folder marked read-only is refused before anything is written, also for root.
TEST_F(ReaderProgram, ExportIntoAReadOnlyFolderIsRefused)
{
    std::unique_ptr<VolumeObject> volume = smallVolume(folder(QStringLiteral("source")));
    ASSERT_TRUE(volume);
    const QString target = folder(QStringLiteral("read-only"));
    ASSERT_EQ(::chmod(QFile::encodeName(target).constData(), 0555), 0);
    const int before = log.lines().size();
    EXPECT_FALSE(writeDicomSeries(*volume, target));
    ::chmod(QFile::encodeName(target).constData(), 0755);
    const QStringList added = log.lines().mid(before);
    ASSERT_EQ(added.size(), 1) << log.dump();
    EXPECT_TRUE(added[0].contains(QStringLiteral("is read-only"))) << added[0].toStdString();
    EXPECT_TRUE(entriesOf(target).isEmpty());
}

// A disk that fills while the program writes (the free-space check told there was room), of
// bytes or of files: the write fails inside the library, in the program; the folder keeps what
// it held, and the one line says why as every save does, naming the folder chosen, not the
// hidden one nor the library's words.
TEST_F(ReaderProgram, ExportOntoADiskThatFillsSaysSoInPlainWords)
{
    struct Case
    {
        const char* name;
        const char* options;
        int slices;
    };
    const Case cases[] = {
        // Room for a few of the six slices of 2 KiB pixels and their headers, not for all once
        // the earlier file below takes its share.
        {"out of bytes", "size=16k", 6},
        // Room for every byte, not for every file: the root, the earlier file, the hidden folder
        // and a few slices take the 20 nodes.
        {"out of files", "size=4m,nr_inodes=20", 30},
    };
    std::unique_ptr<VolumeObject> volumes[2] = {
        smallVolume(folder(QStringLiteral("source6")), 6), smallVolume(folder(QStringLiteral("source30")), 30)};
    ASSERT_TRUE(volumes[0] && volumes[1]);
    setDicomFreeSpaceProbe([](const QString&) { return qint64(1) << 40; });
    struct ProbeReset
    {
        ~ProbeReset() { setDicomFreeSpaceProbe({}); }
    } probeReset;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString disk = folder(QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('-')));
        const tarvex::test::SmallDisk smallDisk(disk, c.options);
        ASSERT_TRUE(smallDisk.mounted()) << smallDisk.error();
        loadertest::writeText(disk + QStringLiteral("/kept.txt"), std::string(4000, 'k'));
        VolumeObject& volume = *volumes[c.slices == 6 ? 0 : 1];
        const int before = log.lines().size();
        EXPECT_FALSE(writeDicomSeries(volume, disk));
        const QStringList added = workstationLines(log.lines().mid(before));
        ASSERT_EQ(added.size(), 1) << log.dump();
        EXPECT_EQ(added[0], QStringLiteral("Saving DICOM failed: the disk is full; nothing was kept in %1").arg(disk));
        EXPECT_EQ(entriesOf(disk), QStringList {QStringLiteral("kept.txt")});
    }
}

// A slow disk is waited for, a hung program is not: each step that moves bytes (a run of slices
// written, a file brought to the disk) takes longer than the no-progress limit. Allowed for
// those bytes at a rate the disk keeps up with, the series is written; at a rate it does not
// keep up with (the default is far above this disk's), the program is ended on the first step.
TEST_F(ReaderProgram, ExportOntoASlowDiskIsWaitedForWithinItsBytes)
{
    struct Case
    {
        const char* name;
        uint64_t slowest; // bytes a second, 0 for the setting
        bool written;
    };
    const Case cases[] = {
        // 2 KiB a slice at 128 B/s: 16 s more for each step of 6 s. The steps that move no
        // bytes (the program's start, the checks after the last file) keep the limit alone, 5 s,
        // which a machine loaded on two cores has been seen to stretch past 2 s.
        {"disk within the slowest rate", 128, true},
        {"disk slower than the slowest rate", 0, false},
    };
    std::unique_ptr<VolumeObject> volume = smallVolume(folder(QStringLiteral("source")), 2);
    ASSERT_TRUE(volume);
    readerio::setNoProgressSecondsOverride(5);
    ScopedEnvironment slow("TARVEX_READER_TEST_SLOW_DISK_MS", "6000");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        readerio::setSlowestBytesPerSecondOverride(c.slowest);
        const QString target = folder(QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('-')));
        const int before = log.lines().size();
        EXPECT_EQ(writeDicomSeries(*volume, target), c.written);
        const QStringList added = log.linesWithoutProgramOutput(before);
        ASSERT_EQ(added.size(), 1) << log.dump();
        if (c.written) {
            EXPECT_EQ(added[0], QStringLiteral("Saving DICOM Done! The series is in %1/Exported").arg(target));
            EXPECT_EQ(QDir(target + QStringLiteral("/Exported")).entryList(QDir::Files).size(), 2);
        } else {
            EXPECT_TRUE(added[0].startsWith(QStringLiteral("Saving DICOM failed: the reader program made no progress "
                                                           "for 5 s")))
                << added[0].toStdString();
            EXPECT_TRUE(entriesOf(target).isEmpty()) << entriesOf(target).join(QLatin1Char(' ')).toStdString();
        }
        EXPECT_EQ(readerChildren(), 0);
    }
}

// ---- the wall around the program ----

namespace {

// A run of the stand-in program (ReaderStandIn.cpp) playing `part`, with its answers handed
// to `handle`.
readerio::RunEnd runStandIn(const char* part, LoadMonitor* monitor = nullptr,
    const readerio::AnswerHandler& handle = {}, const QString& jobFolder = QStringLiteral("/nonexistent"))
{
    ScopedEnvironment standIn("TARVEX_READER", TARVEX_READER_STANDIN);
    ScopedEnvironment playing("TARVEX_STANDIN", part);
    readerio::Job job;
    job.dicom.folder = QFile::encodeName(jobFolder).toStdString();
    return readerio::runReader(job, -1, monitor, handle);
}

// A monitor that asks to stop once `ms` have passed: a bound on a run whatever the code under
// test does.
struct StopAfter : LoadMonitor
{
    explicit StopAfter(qint64 ms)
        : ms(ms)
    {
        clock.start();
    }
    void reportProgress(unsigned) override { }
    bool stopRequested() const override { return stop || clock.elapsed() > ms; }
    qint64 ms;
    QElapsedTimer clock;
    std::atomic<bool> stop {false};
};

// Whether a process is still there as far as this one is concerned: alive, or a zombie this
// process has not reaped. (An orphan that died is its new parent's to reap; some containers'
// first process never does.)
bool stillThere(pid_t pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    const QString text = QString::fromLatin1(status.readAll());
    return !text.contains(QStringLiteral("\nState:\tZ")) ||
           text.contains(QStringLiteral("\nPPid:\t%1\n").arg(::getpid()));
}

bool writeTo(const QString& path, const QByteArray& text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.flush();
}

QString readOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).trimmed() : QString();
}

// A control group of the freezer holding some processes, frozen: cgroup v1's freezer where
// the machine has it (a process frozen there cannot die until it is thawed, as one in
// uninterruptible sleep on a failing disk), else cgroup v2's. Thawed and removed at the end.
class Frozen
{
public:
    explicit Frozen(const std::vector<pid_t>& pids)
    {
        const QString name = QStringLiteral("tarvex-reader-test-%1").arg(::getpid());
        const bool v1 = QFile::exists(QStringLiteral("/sys/fs/cgroup/freezer/freezer.state")) ||
                        QFile::exists(QStringLiteral("/sys/fs/cgroup/freezer/tasks"));
        QString root;
        if (v1)
            root = QStringLiteral("/sys/fs/cgroup/freezer");
        else
            for (const char* candidate : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"})
                if (root.isEmpty() && QFile::exists(QLatin1String(candidate) + QStringLiteral("/cgroup.controllers")))
                    root = QLatin1String(candidate);
        if (root.isEmpty()) {
            problem = QStringLiteral("no cgroup freezer on this machine (neither v1 nor v2)");
            return;
        }
        group = root + QLatin1Char('/') + name;
        if (!QDir().mkpath(group)) {
            problem = QStringLiteral("cannot make %1 (run as root)").arg(group);
            return;
        }
        for (pid_t pid : pids)
            if (!writeTo(group + QStringLiteral("/cgroup.procs"), QByteArray::number(pid))) {
                problem = QStringLiteral("cannot move %1 into %2").arg(pid).arg(group);
                return;
            }
        freezeFile = group + (v1 ? QStringLiteral("/freezer.state") : QStringLiteral("/cgroup.freeze"));
        thawed = v1 ? QByteArray("THAWED") : QByteArray("0");
        if (!writeTo(freezeFile, v1 ? QByteArray("FROZEN") : QByteArray("1"))) {
            problem = QStringLiteral("cannot freeze %1").arg(group);
            return;
        }
        for (int i = 0; i < 200; ++i) {
            const bool done =
                v1 ? readOf(freezeFile) == QStringLiteral("FROZEN")
                   : readOf(group + QStringLiteral("/cgroup.events")).contains(QStringLiteral("frozen 1"));
            if (done)
                return;
            ::usleep(10 * 1000);
        }
        problem = QStringLiteral("%1 did not freeze").arg(group);
    }
    ~Frozen()
    {
        thaw();
        // The group goes once its processes have.
        for (int i = 0; i < 500 && !group.isEmpty() && !QDir().rmdir(group); ++i)
            ::usleep(10 * 1000);
    }
    void thaw()
    {
        if (!freezeFile.isEmpty())
            writeTo(freezeFile, thawed);
    }
    QString problem;

private:
    QString group, freezeFile;
    QByteArray thawed;
};

uint64_t halfTheMemory()
{
    QFile meminfo(QStringLiteral("/proc/meminfo"));
    EXPECT_TRUE(meminfo.open(QIODevice::ReadOnly));
    const QRegularExpression total(QStringLiteral("^MemTotal:\\s+(\\d+) kB$"), QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = total.match(QString::fromLatin1(meminfo.readAll()));
    EXPECT_TRUE(match.hasMatch());
    return match.captured(1).toULongLong() * 1024 / 2;
}

} // namespace

// The program holds the standard streams and its channel, nothing else of the workstation's:
// not the log, not a pipe or a file opened without close-on-exec (as the image library opens
// the files it writes), not the file a save on another thread is writing at the time.
TEST_F(ReaderProgram, ProgramHoldsOnlyItsChannel)
{
    LOG << "A line, so that the log file is open";
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    FILE* plain = std::fopen(QFile::encodeName(root + QStringLiteral("/plain.txt")).constData(), "w");
    ASSERT_TRUE(plain);

    auto image = VolumeImageType::New();
    VolumeImageType::RegionType region;
    region.SetSize({{96, 96, 96}});
    image->SetRegions(region);
    image->Allocate(true);
    VolumeObject volume;
    volume.setImage(image);
    std::atomic<bool> saving {true};
    std::atomic<int> saves {0};
    std::thread save([&] {
        while (saving) {
            writeVolumeNifti(volume, root + QStringLiteral("/saved.nii"));
            ++saves;
        }
    });
    for (int run = 0; run < 12; ++run) {
        SCOPED_TRACE(run);
        const int before = log.lines().size();
        const readerio::RunEnd end = runStandIn("descriptors");
        EXPECT_EQ(end.kind, readerio::RunEnd::Kind::Finished) << end.why.toStdString();
        const QStringList added = log.lines().mid(before);
        const QStringList listed = programLines(added, QStringLiteral("descriptors:"));
        ASSERT_EQ(listed.size(), 1) << log.dump();
        EXPECT_EQ(listed[0].toStdString(), "descriptors: 0 1 2 3")
            << linesWith(added, QStringLiteral("what they are:")).join(QLatin1Char('\n')).toStdString();
    }
    saving = false;
    save.join();
    EXPECT_GT(saves.load(), 0);
    std::fclose(plain);
    ::close(ends[0]);
    ::close(ends[1]);
}

// An answer larger than the program itself may hold is refused before anything of it is
// mapped or allocated: the volume or mesh is announced in a sealed block the program never
// wrote, whose pages the workstation would have to find memory for as it reads them.
TEST_F(ReaderProgram, AnswerLargerThanTheProgramMayHoldIsRefused)
{
    // Slices of 1024 x 1024 16-bit voxels (2 MiB): one more than half of the memory holds.
    const uint64_t slices = halfTheMemory() / (2u << 20) + 1;
    struct Case
    {
        const char* name;
        const char* part;
        std::string size;
    };
    const Case cases[] = {
        {"volume of 2^40 voxels", "huge-volume", "1048576,1048576,1"},
        {"volume just over half the memory", "huge-volume", "1024,1024," + std::to_string(slices)},
        {"mesh of 2^32 - 1 vertices", "huge-mesh", "4294967295,1"},
    };
    const QString mesh = root + QStringLiteral("/mesh.stl");
    loadertest::writeText(mesh, "solid empty\nendsolid empty\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnvironment standIn("TARVEX_READER", TARVEX_READER_STANDIN);
        ScopedEnvironment playing("TARVEX_STANDIN", c.part);
        ScopedEnvironment size("TARVEX_STANDIN_SIZE", QByteArray::fromStdString(c.size));
        const int before = log.lines().size();
        if (std::strcmp(c.part, "huge-mesh") == 0)
            EXPECT_EQ(readMeshFile(mesh), nullptr);
        else
            EXPECT_TRUE(readDicomSeriesFolder(root).empty());
        const QStringList added = log.lines().mid(before);
        ASSERT_EQ(added.size(), 1) << log.dump();
        EXPECT_TRUE(added[0].contains(QStringLiteral("MB, more than the reader program may hold")))
            << added[0].toStdString();
        EXPECT_EQ(readerChildren(), 0);
    }
}

// The volumes a program hands back for a folder count together against what the folder's
// files can give, each before any page of it is mapped: a program that answers more volumes
// than its few small files can hold, or announces blocks it never wrote (which cost it nothing
// and the workstation their pages once read), gets the volumes that fit taken and the rest
// refused with a line each, and the workstation's memory grows by no more than the folder holds.
TEST_F(ReaderProgram, AnswersTogetherStayWithinWhatTheFolderHolds)
{
    // Four files of 80 KiB of text, no data set: at most four volumes, and what an uncompressed
    // file of their size gives (16 bytes of voxels a byte) with the entries of the tags their
    // bytes could hold (one an 8 bytes, at 192 bytes an entry): 40 bytes a byte, 12.5 MiB.
    constexpr uint64_t kFileBytes = 80 << 10;
    constexpr uint64_t kFolderHolds = 4 * kFileBytes * (16 + 192 / 8);
    const QString dir = folder(QStringLiteral("small"));
    for (int i = 0; i < 4; ++i)
        loadertest::writeText(dir + QStringLiteral("/slice%1.dcm").arg(i), std::string(kFileBytes, 'x'));
    const char* const kTiny = "4,3,2";           // written
    const char* const kFits = "512,512,10";      // 5 MiB, written
    const char* const kLarger = "1024,1024,64";  // 128 MiB, never written
    const char* const kSomewhat = "1024,1024,8"; // 16 MiB, never written
    struct Case
    {
        const char* name;
        std::vector<const char*> volumes;
        const char* written;
        std::vector<int> taken; // the volumes' numbers, from 1
        std::vector<int> named; // those refused with a line naming their series
        int counted;            // those refused in the one line that counts the rest
    };
    const Case cases[] = {
        {"more volumes than the folder has files", {kTiny, kTiny, kTiny, kTiny, kTiny, kTiny}, "1,1,1,1,1,1",
            {1, 2, 3, 4}, {5, 6}, 0},
        {"more voxels than the folder holds", {kFits, kFits, kFits}, "1,1,1", {1, 2}, {3}, 0},
        {"blocks larger than the folder holds", {kLarger, kLarger}, "0,0", {}, {1, 2}, 0},
        {"a larger block between two that fit", {kFits, kLarger, kFits}, "1,0,1", {1, 3}, {2}, 0},
        {"more refused than are named", {kSomewhat, kSomewhat, kSomewhat, kSomewhat, kSomewhat, kSomewhat, kSomewhat},
            "", {}, {1, 2, 3, 4}, 3},
    };
    ScopedEnvironment standIn("TARVEX_READER", TARVEX_READER_STANDIN);
    ScopedEnvironment playing("TARVEX_STANDIN", "volumes");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList sizes;
        for (const char* v : c.volumes)
            sizes << QLatin1String(v);
        ScopedEnvironment size("TARVEX_STANDIN_SIZE", sizes.join(QLatin1Char(',')).toLatin1());
        ScopedEnvironment written("TARVEX_STANDIN_WRITTEN", c.written);
        const int before = log.lines().size();
        const uint64_t sharedBefore = statusBytes("RssShmem"), residentBefore = statusBytes("VmRSS");
        const std::vector<std::unique_ptr<VolumeObject>> volumes = readDicomSeriesFolder(dir);
        const uint64_t sharedAfter = statusBytes("RssShmem"), residentAfter = statusBytes("VmRSS");

        // The volumes taken are the program's, voxel for voxel (each holds its number).
        std::vector<int> taken;
        for (const auto& v : volumes) {
            const VolumeImageType* image = v->getImage();
            const size_t voxels = image->GetBufferedRegion().GetNumberOfPixels();
            EXPECT_EQ(image->GetBufferPointer()[0], image->GetBufferPointer()[voxels - 1]);
            taken.push_back(image->GetBufferPointer()[0]);
        }
        EXPECT_EQ(taken, c.taken);
        const QStringList added = log.lines().mid(before);
        QStringList expected;
        for (int n : c.named)
            expected << QStringLiteral("The DICOM series 1.2.3.%1 of %2 is not loaded").arg(n).arg(dir);
        if (c.counted > 0)
            expected << QStringLiteral("%1 more volumes of the DICOM folder %2 are not loaded").arg(c.counted).arg(dir);
        EXPECT_EQ(added.size(), expected.size()) << log.dump();
        for (int i = 0; i < std::min(added.size(), expected.size()); ++i)
            EXPECT_TRUE(added[i].startsWith(expected[i])) << added[i].toStdString();

        // Shared memory: the volumes taken map the program's, the rest none of theirs. A volume
        // taken is built on (its gradient, in memory of the workstation's own), so the resident
        // count is held to the folder only where none is.
        EXPECT_LE(sharedAfter, sharedBefore + kFolderHolds) << int64_t(sharedAfter - sharedBefore);
        if (c.taken.empty()) {
            EXPECT_LT(residentAfter, residentBefore + kFolderHolds) << int64_t(residentAfter - residentBefore);
        }
    }
}

// A volume's tags are held to the count the program's own reader sends: 64 tiny volumes of 70,000
// tags each, for a folder of 64 small files, are refused one by one, each costing its volume
// alone (the program may go on), and the workstation holds no more at its peak than a frame or
// two (the 64 answers taken would hold a gigabyte).
TEST_F(ReaderProgram, VolumeTagsPastWhatTheProgramSendsCostTheirVolume)
{
    const QString dir = folder(QStringLiteral("tagged"));
    for (int i = 0; i < 64; ++i)
        loadertest::writeText(dir + QStringLiteral("/slice%1.dcm").arg(i), std::string(12 << 10, 'x'));
    QStringList sizes, written;
    for (int i = 0; i < 64; ++i) {
        sizes << QStringLiteral("4,3,2");
        written << QStringLiteral("1");
    }
    ScopedEnvironment standIn("TARVEX_READER", TARVEX_READER_STANDIN);
    ScopedEnvironment playing("TARVEX_STANDIN", "volumes");
    ScopedEnvironment size("TARVEX_STANDIN_SIZE", sizes.join(QLatin1Char(',')).toLatin1());
    ScopedEnvironment writtenBlocks("TARVEX_STANDIN_WRITTEN", written.join(QLatin1Char(',')).toLatin1());
    ScopedEnvironment tags("TARVEX_STANDIN_TINY_TAGS", "70000");
    const int before = log.lines().size();
    const PeakGrowth peak;
    const std::vector<std::unique_ptr<VolumeObject>> volumes = readDicomSeriesFolder(dir);
    const int64_t grown = peak.now();
    EXPECT_TRUE(volumes.empty());
    EXPECT_LT(grown, (int64_t(128) << 20) + PeakGrowth::kFreedHeldBack)
        << "the peak grew by " << (grown >> 20) << " MiB";
    const QStringList lines = linesWith(workstationLines(log.lines().mid(before)), dir);
    ASSERT_EQ(lines.size(), 5) << log.dump();
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(
            lines[i].startsWith(QStringLiteral("The DICOM series 1.2.3.%1 of %2 is not loaded: the reader program "
                                               "sent a volume of 70000 tags, more than 65536")
                                    .arg(i + 1)
                                    .arg(dir)))
            << lines[i].toStdString();
    EXPECT_TRUE(lines[4].startsWith(QStringLiteral("60 more volumes of the DICOM folder %1 are not loaded").arg(dir)))
        << lines[4].toStdString();
}

// A mesh answer is held to what its file can hold in its format, before any of it is mapped:
// a gigabyte for a binary STL of 12 triangles (684 bytes) is refused with the workstation's
// memory as it was, though the budget would take it; the most the file's records can give is
// taken.
TEST_F(ReaderProgram, MeshAnswerIsHeldToWhatItsFileCanHold)
{
    readerio::setMemoryBudgetOverride(uint64_t(8) << 30);
    struct BudgetReset
    {
        ~BudgetReset() { readerio::setMemoryBudgetOverride(0); }
    } reset;
    // 80 bytes of head, the count, 50 bytes a triangle.
    std::string binary(84 + 12 * 50, '\0');
    binary[80] = 12;
    const QString stl = root + QStringLiteral("/twelve.stl"), vtk = root + QStringLiteral("/small.vtk");
    loadertest::writeText(stl, binary);
    const QString ascii = root + QStringLiteral("/text.stl");
    loadertest::writeText(ascii, "solid text\n" + std::string(684 - 11, ' '));
    loadertest::writeText(vtk, std::string(300, ' '));
    struct Case
    {
        const char* name;
        QString file;
        const char* size; // vertices, triangles
        bool taken;
    };
    const Case cases[] = {
        {"1 GB for 684 bytes of STL", stl, "26700000,8900000", false},
        // Its size is that of 12 binary triangles: it is binary, 3 vertices of its own a triangle.
        {"all 12 triangles of binary STL", stl, "36,12", true},
        {"a triangle more", stl, "36,13", false},
        {"a vertex more", stl, "37,12", false},
        // ASCII records of 12 bytes ("vertex 0 0 0") hold more of both than 50-byte triangles.
        {"all 684 bytes of ASCII STL can hold", ascii, "57,57", true},
        {"a triangle more than 684 bytes of ASCII STL", ascii, "57,58", false},
        // Three values a point, one point number a triangle, a byte each at the least.
        {"all 300 bytes of legacy VTK can hold", vtk, "100,300", true},
        {"a point more", vtk, "101,300", false},
        {"a triangle more than 300 bytes of VTK", vtk, "100,301", false},
    };
    ScopedEnvironment standIn("TARVEX_READER", TARVEX_READER_STANDIN);
    ScopedEnvironment playing("TARVEX_STANDIN", "huge-mesh");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnvironment size("TARVEX_STANDIN_SIZE", c.size);
        const int before = log.lines().size();
        const PeakGrowth peak;
        const uint64_t sharedBefore = statusBytes("RssShmem");
        const std::unique_ptr<MeshObject> mesh = readMeshFile(c.file);
        const int64_t grown = peak.now();
        EXPECT_EQ(mesh != nullptr, c.taken);
        const QStringList lines = workstationLines(log.lines().mid(before));
        if (c.taken) {
            EXPECT_TRUE(lines.isEmpty()) << log.dump();
            continue;
        }
        EXPECT_LE(statusBytes("RssShmem"), sharedBefore + (uint64_t(1) << 20));
        EXPECT_LT(grown, int64_t(64) << 20) << "the peak grew by " << (grown >> 20) << " MiB";
        ASSERT_EQ(lines.size(), 1) << log.dump();
        EXPECT_TRUE(lines[0].contains(QStringLiteral("more than its file can hold"))) << lines[0].toStdString();
    }
}

// What a DICOM folder's files can give follows their transfer syntax: an uncompressed slice
// no more 16-bit voxels than its bytes hold pixels (1-bit pixels at the most: 16 bytes of
// voxels a byte), an RLE one what its runs give for their bytes. The text of a volume's tags
// counts with its voxels: 64 volumes of 7 MB of tags (each within what the program sends) for
// 64 small uncompressed slices (23 MB with what their elements may cost) are refused past the
// third, and the workstation's peak stays near a good import's.
TEST_F(ReaderProgram, DicomAnswersAreHeldToWhatTheFilesTransferSyntaxesGive)
{
    struct Case
    {
        const char* name;
        QJsonObject layout; // of the folder's one series
        int volumes;
        const char* size;     // of each volume
        const char* tagBytes; // of each volume
        int taken;
        int named;   // refused with a line naming their series
        int counted; // in the line that counts the rest
    };
    const Case cases[] = {
        // 4 slices of 6 x 5 pixels, under 2 KB: a volume of 1 MiB is more than they hold. 16
        // RLE slices that declare 256 x 256 pixels give it: 64 bytes of runs each, 64 KiB of
        // 16-bit voxels.
        {"uncompressed slices", series("plain", 0), 1, "256,256,8", "0", 0, 1, 0},
        {"compressed slices",
            series("rle", 0, {{"compressed_stub", true}, {"slices", 16}, {"declared_size", QJsonArray {256, 256}}}), 1,
            "256,256,8", "0", 1, 0, 0},
        {"tags of 64 uncompressed slices", series("tagged", 0, {{"rows", 64}, {"cols", 64}, {"slices", 64}}), 64,
            "4,3,2", "7000000", 3, 4, 57},
    };
    ScopedEnvironment standIn("TARVEX_READER", TARVEX_READER_STANDIN);
    ScopedEnvironment playing("TARVEX_STANDIN", "volumes");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString dir = folder(QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('-')));
        makeSeries(dir, QJsonArray {c.layout});
        QStringList sizes, written;
        for (int i = 0; i < c.volumes; ++i) {
            sizes << QLatin1String(c.size);
            written << QStringLiteral("1");
        }
        ScopedEnvironment size("TARVEX_STANDIN_SIZE", sizes.join(QLatin1Char(',')).toLatin1());
        ScopedEnvironment writtenBlocks("TARVEX_STANDIN_WRITTEN", written.join(QLatin1Char(',')).toLatin1());
        ScopedEnvironment tags("TARVEX_STANDIN_TAG_BYTES", c.tagBytes);
        const int before = log.lines().size();
        const PeakGrowth peak;
        const std::vector<std::unique_ptr<VolumeObject>> volumes = readDicomSeriesFolder(dir);
        const int64_t grown = peak.now();
        EXPECT_EQ(int(volumes.size()), c.taken);
        // The answers taken hold 1 MiB or 7 MB; those refused none of their own.
        EXPECT_LT(grown, (int64_t(128) << 20) + PeakGrowth::kFreedHeldBack)
            << "the peak grew by " << (grown >> 20) << " MiB";
        const QStringList added = workstationLines(log.lines().mid(before));
        QStringList expected;
        for (int n = 1 + c.taken; n <= c.taken + c.named; ++n)
            expected << QStringLiteral("The DICOM series 1.2.3.%1 of %2 is not loaded").arg(n).arg(dir);
        if (c.counted > 0)
            expected << QStringLiteral("%1 more volumes of the DICOM folder %2 are not loaded").arg(c.counted).arg(dir);
        ASSERT_EQ(added.size(), expected.size()) << log.dump();
        for (int i = 0; i < expected.size(); ++i)
            EXPECT_TRUE(added[i].startsWith(expected[i])) << added[i].toStdString();
    }
}

// The transfer syntax is read from the meta header of files pydicom wrote. A file without the
// preamble and "DICM" before its meta header is walked from its first byte: its uncompressed
// pixel data gives what its size holds. One whose meta header is cut short is no file the walk
// can follow, and gives no more than an uncompressed file of its size. A compressed file gives
// no more than the frame its header declares.
TEST(ReaderAnswers, TransferSyntaxIsReadFromTheMetaHeader)
{
    const QString dir = loadertest::freshFolder(QStringLiteral("syntax"));
    makeSeries(dir,
        QJsonArray {series("plain", 0, {{"slices", 1}}), series("rle", 0, {{"slices", 1}, {"compressed_stub", true}}),
            series("bare", 0, {{"slices", 1}, {"no_preamble", "meta"}}), series("cut", 0, {{"slices", 1}})});
    QFile cut(dir + QStringLiteral("/cut000.dcm"));
    ASSERT_TRUE(cut.resize(150));
    const struct
    {
        const char* file;
        const char* syntax;
        uint64_t perByte; // of the file
        uint64_t frame;   // the voxel bytes of its frame, which a compressed file gives at most
    } cases[] = {
        {"plain000.dcm", "1.2.840.10008.1.2.1", 16, 0},
        // Its 6 x 5 frame of 16-bit voxels, though its 64 bytes of RLE could give 64 times as
        // many 8-bit (or, packed, eight 1-bit) pixels.
        {"rle000.dcm", "1.2.840.10008.1.2.5", 0, 6 * 5 * 2},
        {"bare000.dcm", "", 16, 0},
        {"cut000.dcm", "", 16, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const QString path = dir + QLatin1Char('/') + QLatin1String(c.file);
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(readerio::transferSyntaxOf(file.read(4096).toStdString()), c.syntax);
        const uint64_t bytes = uint64_t(file.size());
        EXPECT_EQ(readerio::dicomVoxelBytesAtMost(QFile::encodeName(path).toStdString(), bytes),
            c.frame > 0 ? c.frame : bytes * c.perByte);
    }
}

// A note of the files in the library's hands names each once and no more than the job has:
// one that names a file 400,000 times (or as many names as a frame takes) ends the run at
// once, and the log grows by a line, not by the names; no file is left out on its word.
TEST_F(ReaderProgram, NoteNamingFilesOverAndOverEndsTheRun)
{
    for (const char* lie : {"one file 400,000 times", "more names than files"}) {
        SCOPED_TRACE(lie);
        const QString name = QString::fromLatin1(lie).replace(QLatin1Char(' '), QLatin1Char('-'));
        const QString dir = folder(name.left(8));
        loadertest::writeText(dir + QStringLiteral("/a.dcm"), std::string(64 << 10, 'x'));
        loadertest::writeText(dir + QStringLiteral("/b.dcm"), std::string(64 << 10, 'x'));
        const QString starts = root + QStringLiteral("/%1.starts").arg(name.left(8));
        ScopedEnvironment standIn("TARVEX_READER", TARVEX_READER_STANDIN);
        ScopedEnvironment playing("TARVEX_STANDIN", "lies");
        ScopedEnvironment how("TARVEX_STANDIN_LIE", lie);
        ScopedEnvironment marker("TARVEX_STANDIN_MARKER", QFile::encodeName(starts));
        const int before = log.lines().size();
        EXPECT_TRUE(readDicomSeriesFolder(dir).empty());
        const QStringList added = log.lines().mid(before);
        qint64 bytes = 0;
        for (const QString& line : added)
            bytes += line.toUtf8().size();
        EXPECT_LT(bytes, 4096) << log.dump().substr(0, 4096);
        QFile started(starts);
        ASSERT_TRUE(started.open(QIODevice::ReadOnly));
        EXPECT_EQ(started.readAll(), QByteArray("started\n")) << "the folder was given to more than one program";
        const QStringList lines = linesWith(workstationLines(added), dir);
        ASSERT_EQ(lines.size(), 1) << log.dump().substr(0, 4096);
        EXPECT_TRUE(lines[0].startsWith(QStringLiteral("The DICOM folder %1 is read no further: the reader program "
                                                       "sent a note the workstation does not accept")
                                            .arg(dir)))
            << lines[0].toStdString();
    }
}

// A program that dies on every file of its folder, run after run, has each file left out
// once (the list its next job carries does not grow), and each line names a few of them and
// counts the rest.
TEST_F(ReaderProgram, FilesLeftOutAreCountedOnceAndNamedInShortLines)
{
    const QString dir = folder(QStringLiteral("dies"));
    for (int i = 0; i < 6; ++i)
        loadertest::writeText(dir + QStringLiteral("/f%1.dcm").arg(i), std::string(64, 'x'));
    ScopedEnvironment standIn("TARVEX_READER", TARVEX_READER_STANDIN);
    ScopedEnvironment playing("TARVEX_STANDIN", "dies-on-all");
    const int before = log.lines().size();
    EXPECT_TRUE(readDicomSeriesFolder(dir).empty());
    const QStringList added = log.lines().mid(before);
    QStringList counts;
    for (const QString& line : programLines(added, QStringLiteral("left out: ")))
        if (line.startsWith(QStringLiteral("left out: ")))
            counts << line;
    ASSERT_GE(counts.size(), 2) << log.dump();
    EXPECT_EQ(counts[0], QStringLiteral("left out: 0"));
    for (int i = 1; i < counts.size(); ++i)
        EXPECT_EQ(counts[i], QStringLiteral("left out: 6"));
    const QStringList leftOut = linesWith(workstationLines(added), QStringLiteral("are left out"));
    ASSERT_EQ(leftOut.size(), counts.size()) << log.dump();
    for (const QString& line : leftOut)
        EXPECT_TRUE(line.startsWith(
            QStringLiteral("The files f0.dcm, f1.dcm, f2.dcm, f3.dcm and 2 more of the DICOM folder %1").arg(dir)))
            << line.toStdString();
}

// A program that writes progress reports without pause (32 MiB of them, at once) is read a
// bounded amount at a time, the stop asked for looked at in between: a Cancel asked for at
// its first report ends it while most of its reports are still unread. (A program ended while
// it still writes leaves no count.)
TEST_F(ReaderProgram, FloodOfReportsDoesNotHoldOffCancel)
{
    constexpr int kFlood = 32 << 20;
    const QString unread = root + QStringLiteral("/flood-unread");
    ScopedEnvironment bytes("TARVEX_STANDIN_FLOOD_BYTES", QByteArray::number(kFlood));
    ScopedEnvironment marker("TARVEX_STANDIN_MARKER", QFile::encodeName(unread));
    loadertest::RecordingMonitor monitor(1);
    const readerio::RunEnd end = runStandIn("flood", &monitor);
    EXPECT_EQ(end.kind, readerio::RunEnd::Kind::Stopped) << end.why.toStdString();
    EXPECT_EQ(readerChildren(), 0);
    const QStringList buffer = programLines(log.lines(), QStringLiteral("send buffer: "));
    ASSERT_EQ(buffer.size(), 1) << log.dump();
    ASSERT_GE(buffer[0].mid(13).toLongLong(), kFlood)
        << "the stand-in needs a send buffer as large as its flood (root)";
    QFile count(unread);
    if (count.open(QIODevice::ReadOnly)) {
        EXPECT_GT(count.readAll().trimmed().toLongLong(), kFlood / 2);
    }
}

// A handler of the answers that throws (the allocation of a volume that fails): the exception
// reaches the caller, and the program is ended and reaped, not left running or a zombie.
TEST_F(ReaderProgram, HandlerThatThrowsLeavesNoProgramBehind)
{
    int handled = 0;
    auto failing = [&](readerio::Message&, std::string&) -> bool {
        ++handled;
        throw std::bad_alloc();
    };
    EXPECT_THROW(runStandIn("volume", nullptr, failing), std::bad_alloc);
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(readerChildren(), 0);
}

// Cancel while the program cannot die (frozen in the freezer of the control groups, as a
// process in uninterruptible sleep on a failing disk): the run returns at once all the same,
// and once the program can go, neither it nor the child it forked is left behind.
TEST_F(ReaderProgram, CancelReturnsWhileTheProgramCannotDie)
{
    StopAfter monitor(60000);
    std::atomic<bool> returned {false};
    std::atomic<qint64> stoppedAt {-1}, returnedAt {-1};
    QElapsedTimer clock;
    clock.start();
    readerio::RunEnd end;
    std::thread run([&] {
        end = runStandIn("family", &monitor);
        returnedAt = clock.elapsed();
        returned = true;
    });
    struct Join
    {
        std::thread& thread;
        StopAfter& monitor;
        ~Join()
        {
            monitor.stop = true;
            if (thread.joinable())
                thread.join();
        }
    } join {run, monitor};
    QStringList family;
    for (int i = 0; i < 500 && family.isEmpty(); ++i) {
        family = linesWith(log.lines(), QStringLiteral("family: "));
        ::usleep(10 * 1000);
    }
    ASSERT_EQ(family.size(), 1) << log.dump();
    const QStringList pids = family[0].section(QStringLiteral("family: "), 1).split(QLatin1Char(' '));
    ASSERT_EQ(pids.size(), 2) << family[0].toStdString();
    const pid_t program = pid_t(pids[0].toInt()), child = pid_t(pids[1].toInt());
    ASSERT_GT(program, 0);
    ASSERT_GT(child, 0);
    {
        Frozen frozen({program, child});
        ASSERT_TRUE(frozen.problem.isEmpty()) << frozen.problem.toStdString();
        stoppedAt = clock.elapsed();
        monitor.stop = true;
        // Thawed after 5 s whatever happens, so that a run that waits for the program ends.
        for (int i = 0; i < 500 && !returned; ++i)
            ::usleep(10 * 1000);
        EXPECT_TRUE(returned.load()) << "the run still waits for a program that cannot die";
    }
    run.join();
    ASSERT_GE(returnedAt.load(), 0);
    EXPECT_LT(returnedAt - stoppedAt, 1000);
    EXPECT_EQ(end.kind, readerio::RunEnd::Kind::Stopped) << end.why.toStdString();
    // Thawed, both go: the program reaped by the workstation, its child gone with it.
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = !stillThere(program) && !stillThere(child);
        if (!gone)
            ::usleep(10 * 1000);
    }
    EXPECT_FALSE(stillThere(program)) << "the program is left behind";
    EXPECT_FALSE(stillThere(child)) << "the program's child is left behind";
}

// Talk that is no work, in each shape a program may use to hold the limits off, is ended at
// them: the no-progress limit (with the bytes of the call announced, at most the job's), or,
// where each message does move the count on, the limit of the job as a whole (twice the limit
// and the job's bytes at the slowest rate). The job is a folder of two 64 KiB files, which the
// job may move twice over: 256 KiB, 1 s at 256 KiB/s. The program's start counts against the
// no-progress limit too: where the first word must come before it, it is 4 s, room for a start
// on a loaded machine; else 2 s.
TEST_F(ReaderProgram, TalkThatIsNoWorkIsEndedAtTheLimits)
{
    const QString dir = folder(QStringLiteral("talk"));
    loadertest::writeText(dir + QStringLiteral("/a.dcm"), std::string(64 << 10, 'x'));
    loadertest::writeText(dir + QStringLiteral("/b.dcm"), std::string(64 << 10, 'x'));
    readerio::setSlowestBytesPerSecondOverride(256 << 10);
    struct Case
    {
        const char* shape;
        int noProgressSeconds;
        const char* why;
        qint64 fromMs, toMs;
    };
    const Case cases[] = {
        {"alternating files", 2, "made no progress for 2 s", 1900, 8000},
        {"the same file, progress from 0 again", 2, "made no progress for 2 s", 1900, 8000},
        {"done past what was announced", 2, "made no progress for 2 s", 1900, 8000},
        {"one call of 2^60 bytes", 4, "made no progress for 5 s", 4900, 11000},
        // (From the program's first word.)
        {"done creeping up a byte at a time", 4, "took longer than the 9 s its job may take", 8900, 16000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shape);
        readerio::setNoProgressSecondsOverride(c.noProgressSeconds);
        ScopedEnvironment shape("TARVEX_STANDIN_TALK", c.shape);
        // A bound on the run, whatever the limits are.
        StopAfter monitor(20000);
        QElapsedTimer clock;
        clock.start();
        const readerio::RunEnd end = runStandIn("talk", &monitor, {}, dir);
        const qint64 took = clock.elapsed();
        EXPECT_EQ(end.kind, readerio::RunEnd::Kind::Failed) << "still running after " << took << " ms";
        EXPECT_EQ(end.why, QLatin1String(c.why)) << end.why.toStdString();
        EXPECT_GE(took, c.fromMs);
        EXPECT_LE(took, c.toMs);
        EXPECT_EQ(readerChildren(), 0);
    }
}

// Progress notes that go back and forth as fast as the program can write them (0 and 1 by
// turns for a second, then silence) reach the bar twice, as the first of the run and when 1
// first rises above 0: the window's thread gets no work from the others. They are no progress either: the run is ended
// at the no-progress limit as any program that does not work.
TEST_F(ReaderProgram, ProgressGoingBackAndForthReachesTheBarOnlyAsItRisesAndIsEndedAtTheLimit)
{
    readerio::setNoProgressSecondsOverride(2);
    ScopedEnvironment shape("TARVEX_STANDIN_TALK", "progress 0 and 1 by turns for a second");
    struct Recording : StopAfter
    {
        using StopAfter::StopAfter;
        void reportProgress(unsigned percent) override { seen.push_back(percent); }
        std::vector<unsigned> seen;
    } monitor(20000);
    const readerio::RunEnd end = runStandIn("talk", &monitor);
    EXPECT_EQ(end.kind, readerio::RunEnd::Kind::Failed) << end.why.toStdString();
    EXPECT_EQ(end.why, QStringLiteral("made no progress for 2 s"));
    EXPECT_EQ(monitor.seen, (std::vector<unsigned> {0u, 1u}));
    EXPECT_EQ(readerChildren(), 0);
}

// A program that says what the workstation does not take is given its folder once: files of
// the folder that are not there, a new one every 100 ms (each would count as a file taken up
// and hold the limits off up to the job's ceiling), an answer not asked for after a file of
// the folder, a frame of no known type after one. The read ends with one line that names the
// folder and what the program said; nothing is left out of a run after it on its word.
TEST_F(ReaderProgram, ProgramThatSaysWhatIsNotTakenIsGivenItsFolderOnce)
{
    readerio::setNoProgressSecondsOverride(2);
    struct Case
    {
        const char* lie;
        const char* said; // "%1": the folder
    };
    const Case cases[] = {
        {"invented names", "named a file that is not one of its job's: \"%1/invented-0.dcm\""},
        {"an answer not asked for",
            "sent an answer the workstation does not accept: a mesh where volumes were asked for"},
        {"a broken frame", "sent an answer the workstation does not accept: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lie);
        const QString name = QString::fromLatin1(c.lie).replace(QLatin1Char(' '), QLatin1Char('-'));
        const QString dir = folder(name);
        loadertest::writeText(dir + QStringLiteral("/a.dcm"), std::string(64 << 10, 'x'));
        const QString starts = root + QStringLiteral("/%1.starts").arg(name);
        ScopedEnvironment standIn("TARVEX_READER", TARVEX_READER_STANDIN);
        ScopedEnvironment playing("TARVEX_STANDIN", "lies");
        ScopedEnvironment lie("TARVEX_STANDIN_LIE", c.lie);
        ScopedEnvironment marker("TARVEX_STANDIN_MARKER", QFile::encodeName(starts));
        const int before = log.lines().size();
        // A bound on the read, whatever the code under test does.
        StopAfter monitor(20000);
        int volumes = 0;
        readDicomSeriesFolder(dir, &monitor, [&](std::unique_ptr<VolumeObject>) { ++volumes; });
        EXPECT_LT(monitor.clock.elapsed(), 20000) << "the read was still going";
        EXPECT_EQ(volumes, 0);
        QFile started(starts);
        ASSERT_TRUE(started.open(QIODevice::ReadOnly));
        EXPECT_EQ(started.readAll(), QByteArray("started\n")) << "the folder was given to more than one program";
        // (The lines that name the folder: one that leaves a file out would too.)
        const QStringList lines = linesWith(workstationLines(log.lines().mid(before)), dir);
        EXPECT_EQ(lines.size(), 1) << log.dump();
        if (!lines.isEmpty()) {
            EXPECT_TRUE(
                lines[0].startsWith(QStringLiteral("The DICOM folder %1 is read no further: the reader program %2")
                                        .arg(dir, QString::fromLatin1(c.said).replace(QStringLiteral("%1"), dir))))
                << lines[0].toStdString();
        }
        EXPECT_EQ(readerChildren(), 0);
    }
}

// A program that ends while a child of its holds its channel open ends its run: finished where
// it said it was done and exited cleanly, failed where it exited with a code of its own, and
// its child goes with it. (The program proper cannot fork; a library taken over in it could
// hand its channel on.)
TEST_F(ReaderProgram, RunEndsWithTheProgramWhoeverHoldsItsChannel)
{
    struct Case
    {
        const char* name;
        const char* code;
        readerio::RunEnd::Kind kind;
        const char* why;
    };
    const Case cases[] = {
        {"done, then exits", "0", readerio::RunEnd::Kind::Finished, ""},
        {"exits with a code", "3", readerio::RunEnd::Kind::Failed, "ended with exit code 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnvironment code("TARVEX_STANDIN_SIZE", c.code);
        const int before = log.lines().size();
        // Far beyond what the run takes: the no-progress limit is a minute, and the channel stays
        // open; only the program's end ends the run before this.
        StopAfter monitor(15000);
        const readerio::RunEnd end = runStandIn("heir", &monitor);
        EXPECT_EQ(end.kind, c.kind) << end.why.toStdString();
        EXPECT_EQ(end.why, QLatin1String(c.why));
        EXPECT_FALSE(end.endedByWorkstation);
        const QStringList heir = programLines(log.lines().mid(before), QStringLiteral("heir: "));
        ASSERT_EQ(heir.size(), 1) << log.dump();
        const pid_t child = pid_t(heir[0].section(QLatin1Char(' '), 1).toInt());
        ASSERT_GT(child, 0) << heir[0].toStdString();
        bool gone = false;
        for (int i = 0; i < 500 && !gone; ++i) {
            gone = !stillThere(child);
            if (!gone)
                ::usleep(10 * 1000);
        }
        EXPECT_TRUE(gone) << "the child that held the channel is left behind";
    }
}

// A program that closes its channel and does not exit is ended by the workstation, and says so.
TEST_F(ReaderProgram, ProgramThatDoesNotExitAfterClosingItsChannelIsEndedByTheWorkstation)
{
    const readerio::RunEnd end = runStandIn("linger");
    EXPECT_EQ(end.kind, readerio::RunEnd::Kind::Failed);
    EXPECT_EQ(end.why, QStringLiteral("did not exit after closing its channel"));
    EXPECT_TRUE(end.endedByWorkstation);
}

namespace {

// The CPU time the calling thread has used, in milliseconds.
qint64 threadCpuMs()
{
    timespec t {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return qint64(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// How the thread of the events turned: a timer of 10 ms on it, from its making on. `late` is
// the timer's greatest lateness (any wait: work on the thread, or a machine too busy to run it);
// `busy` the most CPU time the thread spent between two ticks, which is what work on the thread
// costs a window, whatever else the machine runs. `onTick` is called with the time of each tick.
struct EventLateness
{
    explicit EventLateness(std::function<void(qint64)> onTick = {})
    {
        clock.start();
        lastCpu = threadCpuMs();
        tick.setInterval(10);
        QObject::connect(&tick, &QTimer::timeout, [this, onTick] {
            mark();
            ++ticks;
            if (onTick)
                onTick(last);
        });
        tick.start();
    }
    // Stops the timer, the time since its last tick counted.
    void stop()
    {
        mark();
        tick.stop();
    }

    QElapsedTimer clock;
    QTimer tick;
    qint64 last = 0, late = 0, lastCpu = 0, busy = 0;
    int ticks = 0;

private:
    void mark()
    {
        const qint64 now = clock.elapsed(), cpu = threadCpuMs();
        late = std::max(late, now - last - 10);
        busy = std::max(busy, cpu - lastCpu);
        last = now;
        lastCpu = cpu;
    }
};

struct Stall
{
    qint64 late = 0, busy = 0;
};

// How the thread of the events turned while `work` ran on another thread and until what it
// posted was taken (see EventLateness).
template <typename Work> Stall longestStall(const Work& work)
{
    std::atomic<bool> finished {false};
    std::thread worker([&] {
        work();
        finished = true;
    });
    qint64 finishedAt = -1;
    QEventLoop loop;
    EventLateness lateness([&](qint64 now) {
        if (finished && finishedAt < 0)
            finishedAt = now;
        if (finishedAt >= 0 && now - finishedAt > 300)
            loop.quit();
    });
    loop.exec();
    worker.join();
    QCoreApplication::processEvents();
    lateness.stop();
    return {lateness.late, lateness.busy};
}

} // namespace

// A program that writes 200,000 log lines: the first of them reach the log, marked as the
// program's, then one line counts the rest; and the thread of the events, to which a log
// window posts each line it shows, never stalls more than 100 ms.
TEST_F(ReaderProgram, ChatterIsBoundedAndMarked)
{
    constexpr int kLines = 200000;
    // As the log window takes a line: posted to the thread of the events, where laying it out
    // costs some tens of microseconds (20 stand for it here).
    QStringList pane;
    const int window = tarvex::log::subscribe([&pane](const QString& line) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [&pane, line] {
                pane << line;
                QElapsedTimer layout;
                layout.start();
                while (layout.nsecsElapsed() < 20000) { }
            },
            Qt::QueuedConnection);
    });
    ScopedEnvironment size("TARVEX_STANDIN_SIZE", QByteArray::number(kLines));
    readerio::RunEnd end;
    const Stall stall = longestStall([&] { end = runStandIn("chatter"); });
    tarvex::log::unsubscribe(window);
    QCoreApplication::processEvents();
    // The thread never works 100 ms on end (all the lines at once took it seconds); the wait
    // that a busy machine adds is bounded more loosely.
    EXPECT_LT(stall.busy, 100);
    EXPECT_LT(stall.late, 1000);
    EXPECT_EQ(end.kind, readerio::RunEnd::Kind::Finished) << end.why.toStdString();
    const QStringList shown = programLines(log.lines(), QStringLiteral("chatter line "));
    ASSERT_EQ(shown.size(), int(readerio::kLoggedLinesARun)) << shown.size();
    EXPECT_EQ(shown.front(), QStringLiteral("chatter line 0 of a program that talks and talks"));
    EXPECT_EQ(linesWith(log.lines(), QStringLiteral("left out")),
        QStringList {QStringLiteral("%1 more lines of the reader program were left out")
                         .arg(kLines - int(readerio::kLoggedLinesARun))});
    EXPECT_GE(pane.size(), int(readerio::kLoggedLinesARun));
}

// An export on the thread of the events (it is modal) onto a slow disk: the events go on
// while the programs write, so the window keeps painting.
TEST_F(ReaderProgram, ExportOnASlowDiskKeepsTheEventsGoing)
{
    std::unique_ptr<VolumeObject> volume = smallVolume(folder(QStringLiteral("source")), 2);
    ASSERT_TRUE(volume);
    const QString target = folder(QStringLiteral("target"));
    ScopedEnvironment slow("TARVEX_READER_TEST_SLOW_DISK_MS", "400");
    EventLateness lateness;
    EXPECT_TRUE(writeDicomSeries(*volume, target)) << log.dump();
    lateness.stop();
    // Four steps of 400 ms at least (two runs of slices written, two files brought to the disk),
    // through which the timer kept ticking (a thread that waits for the programs does not).
    EXPECT_GE(lateness.clock.elapsed(), 1600);
    EXPECT_GT(lateness.ticks, 50);
    EXPECT_LT(lateness.busy, 100);
    EXPECT_LT(lateness.late, 1000);
    EXPECT_EQ(QDir(target + QStringLiteral("/Exported")).entryList(QDir::Files).size(), 2);
}

// Memory as the machine counts it, against one budget for every program running: shared
// memory written but never mapped counts (it shows in no resident count), two programs
// within the budget each and over it together are ended, and the program's own data limit is
// set.
TEST_F(ReaderProgram, MemoryIsCountedAgainstOneBudget)
{
    constexpr uint64_t kBudget = 160u << 20;
    readerio::setMemoryBudgetOverride(kBudget);
    struct BudgetReset
    {
        ~BudgetReset() { readerio::setMemoryBudgetOverride(0); }
    } budgetReset;
    const QString overBudget = QStringLiteral("took more than 160 MB of memory");
    {
        SCOPED_TRACE("one program over the budget");
        ScopedEnvironment size("TARVEX_STANDIN_SIZE", "256");
        StopAfter monitor(20000);
        QElapsedTimer clock;
        clock.start();
        const readerio::RunEnd end = runStandIn("hog", &monitor);
        EXPECT_EQ(end.kind, readerio::RunEnd::Kind::Failed);
        EXPECT_TRUE(end.why.startsWith(overBudget)) << end.why.toStdString();
        EXPECT_LT(clock.elapsed(), 10000);
    }
    {
        SCOPED_TRACE("two programs within the budget each, over it together");
        ScopedEnvironment standIn("TARVEX_READER", TARVEX_READER_STANDIN);
        ScopedEnvironment playing("TARVEX_STANDIN", "hog");
        ScopedEnvironment size("TARVEX_STANDIN_SIZE", "100");
        readerio::Job job;
        job.dicom.folder = "/nonexistent";
        StopAfter first(10000), second(10000);
        readerio::RunEnd ends[2];
        std::thread other([&] { ends[1] = readerio::runReader(job, -1, &second, {}); });
        ends[0] = readerio::runReader(job, -1, &first, {});
        other.join();
        // One is ended, or (when the other's start came late, once the first held most of the
        // budget) not started.
        int ended = 0;
        for (const readerio::RunEnd& end : ends)
            ended += end.kind == readerio::RunEnd::Kind::Failed &&
                             (end.why.startsWith(overBudget) ||
                                 end.why.startsWith(QStringLiteral("was not started: too little memory")))
                         ? 1
                         : 0;
        EXPECT_GE(ended, 1) << ends[0].why.toStdString() << " / " << ends[1].why.toStdString();
    }
    {
        SCOPED_TRACE("one program within the budget");
        ScopedEnvironment size("TARVEX_STANDIN_SIZE", "100");
        StopAfter monitor(2000);
        const readerio::RunEnd end = runStandIn("hog", &monitor);
        EXPECT_EQ(end.kind, readerio::RunEnd::Kind::Stopped) << end.why.toStdString();
    }
    {
        SCOPED_TRACE("the program's data limit");
        const readerio::RunEnd end = runStandIn("limits");
        EXPECT_EQ(end.kind, readerio::RunEnd::Kind::Finished) << end.why.toStdString();
        const QStringList limit = programLines(log.lines(), QStringLiteral("data limit: "));
        ASSERT_EQ(limit.size(), 1) << log.dump();
        EXPECT_NE(limit[0], QStringLiteral("data limit: none"));
        const QStringList descriptors = programLines(log.lines(), QStringLiteral("descriptor limit: "));
        ASSERT_EQ(descriptors.size(), 1) << log.dump();
        EXPECT_EQ(descriptors[0], QStringLiteral("descriptor limit: %1").arg(readerio::kProgramDescriptors));
        // The address space, bounded but where a sanitizer reserves its own as it runs.
        const QStringList space = programLines(log.lines(), QStringLiteral("address space limit: "));
        ASSERT_EQ(space.size(), 1) << log.dump();
        EXPECT_EQ(space[0] == QStringLiteral("address space limit: none"), bool(TARVEX_TEST_ASAN))
            << space[0].toStdString();
    }
    EXPECT_EQ(readerChildren(), 0);
}

// The shipped program carries no test hooks: the names of their variables are not in it, and
// one set does nothing (the program built for the tests has them).
TEST_F(ReaderProgram, ShippedProgramHasNoTestHooks)
{
    auto holds = [](const char* program, const char* text) {
        QFile file(QString::fromLocal8Bit(program));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << program;
        return file.readAll().contains(text);
    };
    EXPECT_FALSE(holds(TARVEX_READER_SHIPPED, "TARVEX_READER_TEST_"));
    EXPECT_TRUE(holds(TARVEX_READER_TESTHOOKS, "TARVEX_READER_TEST_CRASH_AT"));

    const QString dir = folder(QStringLiteral("shipped"));
    makeSeries(dir, QJsonArray {series("a", 0)});
    ScopedEnvironment shipped("TARVEX_READER", TARVEX_READER_SHIPPED);
    ScopedEnvironment crash("TARVEX_READER_TEST_CRASH_AT", "a001.dcm");
    ScopedEnvironment kill("TARVEX_READER_TEST_KILL_AFTER_PROGRESS", "1");
    const auto volumes = readDicomSeriesFolder(dir);
    EXPECT_EQ(namesOf(volumes), std::multiset<std::string> {"a"}) << log.dump();
    EXPECT_TRUE(log.lines().isEmpty()) << log.dump();
}

// ---- programs kept ready, and what they say ----
// (What a confined program may not do is in ReaderConfinementTest.cpp.)

namespace {

// The reader programs this process started and that are there now.
std::set<qint64> readerChildrenPids()
{
    std::set<qint64> pids;
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        const QString text = statusOf(pid.toLongLong());
        if (text.contains(QStringLiteral("\nPPid:\t%1\n").arg(::getpid())) &&
            text.startsWith(QStringLiteral("Name:\ttarvex-reader")))
            pids.insert(pid.toLongLong());
    }
    return pids;
}

// Waits (at most 10 s) until `count` programs are kept ready and are this process's only
// reader programs; their processes.
std::set<qint64> programsKeptReady(size_t count)
{
    QElapsedTimer timer;
    timer.start();
    std::set<qint64> pids = readerChildrenPids();
    while (timer.elapsed() < 10000 && (readerio::programsReady() != count || pids.size() != count)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pids = readerChildrenPids();
    }
    EXPECT_EQ(readerio::programsReady(), count);
    EXPECT_EQ(pids.size(), count);
    return pids;
}

// Ends the programs kept ready when a test ends, whichever way.
struct NoneKeptReadyAfter
{
    ~NoneKeptReadyAfter() { readerio::keepProgramsReady(0); }
};

} // namespace

// Programs kept ready wait unconfined and idle until a job takes one; that one confines itself
// as a fresh one does before it reads, and the others stay waiting. When none is wanted any
// more, they all end.
TEST_F(ReaderProgram, ProgramKeptReadyTakesAJobAndConfinesItselfForIt)
{
    const NoneKeptReadyAfter cleanUp;
    const QString dir = folder(QStringLiteral("ready"));
    makeSeries(dir, QJsonArray {series("a", 0)});
    readerio::setNoProgressSecondsOverride(3);
    // Set before they start: they are started with the environment a fresh program would get.
    ScopedEnvironment hook("TARVEX_READER_TEST_HANG_AT", "a001.dcm");
    readerio::keepProgramsReady(2);
    const std::set<qint64> ready = programsKeptReady(2);
    ASSERT_EQ(ready.size(), 2u);
    for (qint64 pid : ready) {
        const QString status = statusOf(pid);
        EXPECT_TRUE(status.contains(QStringLiteral("\nSeccomp:\t0\n"))) << status.toStdString();
    }

    std::thread reading([&] { readDicomSeriesFolder(dir); });
    qint64 confined = -1;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 2500 && confined < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        for (qint64 pid : ready)
            if (statusOf(pid).contains(QStringLiteral("\nSeccomp:\t2\n")))
                confined = pid;
    }
    // No other program was started for the job, and the other one still waits (the folder's
    // read goes on in it once the first is ended at the limit).
    const std::set<qint64> during = readerChildrenPids();
    QString other;
    for (qint64 pid : ready)
        if (pid != confined)
            other = statusOf(pid);
    reading.join();
    ASSERT_GT(confined, 0) << "no program kept ready took the job";
    EXPECT_EQ(during, ready);
    EXPECT_TRUE(other.contains(QStringLiteral("\nSeccomp:\t0\n"))) << other.toStdString();

    readerio::keepProgramsReady(0);
    EXPECT_EQ(readerio::programsReady(), 0u);
    EXPECT_EQ(readerChildren(), 0);
}

// A program kept ready is taken only while it is what a fresh start would give: another program
// file (here a script that notes each start), or one that died while it waited, is not given
// the job; a fresh program is, and loads the folder. Nothing that ended is left unreaped.
TEST_F(ReaderProgram, ProgramKeptReadyThatDiffersOrDiedIsNotTaken)
{
    const NoneKeptReadyAfter cleanUp;
    const QString dir = folder(QStringLiteral("series"));
    makeSeries(dir, QJsonArray {series("a", 0), series("b", 100)});
    const std::multiset<std::string> both {"a", "b"};

    // Died while it waited (killed from outside): reaped and replaced without a job coming,
    // not left a zombie; the folder still loads.
    readerio::keepProgramsReady(1);
    std::set<qint64> ready = programsKeptReady(1);
    ASSERT_EQ(ready.size(), 1u);
    const pid_t killed = pid_t(*ready.begin());
    ASSERT_EQ(::kill(killed, SIGKILL), 0);
    QElapsedTimer dying;
    dying.start();
    while (stillThere(killed) && dying.elapsed() < 10000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(stillThere(killed));
    ready = programsKeptReady(1);
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_NE(*ready.begin(), qint64(killed));
    EXPECT_EQ(namesOf(readDicomSeriesFolder(dir)), both) << log.dump();

    // Another program file than the one kept ready: a fresh start of that file takes the job.
    ready = programsKeptReady(1);
    ASSERT_EQ(ready.size(), 1u);
    const QString started = root + QStringLiteral("/started.txt");
    const QString wrapper = root + QStringLiteral("/reader-wrapper.sh");
    loadertest::writeText(wrapper, QStringLiteral("#!/bin/sh\necho $$ >> '%1'\nexec '%2' \"$@\"\n")
                                       .arg(started, QString::fromUtf8(TARVEX_READER_TESTHOOKS))
                                       .toUtf8()
                                       .constData());
    ASSERT_EQ(::chmod(QFile::encodeName(wrapper).constData(), 0755), 0);
    {
        ScopedEnvironment other("TARVEX_READER", QFile::encodeName(wrapper));
        EXPECT_EQ(namesOf(readDicomSeriesFolder(dir)), both) << log.dump();
    }
    EXPECT_EQ(bytesOf(started).trimmed().split('\n').size(), 1);
    // The one kept ready did not fit the job and was ended.
    QElapsedTimer timer;
    timer.start();
    while (stillThere(pid_t(*ready.begin())) && timer.elapsed() < 5000)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(stillThere(pid_t(*ready.begin())));

    readerio::keepProgramsReady(0);
    EXPECT_EQ(readerChildren(), 0);
}

namespace {

// The first of the C library's tunables a process was started with ("" when none). The C
// library splits the value in place while it starts, ending each tunable where its ':' stood,
// so the whole value reads one way before that and another after; the first reads the same.
std::string firstTunableOf(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/environ").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray& entry : file.readAll().split('\0'))
        if (entry.startsWith("GLIBC_TUNABLES="))
            return entry.mid(15).split(':').front().toStdString();
    return {};
}

// The pids a start-noting wrapper (below) wrote, one a line.
std::set<qint64> pidsNoted(const QString& path)
{
    std::set<qint64> pids;
    for (const QByteArray& line : bytesOf(path).split('\n'))
        if (!line.trimmed().isEmpty())
            pids.insert(line.trimmed().toLongLong());
    return pids;
}

} // namespace

// The program kept for meshes waits with its allocator on huge pages, the others without: a
// mesh's load takes that one and starts none, a folder's read takes one of the others and leaves
// the mesh's waiting. Each program the runs took ends with its job; a program started since is
// one kept ready in its place, still waiting.
TEST_F(ReaderProgram, ProgramKeptForMeshesTakesMeshJobsOnly)
{
    const NoneKeptReadyAfter cleanUp;
    const QString started = root + QStringLiteral("/started.txt");
    const QString wrapper = root + QStringLiteral("/reader-wrapper.sh");
    loadertest::writeText(wrapper, QStringLiteral("#!/bin/sh\necho $$ >> '%1'\nexec '%2' \"$@\"\n")
                                       .arg(started, QString::fromUtf8(TARVEX_READER_TESTHOOKS))
                                       .toUtf8()
                                       .constData());
    ASSERT_EQ(::chmod(QFile::encodeName(wrapper).constData(), 0755), 0);
    ScopedEnvironment noting("TARVEX_READER", QFile::encodeName(wrapper));
    // One triangle, binary.
    std::string binary(84 + 50, '\0');
    binary[80] = 1;
    const float corners[12] = {0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0};
    std::memcpy(&binary[84], corners, sizeof corners);
    const QString stl = root + QStringLiteral("/one.stl");
    loadertest::writeText(stl, binary);
    const QString dir = folder(QStringLiteral("series"));
    makeSeries(dir, QJsonArray {series("a", 0)});

    // Both kinds waiting: which is which, by what each was started with.
    const auto bothWaiting = [&](qint64& forMeshes, qint64& other) {
        QElapsedTimer timer;
        timer.start();
        std::set<qint64> pids = readerChildrenPids();
        while (timer.elapsed() < 10000 &&
               (readerio::programsReady() != 1 || readerio::meshProgramsReady() != 1 || pids.size() != 2)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            pids = readerChildrenPids();
        }
        ASSERT_EQ(pids.size(), 2u);
        forMeshes = other = -1;
        for (qint64 pid : pids) {
            EXPECT_TRUE(statusOf(pid).contains(QStringLiteral("\nSeccomp:\t0\n"))) << statusOf(pid).toStdString();
            (firstTunableOf(pid) == "glibc.malloc.hugetlb=1" ? forMeshes : other) = pid;
        }
        ASSERT_GT(forMeshes, 0);
        ASSERT_GT(other, 0);
        EXPECT_EQ(firstTunableOf(other), "");
    };
    // No program was started for a job: every one noted is gone only where a run took it, and
    // the others still wait.
    std::set<qint64> taken;
    const auto noneStartedForAJob = [&] {
        for (qint64 pid : pidsNoted(started))
            EXPECT_EQ(stillThere(pid_t(pid)), taken.count(pid) == 0) << pid;
    };
    readerio::keepProgramsReady(1, 1);

    qint64 forMeshes = -1, other = -1;
    ASSERT_NO_FATAL_FAILURE(bothWaiting(forMeshes, other));
    const std::unique_ptr<MeshObject> mesh = readMeshFile(stl);
    ASSERT_NE(mesh, nullptr) << log.dump();
    EXPECT_EQ(mesh->getNumOfPrimitives(), 1u);
    taken.insert(forMeshes);
    EXPECT_FALSE(stillThere(pid_t(forMeshes)));
    EXPECT_TRUE(stillThere(pid_t(other)));
    noneStartedForAJob();

    ASSERT_NO_FATAL_FAILURE(bothWaiting(forMeshes, other));
    EXPECT_EQ(namesOf(readDicomSeriesFolder(dir)), std::multiset<std::string> {"a"}) << log.dump();
    taken.insert(other);
    EXPECT_FALSE(stillThere(pid_t(other)));
    EXPECT_TRUE(stillThere(pid_t(forMeshes)));
    EXPECT_EQ(firstTunableOf(forMeshes), "glibc.malloc.hugetlb=1");
    noneStartedForAJob();

    readerio::keepProgramsReady(0);
    EXPECT_EQ(readerio::programsReady() + readerio::meshProgramsReady(), 0u);
    EXPECT_EQ(readerChildren(), 0);
}

// What the program writes on its standard output and error reaches the log, each line marked
// as the program's: the first lines of a run, and a count of the rest; the workstation's own
// terminal gets none of it.
TEST_F(ReaderProgram, ProgramOutputGoesToTheLogMarkedAndCapped)
{
    const QString terminal = root + QStringLiteral("/terminal");
    const int capture = ::open(QFile::encodeName(terminal).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(capture, 0);
    std::fflush(stdout);
    std::fflush(stderr);
    const int out = ::dup(1), err = ::dup(2);
    ::dup2(capture, 1);
    ::dup2(capture, 2);
    ScopedEnvironment lines("TARVEX_STANDIN_LINES", "50");
    const readerio::RunEnd end = runStandIn("output");
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close(out);
    ::close(err);
    ::close(capture);
    EXPECT_EQ(end.kind, readerio::RunEnd::Kind::Finished) << end.why.toStdString();
    EXPECT_TRUE(bytesOf(terminal).isEmpty()) << bytesOf(terminal).toStdString();
    const QStringList shown = linesWith(log.lines(), QStringLiteral("The reader program wrote: "));
    EXPECT_EQ(shown.size(), 20) << log.dump();
    for (const QString& line : shown) {
        EXPECT_TRUE(line.startsWith(QStringLiteral("The reader program wrote: chatter on std"))) << line.toStdString();
    }
    EXPECT_EQ(linesWith(log.lines(), QStringLiteral("The reader program wrote 80 more lines, not shown")).size(), 1)
        << log.dump();
    // In a session and process group of its own.
    const QStringList session = programLines(log.lines(), QStringLiteral("session:"));
    ASSERT_EQ(session.size(), 1) << log.dump();
    EXPECT_EQ(session[0].toStdString(), "session: own session, own group");
}

// On a kernel without Landlock or without a seccomp filter the program still reads, and the
// workstation says once, in plain words, what is not confined.
TEST_F(ReaderProgram, MissingConfinementIsSaidOnce)
{
    struct Case
    {
        const char* without;
        const char* needle;
    };
    const Case cases[] = {
        {"landlock", "offers no Landlock"},
        {"seccomp", "offers no seccomp filter"},
        {"both", "runs unconfined"},
    };
    const QString dir = folder(QStringLiteral("unconfined"));
    makeSeries(dir, QJsonArray {series("a", 0)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.without);
        ScopedEnvironment without("TARVEX_READER_TEST_WITHOUT", c.without);
        const int before = log.lines().size();
        for (int run = 0; run < 2; ++run)
            EXPECT_EQ(namesOf(readDicomSeriesFolder(dir)), std::multiset<std::string> {"a"}) << log.dump();
        const QStringList added = log.lines().mid(before);
        ASSERT_EQ(added.size(), 1) << log.dump();
        EXPECT_TRUE(added[0].contains(QLatin1String(c.needle))) << added[0].toStdString();
    }
    // Confined, nothing is said.
    const int before = log.lines().size();
    EXPECT_EQ(namesOf(readDicomSeriesFolder(dir)), std::multiset<std::string> {"a"}) << log.dump();
    EXPECT_EQ(log.lines().size(), before) << log.dump();
}

// ---- the memory the programs may hold ----

namespace {

constexpr uint64_t kMiB = uint64_t(1) << 20;

// A control group's memory files, faked in a folder that the budget is read from instead of
// the workstation's own groups: cgroup v2's (memory.max, memory.current) or v1's
// (memory.limit_in_bytes, memory.usage_in_bytes), with memory.stat as each kernel writes it.
// Each file is replaced whole, as a watch may read it at any time.
class FakeMemoryGroup
{
public:
    FakeMemoryGroup(const QString& folder, bool unified)
        : folder_(folder)
        , unified_(unified)
    {
        QDir().mkpath(folder);
    }
    ~FakeMemoryGroup() { readerio::clearMemoryGroupsOverride(); }
    FakeMemoryGroup(const FakeMemoryGroup&) = delete;
    FakeMemoryGroup& operator=(const FakeMemoryGroup&) = delete;

    // `usage` counts the file cache (active and inactive) and the shared memory, as the kernel's.
    void set(uint64_t limit, uint64_t usage, uint64_t inactiveFile, uint64_t activeFile, uint64_t shmem)
    {
        const uint64_t anon = usage - inactiveFile - activeFile;
        if (unified_) {
            put(QStringLiteral("memory.max"), QByteArray::number(qulonglong(limit)) + '\n');
            put(QStringLiteral("memory.current"), QByteArray::number(qulonglong(usage)) + '\n');
            // "file" holds the shared memory as well, which the system cannot free.
            put(QStringLiteral("memory.stat"), QStringLiteral("anon %1\nfile %2\nshmem %3\nfile_mapped 0\n"
                                                              "inactive_anon %4\nactive_anon 0\ninactive_file %5\n"
                                                              "active_file %6\nunevictable 0\n")
                                                   .arg(anon - shmem)
                                                   .arg(inactiveFile + activeFile + shmem)
                                                   .arg(shmem)
                                                   .arg(anon)
                                                   .arg(inactiveFile)
                                                   .arg(activeFile)
                                                   .toLatin1());
        } else {
            put(QStringLiteral("memory.limit_in_bytes"), QByteArray::number(qulonglong(limit)) + '\n');
            put(QStringLiteral("memory.usage_in_bytes"), QByteArray::number(qulonglong(usage)) + '\n');
            // The group's own pages sit in a group below it: only the total_ fields count them.
            put(QStringLiteral("memory.stat"),
                QStringLiteral("cache 0\nrss 0\nshmem 0\ninactive_anon 0\nactive_anon 0\ninactive_file 0\n"
                               "active_file 0\nhierarchical_memory_limit %1\ntotal_cache %2\ntotal_rss %3\n"
                               "total_shmem %4\ntotal_inactive_anon %5\ntotal_active_anon 0\n"
                               "total_inactive_file %6\ntotal_active_file %7\n")
                    .arg(limit)
                    .arg(inactiveFile + activeFile + shmem)
                    .arg(anon - shmem)
                    .arg(shmem)
                    .arg(anon)
                    .arg(inactiveFile)
                    .arg(activeFile)
                    .toLatin1());
        }
        readerio::setMemoryGroupsOverride({QFile::encodeName(folder_).toStdString()});
    }
    QString folder() const { return folder_; }
    // cgroup v2's memory.high: a number, or "max".
    void setHigh(const QByteArray& text) { put(QStringLiteral("memory.high"), text); }

private:
    void put(const QString& name, const QByteArray& text)
    {
        const QString path = folder_ + QLatin1Char('/') + name;
        QFile file(path + QStringLiteral(".new"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write(text) == text.size());
        file.close();
        ASSERT_EQ(::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(path).constData()), 0);
    }

    QString folder_;
    bool unified_;
};

// The machine's MemAvailable in bytes.
uint64_t memoryAvailable()
{
    QFile meminfo(QStringLiteral("/proc/meminfo"));
    EXPECT_TRUE(meminfo.open(QIODevice::ReadOnly));
    const QRegularExpression available(
        QStringLiteral("^MemAvailable:\\s+(\\d+) kB$"), QRegularExpression::MultilineOption);
    return available.match(QString::fromLatin1(meminfo.readAll())).captured(1).toULongLong() * 1024;
}

struct BudgetReset
{
    ~BudgetReset() { readerio::setMemoryBudgetOverride(0); }
};

} // namespace

// A control group at its limit with its usage mostly file cache (a file of 400 MB written has
// the group's usage up by as much): the cache is room, as the kernel frees it when the group
// needs it, so a folder is read and a series written. A group whose usage is its own memory
// (shared memory included, which the v2 "file" field also counts) leaves no room: nothing is
// started, and the one line names the group and what it holds. For both hierarchies' files.
TEST_F(ReaderProgram, ControlGroupsFileCacheIsRoomForThePrograms)
{
    const QString dir = folder(QStringLiteral("series"));
    makeSeries(dir, QJsonArray {series("a", 0), series("b", 100)});
    std::unique_ptr<VolumeObject> volume = smallVolume(folder(QStringLiteral("source")));
    ASSERT_TRUE(volume);
    constexpr uint64_t kLimit = 512 * kMiB;
    // The group's room, not the machine's, is what limits the budget here.
    ASSERT_GT(memoryAvailable(), kLimit) << "this test needs more than 512 MB of memory available";
    struct Case
    {
        const char* name;
        bool unified;
    };
    const Case cases[] = {{"cgroup v2", true}, {"cgroup v1", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMemoryGroup group(
            root + QStringLiteral("/group-") + QString::fromLatin1(c.name).remove(QLatin1Char(' ')), c.unified);
        {
            SCOPED_TRACE("usage mostly file cache");
            // 4 KiB under the limit, 448 MiB of it file pages, 32 MiB shared memory.
            group.set(kLimit, kLimit - 4096, 384 * kMiB, 64 * kMiB, 32 * kMiB);
            EXPECT_EQ(readerio::memoryBudget(), (448 * kMiB + 4096) / 2);
            const int before = log.lines().size();
            EXPECT_EQ(namesOf(readDicomSeriesFolder(dir)), (std::multiset<std::string> {"a", "b"})) << log.dump();
            const QString target = folder(QStringLiteral("target-") + QLatin1String(c.unified ? "v2" : "v1"));
            EXPECT_TRUE(writeDicomSeries(*volume, target)) << log.dump();
            const QStringList added = log.lines().mid(before);
            ASSERT_EQ(added.size(), 1) << log.dump();
            EXPECT_TRUE(added[0].startsWith(QStringLiteral("Saving DICOM Done! The series is in %1/").arg(target)))
                << log.dump();
        }
        {
            SCOPED_TRACE("usage all the group's own");
            group.set(kLimit, kLimit, 0, 0, 300 * kMiB);
            EXPECT_EQ(readerio::memoryBudget(), 0u);
            const QString cause = QStringLiteral("the reader program was not started: too little memory is left "
                                                 "for it (the reader programs may hold 0 MB, half of what the "
                                                 "control group %1 leaves (512 MB of its limit of 512 MB in use, "
                                                 "besides the file cache the system frees))")
                                      .arg(group.folder());
            int before = log.lines().size();
            EXPECT_TRUE(readDicomSeriesFolder(dir).empty());
            EXPECT_EQ(log.lines().mid(before),
                QStringList {QStringLiteral("Cannot read the DICOM folder %1: %2").arg(QDir::cleanPath(dir), cause)});
            const QString target = folder(QStringLiteral("refused-") + QLatin1String(c.unified ? "v2" : "v1"));
            before = log.lines().size();
            EXPECT_FALSE(writeDicomSeries(*volume, target));
            EXPECT_EQ(log.lines().mid(before),
                QStringList {QStringLiteral("Saving DICOM failed: %1; nothing was kept in %2").arg(cause, target)});
            EXPECT_TRUE(entriesOf(target).isEmpty()) << entriesOf(target).join(QLatin1Char(' ')).toStdString();
        }
    }
    EXPECT_EQ(readerChildren(), 0);
}

namespace {

// Holds a memory watch's count back until its program holds shared memory (at most 10 s, and
// not once the program is gone): a count that began before the job's block was given then
// looks at a program that holds it.
void waitForProgramToHoldSharedMemory(pid_t pid)
{
    QElapsedTimer clock;
    clock.start();
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    while (clock.elapsed() < 10000) {
        DIR* dir = ::opendir(fds.c_str());
        if (!dir)
            return;
        bool holds = false;
        while (const dirent* entry = ::readdir(dir)) {
            char target[64] = {};
            const std::string link = fds + "/" + entry->d_name;
            holds = holds || (::readlink(link.c_str(), target, sizeof target - 1) > 0 &&
                                 std::strncmp(target, "/memfd:", 7) == 0);
        }
        ::closedir(dir);
        if (holds)
            return;
        ::usleep(5000);
    }
}

struct CountHookReset
{
    ~CountHookReset() { readerio::setBeforeProgramCountedHook(nullptr); }
};

} // namespace

// The shared memory an export hands its program is the workstation's copy of the volume, which
// the memory available counts already: it is not counted again as the program's, mapped and
// held as it may be, and the program's data limit leaves room to map it. A block of 128 MiB
// under a budget of 96 MiB; also for a count that began before the block was given and looks
// at the program once it holds it (a watch thread put aside on a loaded machine).
TEST_F(ReaderProgram, BlockGivenWithTheJobIsNotCountedAsTheProgramsMemory)
{
    readerio::setMemoryBudgetOverride(96 * kMiB);
    const BudgetReset budgetReset;
    const CountHookReset hookReset;
    ScopedEnvironment standIn("TARVEX_READER", TARVEX_READER_STANDIN);
    ScopedEnvironment playing("TARVEX_STANDIN", "given");
    constexpr size_t kBytes = 128 * kMiB;
    struct Case
    {
        const char* name;
        void (*beforeCount)(pid_t);
    };
    const Case cases[] = {
        {"counted as it comes", nullptr},
        {"a count begun before the block was given", waitForProgramToHoldSharedMemory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        readerio::setBeforeProgramCountedHook(c.beforeCount);
        const int before = log.lines().size();
        readerio::UniqueFd sealed;
        auto maker = [&](QString& failure) {
            std::string why;
            readerio::SharedBlock block = readerio::SharedBlock::create(kBytes, why);
            if (block.valid())
                std::memset(block.data(), 1, kBytes);
            if (block.valid())
                sealed = block.seal(why);
            if (!sealed.valid())
                failure = QString::fromStdString(why);
            return sealed.valid() ? sealed.get() : -1;
        };
        readerio::Job job;
        job.kind = readerio::JobKind::DicomExport;
        // Ends the run once the program has held the block for many of the watch's counts (one
        // every 50 ms), however long its start takes on a loaded machine.
        struct StopOnceHeld : LoadMonitor
        {
            StopOnceHeld(LogCapture& log, int before)
                : log(log)
                , before(before)
            {
                clock.start();
            }
            void reportProgress(unsigned) override { }
            bool stopRequested() const override
            {
                if (held.isValid())
                    return held.elapsed() > 1000;
                if (!linesWith(log.lines().mid(before), QStringLiteral("given: ")).isEmpty())
                    held.start();
                return clock.elapsed() > 60000;
            }
            LogCapture& log;
            const int before;
            QElapsedTimer clock;
            mutable QElapsedTimer held;
        } monitor(log, before);
        const readerio::RunEnd end = readerio::runReader(job, maker, &monitor, {});
        EXPECT_EQ(end.kind, readerio::RunEnd::Kind::Stopped) << end.why.toStdString() << "\n" << log.dump();
        EXPECT_EQ(programLines(log.lines().mid(before), QStringLiteral("given: ")),
            QStringList {QStringLiteral("given: %1 mapped").arg(kBytes)})
            << log.dump();
    }
}

// A program ended before its job was sent to it (what goes beside the job takes a while to
// make) is said to be ended for what ended it: the memory watch, or a signal from outside.
TEST_F(ReaderProgram, ProgramEndedBeforeItsJobIsSaidSo)
{
    struct Case
    {
        const char* name;
        bool byTheWatch; // else killed from outside
        const char* start;
        const char* end;
    };
    const Case cases[] = {
        {"memory watch", true,
            "took more than 0 MB of memory with the other programs running (half of the memory "
            "set aside for them in this process)",
            ""},
        {"killed", false, "was ended by signal 9", " before it took its job"},
    };
    const BudgetReset budgetReset;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        readerio::Job job;
        job.dicom.folder = "/nonexistent";
        bool gone = false;
        auto maker = [&](QString&) {
            const std::set<qint64> pids = readerChildrenPids();
            if (pids.size() != 1)
                return -1;
            if (c.byTheWatch)
                readerio::setMemoryBudgetOverride(1);
            else
                ::kill(pid_t(*pids.begin()), SIGKILL);
            QElapsedTimer timer;
            timer.start();
            while (!gone && timer.elapsed() < 10000) {
                gone = statusOf(*pids.begin()).contains(QStringLiteral("\nState:\tZ"));
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return -1;
        };
        const readerio::RunEnd end = readerio::runReader(job, maker, nullptr, {});
        readerio::setMemoryBudgetOverride(0);
        ASSERT_TRUE(gone) << "the program did not end";
        EXPECT_EQ(end.kind, readerio::RunEnd::Kind::Failed);
        EXPECT_TRUE(end.why.startsWith(QLatin1String(c.start)) && end.why.endsWith(QLatin1String(c.end)))
            << end.why.toStdString();
        EXPECT_EQ(end.endedByWorkstation, c.byTheWatch);
    }
}

namespace {

// The memfds this process holds, by inode, with the bytes of their blocks: what the
// workstation holds of a program's shared memory, read from /proc directly.
std::map<uint64_t, uint64_t> memfdsHeldHere()
{
    std::map<uint64_t, uint64_t> held;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return held;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        char target[64] = {};
        struct stat st;
        if (::readlink(link.c_str(), target, sizeof target - 1) > 0 && std::strncmp(target, "/memfd:", 7) == 0 &&
            ::stat(link.c_str(), &st) == 0)
            held[uint64_t(st.st_ino)] = uint64_t(st.st_blocks) * 512;
    }
    ::closedir(dir);
    return held;
}

// The workstation's own resident memory (anonymous and shared), from /proc/self/status.
uint64_t residentHere() { return statusBytes("RssAnon") + statusBytes("RssShmem"); }

} // namespace

// Memory a program holds where no resident count shows it is counted all the same, and the
// workstation holds none of it for the program: shared memory behind a mapping whose
// descriptor it closed, descriptors handed over beside a frame it never finishes (one waits,
// counted as the program's; a second is refused), its own shared memory beside the export's
// block (exempt as that block's pages only). Each of these is within the budget alone, and
// over it in all; the run is ended, well before the bound the test sets.
TEST_F(ReaderProgram, MemoryOutOfTheResidentCountsIsCounted)
{
    readerio::setMemoryBudgetOverride(96 * kMiB);
    const BudgetReset budgetReset;
    readerio::setNoProgressSecondsOverride(60);
    const QString overBudget = QStringLiteral("took more than 96 MB of memory");
    const QString hidden = QStringLiteral("held shared memory the workstation cannot count");
    const QString refused = QStringLiteral("sent an answer the workstation does not accept: descriptors without "
                                           "messages");
    struct Case
    {
        const char* name;
        const char* part;
        const char* size;
        bool export_;          // with an export's block of 128 MiB beside the job
        QStringList ends;      // how the run may be said to end (one of these)
        uint64_t mostHeldHere; // the most the workstation may hold of the program's memory
    };
    const Case cases[] = {
        // 8 x 32 MiB, 4 KiB of each mapped, each descriptor closed once written.
        {"shared memory behind a mapping only", "hidden", "32,8", false, {overBudget, hidden}, 0},
        // 60 MiB handed over with a header, 60 MiB held: neither alone is past the budget.
        {"one descriptor beside a frame never finished", "parked", "60,1", false, {overBudget}, 60 * kMiB},
        {"more descriptors beside it", "parked", "30,8", false, {overBudget, refused}, 30 * kMiB},
        {"shared memory of its own beside the export's block", "given-and-own", "", true, {overBudget, hidden}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnvironment standIn("TARVEX_READER", TARVEX_READER_STANDIN);
        ScopedEnvironment playing("TARVEX_STANDIN", c.part);
        ScopedEnvironment size("TARVEX_STANDIN_SIZE", c.size);
        const std::map<uint64_t, uint64_t> before = memfdsHeldHere();
        const uint64_t residentBefore = residentHere();
        readerio::UniqueFd sealed;
        uint64_t sealedInode = 0;
        auto maker = [&](QString& failure) {
            if (!c.export_)
                return -1;
            std::string why;
            readerio::SharedBlock block = readerio::SharedBlock::create(128 * kMiB, why);
            if (block.valid())
                std::memset(block.data(), 1, block.size());
            if (block.valid())
                sealed = block.seal(why);
            struct stat st;
            if (sealed.valid() && ::fstat(sealed.get(), &st) == 0)
                sealedInode = st.st_ino;
            if (!sealed.valid())
                failure = QString::fromStdString(why);
            return sealed.valid() ? sealed.get() : -1;
        };
        // Looks, at each turn of the run, at what the workstation holds of the program's.
        struct Watching : StopAfter
        {
            using StopAfter::StopAfter;
            bool stopRequested() const override
            {
                uint64_t held = 0;
                for (const auto& memfd : memfdsHeldHere())
                    if (!before->count(memfd.first) && memfd.first != *sealedInode)
                        held += memfd.second;
                most = std::max(most, held);
                return StopAfter::stopRequested();
            }
            const std::map<uint64_t, uint64_t>* before = nullptr;
            const uint64_t* sealedInode = nullptr;
            mutable uint64_t most = 0;
        } monitor(30000);
        monitor.before = &before;
        monitor.sealedInode = &sealedInode;
        readerio::Job job;
        job.dicom.folder = "/nonexistent";
        if (c.export_)
            job.kind = readerio::JobKind::DicomExport;
        const readerio::RunEnd end = readerio::runReader(job, maker, &monitor, {});
        EXPECT_EQ(end.kind, readerio::RunEnd::Kind::Failed) << end.why.toStdString() << "\n" << log.dump();
        bool named = false;
        for (const QString& start : c.ends)
            named = named || end.why.startsWith(start);
        EXPECT_TRUE(named) << end.why.toStdString();
        EXPECT_TRUE(end.endedByWorkstation);
        EXPECT_LE(monitor.most, c.mostHeldHere);
        sealed.reset();
        EXPECT_EQ(memfdsHeldHere(), before);
        // The test's own block of 128 MiB aside, the workstation did not take the memory on.
        if (!c.export_) {
            EXPECT_LT(residentHere(), residentBefore + 32 * kMiB);
        }
    }
    EXPECT_EQ(readerChildren(), 0);
}

// Page tables are kernel memory a program makes the kernel hold for it, and no data limit
// bounds them: a read-only private mapping touched once every 2 MiB, each page handed back,
// leaves a page table of 4 KiB per 2 MiB and nothing else. 400 MB of them against a budget of
// 200 MB: the program is ended and the line says so, or, where its address space is bounded
// (not in a sanitized build), it is refused the addresses before its tables reach the budget.
TEST_F(ReaderProgram, PageTablesCountAgainstTheBudget)
{
    readerio::setMemoryBudgetOverride(200 * kMiB);
    const BudgetReset budgetReset;
    ScopedEnvironment size("TARVEX_STANDIN_SIZE", "400");
    StopAfter monitor(60000);
    const readerio::RunEnd end = runStandIn("page-tables", &monitor);
    const QStringList tables = programLines(log.lines(), QStringLiteral("page tables: "));
    if (TARVEX_TEST_ASAN || end.kind == readerio::RunEnd::Kind::Failed) {
        EXPECT_EQ(end.kind, readerio::RunEnd::Kind::Failed) << log.dump();
        EXPECT_TRUE(end.why.startsWith(QStringLiteral("took more than 200 MB of memory ("))) << end.why.toStdString();
        EXPECT_TRUE(end.why.contains(QStringLiteral("of it the kernel's page tables)"))) << end.why.toStdString();
        EXPECT_TRUE(end.endedByWorkstation);
    } else {
        EXPECT_EQ(end.kind, readerio::RunEnd::Kind::Finished) << end.why.toStdString();
        ASSERT_EQ(tables.size(), 1) << log.dump();
        EXPECT_LT(tables[0].section(QLatin1Char(' '), 2, 2).toULongLong() * 1024, 200 * kMiB) << log.dump();
        EXPECT_EQ(programLines(log.lines(), QStringLiteral("refused: ")).size(), 1) << log.dump();
    }
    EXPECT_EQ(readerChildren(), 0);
}

// A program that hands the workstation its own end of the channel and exits is seen to go: the
// descriptor is refused and closed at once, not held while the run waits out the no-progress
// limit (set long here) for a channel that cannot close. The next run's volume is taken.
TEST_F(ReaderProgram, ChannelEndHandedBackIsRefusedAtOnce)
{
    readerio::setNoProgressSecondsOverride(60);
    {
        SCOPED_TRACE("its own end handed back");
        StopAfter monitor(120000);
        const readerio::RunEnd end = runStandIn("hand-back", &monitor);
        EXPECT_EQ(end.kind, readerio::RunEnd::Kind::Failed);
        EXPECT_EQ(end.why, QStringLiteral("sent an answer the workstation does not accept: a descriptor that is not "
                                          "sealed shared memory"));
    }
    {
        SCOPED_TRACE("a sound volume in the next run");
        int taken = 0;
        StopAfter monitor(30000);
        auto take = [&](readerio::Message& m, std::string& why) {
            readerio::VolumeHeader h;
            const bool sound = readerio::decodeVolumeHeader(m, h, why) && readerio::decodeVolume(m, h, why);
            taken += sound ? 1 : 0;
            monitor.stop = sound;
            return sound;
        };
        const readerio::RunEnd end = runStandIn("volume", &monitor, take);
        EXPECT_EQ(end.kind, readerio::RunEnd::Kind::Stopped) << end.why.toStdString();
        EXPECT_EQ(taken, 1);
    }
    EXPECT_EQ(readerChildren(), 0);
}

// The count of a program's memory from its /proc files, faked: anonymous pages resident and
// swapped out, a memfd it holds (by its blocks), the export's block (exempt, but for the pages
// the program wrote over), shared memory it maps without a descriptor (resident and swapped;
// whole where its file can be looked at), a descriptor the workstation holds for it, shared
// memory of another file. Each inode once. The sums are written out by hand.
TEST(ReaderMemoryCount, EveryFormOfMemoryIsCountedOnce)
{
    constexpr uint64_t kKiB = 1024;
    const std::string heap = "55d000000000-55d000400000 rw-p 00000000 00:00 0                  [heap]\n"
                             "Size:               4096 kB\nRss:                1000 kB\nAnonymous:          1000 kB\n"
                             "Swap:                500 kB\nVmFlags: rd wr mr mw me ac\n";
    const std::string held = "7f0000000000-7f0000400000 rw-s 00000000 00:01 111      /memfd:tarvex-reader (deleted)\n"
                             "Rss:                1000 kB\nAnonymous:             0 kB\nSwap:                  0 kB\n";
    // The export's block, mapped privately: 200 kB of it written over (anonymous).
    const std::string given = "7f0000400000-7f0000c00000 rw-p 00000000 00:01 222      /memfd:tarvex-reader (deleted)\n"
                              "Rss:                1500 kB\nAnonymous:           200 kB\nSwap:                  0 kB\n";
    const std::string hiddenMemfd =
        "7f0000c00000-7f0000c01000 r--s 00000000 00:01 333      /memfd:x (deleted)\n"
        "Rss:                   4 kB\nAnonymous:             0 kB\nSwap:               2048 kB\n";
    const std::string sharedAnonymous = "7f0001000000-7f0001100000 rw-s 00000000 00:01 444      /dev/zero (deleted)\n"
                                        "Rss:                 496 kB\nAnonymous:             0 kB\nSwap:      0 kB\n";
    const std::string library = "7f0002000000-7f0002100000 r-xp 00000000 08:01 555      /usr/lib/libc.so.6\n"
                                "Rss:                 900 kB\nAnonymous:             0 kB\nSwap:      0 kB\n";
    struct Case
    {
        const char* name;
        std::string status;
        std::string smaps;
        uint64_t fileBytes; // what map_files shows of a mapping's file (0: it cannot be looked at)
        uint64_t bytes;
        std::set<uint64_t> hidden;
    };
    const Case cases[] = {
        {"every form", "RssAnon:\t    1000 kB\nRssFile:\t 900 kB\nRssShmem:\t    3000 kB\nVmSwap:\t     500 kB\n",
            heap + held + given + hiddenMemfd + sharedAnonymous + library, 0,
            // anonymous 1000 + swapped 500 + held 4096 + waiting 8192 + behind mappings 4 + 2048 + 496
            // + other shared memory 3000 - (1000 + 1300 + 4 + 496)
            (1000 + 500 + 4096 + 8192 + 2052 + 496 + 200) * kKiB, {333, 444}},
        {"all swapped out", "RssAnon:\t0 kB\nRssShmem:\t0 kB\nVmSwap:\t2048 kB\n",
            "7f0000c00000-7f0000d00000 rw-s 00000000 00:01 333      /memfd:x (deleted)\n"
            "Rss:                   0 kB\nAnonymous:             0 kB\nSwap:               1024 kB\n",
            0, (2048 + 4096 + 8192 + 1024) * kKiB, {333}},
        // From maps (no page counts): the memfd held maps at most its blocks; the rest of the
        // shared memory resident is another file's.
        {"from maps alone", "RssAnon:\t0 kB\nRssShmem:\t5000 kB\n",
            "7f0000000000-7f0000400000 rw-s 00000000 00:01 111      /memfd:tarvex-reader (deleted)\n", 0,
            (4096 + 8192 + 5000 - 4096) * kKiB, {}},
        {"behind mappings, the whole file where it can be looked at", "RssAnon:\t0 kB\nRssShmem:\t4 kB\n", hiddenMemfd,
            256 * kMiB, (4096 + 8192) * kKiB + 256 * kMiB, {333}},
        // The kernel's memory the status shows: page tables, and their upper level on a kernel
        // that shows it.
        {"page tables", "RssAnon:\t100 kB\nVmPTE:\t409600 kB\nVmPMD:\t800 kB\nVmSwap:\t0 kB\n", "", 0,
            (100 + 409600 + 800 + 4096 + 8192) * kKiB, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        readerio::ProgramMemorySources in;
        in.status = c.status;
        in.smaps = c.smaps;
        in.byDescriptor = {{111, 4096 * kKiB}};
        in.givenInode = 222;
        in.waiting = {{666, 8192 * kKiB}};
        in.sharedMemoryDevice = "00:01";
        const uint64_t fileBytes = c.fileBytes;
        in.fileBytes = [fileBytes](const std::string&) { return fileBytes; };
        const readerio::ProgramMemoryCount count = readerio::countProgramMemory(in);
        EXPECT_EQ(count.bytes, c.bytes);
        EXPECT_EQ(count.hidden, c.hidden);
    }
}

// cgroup v2's memory.high, where it is below memory.max, is the group's room: past it the
// kernel throttles the whole group, the workstation with it. A program with too little room
// under it is not started, and the line names it.
TEST_F(ReaderProgram, ControlGroupsHighLimitIsItsRoom)
{
    ASSERT_GT(memoryAvailable(), 1200 * kMiB) << "this test needs more than 1200 MB of memory available";
    struct Case
    {
        const char* name;
        uint64_t max;
        QByteArray high;
        uint64_t used;
        uint64_t budget;
    };
    const Case cases[] = {
        {"high below max", 1024 * kMiB, "268435456\n", 200 * kMiB, (256 - 200) * kMiB / 2},
        {"high above max", 512 * kMiB, "1073741824\n", 200 * kMiB, (512 - 200) * kMiB / 2},
        {"no high limit", 1024 * kMiB, "max\n", 200 * kMiB, (1024 - 200) * kMiB / 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMemoryGroup group(root + QStringLiteral("/group"), true);
        group.set(c.max, c.used, 0, 0, 0);
        group.setHigh(c.high);
        EXPECT_EQ(readerio::memoryBudget(), c.budget);
    }
    FakeMemoryGroup group(root + QStringLiteral("/group"), true);
    group.set(1024 * kMiB, 250 * kMiB, 0, 0, 0);
    group.setHigh("268435456\n");
    const readerio::RunEnd end = runStandIn("descriptors");
    EXPECT_EQ(end.kind, readerio::RunEnd::Kind::Failed);
    EXPECT_EQ(end.why, QStringLiteral("was not started: too little memory is left for it (the reader programs may "
                                      "hold 3 MB, half of what the control group %1 leaves (250 MB of its high limit "
                                      "(memory.high) of 256 MB in use, besides the file cache the system frees))")
                           .arg(group.folder()));
}

// Programs are kept ready only while the budget has room for them: none is started while the
// control group has none (said once), and they are once it has.
TEST_F(ReaderProgram, ProgramsAreKeptReadyOnlyWithRoomForThem)
{
    const NoneKeptReadyAfter cleanUp;
    FakeMemoryGroup group(root + QStringLiteral("/group"), true);
    group.set(512 * kMiB, 512 * kMiB, 0, 0, 0);
    readerio::keepProgramsReady(2);
    // Past the quiet moment before the first start, and a few looks at the memory.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(readerio::programsReady(), 0u);
    EXPECT_TRUE(readerChildrenPids().empty());
    EXPECT_EQ(linesWith(log.lines(), QStringLiteral("No reader program is kept ready for the next file: the reader "
                                                    "programs may hold 0 MB of memory now"))
                  .size(),
        1)
        << log.dump();

    group.set(512 * kMiB, 256 * kMiB, 0, 0, 0);
    EXPECT_EQ(programsKeptReady(2).size(), 2u);
    readerio::keepProgramsReady(0);
    EXPECT_EQ(readerChildren(), 0);
}

// A program the workstation ended (for no progress on a slow disk, or because it did not exit
// after closing its channel) is said to be ended for that, naming the folder chosen, even where
// the disk has no room for a slice by then: that it ended without an answer is no sign of a
// full disk.
TEST_F(ReaderProgram, ExportEndedByTheWorkstationIsNotTakenForAFullDisk)
{
    std::unique_ptr<VolumeObject> volume = smallVolume(folder(QStringLiteral("source")), 2);
    ASSERT_TRUE(volume);
    const QString disk = folder(QStringLiteral("full-disk"));
    const tarvex::test::SmallDisk smallDisk(disk, "size=64k");
    ASSERT_TRUE(smallDisk.mounted()) << smallDisk.error();
    // Fills the disk: the last write is cut short.
    {
        QFile filler(disk + QStringLiteral("/filler"));
        ASSERT_TRUE(filler.open(QIODevice::WriteOnly));
        filler.write(QByteArray(64 * 1024, 'f'));
    }
    setDicomFreeSpaceProbe([](const QString&) { return qint64(1) << 40; });
    struct ProbeReset
    {
        ~ProbeReset() { setDicomFreeSpaceProbe({}); }
    } probeReset;
    readerio::setNoProgressSecondsOverride(2);
    struct Case
    {
        const char* name;
        const char* program; // the program the export runs
        const char* variable;
        const char* value;
        const char* said;
    };
    const Case cases[] = {
        {"no progress", TARVEX_READER_TESTHOOKS, "TARVEX_READER_TEST_SLOW_DISK_MS", "4000", "made no progress for 2 s"},
        {"did not exit", TARVEX_READER_STANDIN, "TARVEX_STANDIN", "linger", "did not exit after closing its channel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnvironment program("TARVEX_READER", c.program);
        ScopedEnvironment variable(c.variable, c.value);
        const int before = log.lines().size();
        EXPECT_FALSE(writeDicomSeries(*volume, disk));
        const QStringList added = workstationLines(log.lines().mid(before));
        ASSERT_EQ(added.size(), 1) << log.dump();
        EXPECT_TRUE(added[0].startsWith(QStringLiteral("Saving DICOM failed: the reader program %1").arg(c.said)) &&
                    added[0].endsWith(QStringLiteral("; nothing was kept in %1").arg(disk)))
            << added[0].toStdString();
        EXPECT_EQ(entriesOf(disk), QStringList {QStringLiteral("filler")});
    }
}

// A workstation started with its standard output and error closed has the program's channel
// made on those descriptors: the program still gets it as its descriptor 3, and its output
// pipe as 1 and 2.
TEST_F(ReaderProgram, ChannelOnTheStandardDescriptorsReachesTheProgram)
{
    std::fflush(stdout);
    std::fflush(stderr);
    const int out = ::fcntl(1, F_DUPFD_CLOEXEC, 10), err = ::fcntl(2, F_DUPFD_CLOEXEC, 10);
    ASSERT_GE(out, 0);
    ASSERT_GE(err, 0);
    ::close(1);
    ::close(2);
    const readerio::RunEnd end = runStandIn("descriptors");
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::close(out);
    ::close(err);
    EXPECT_EQ(end.kind, readerio::RunEnd::Kind::Finished) << end.why.toStdString();
    const QStringList listed = programLines(log.lines(), QStringLiteral("descriptors:"));
    ASSERT_EQ(listed.size(), 1) << log.dump();
    EXPECT_EQ(listed[0].toStdString(), "descriptors: 0 1 2 3") << log.dump();
}

// ---- the workstation's reading of the answers ----

namespace {

// What the descriptor sent with a volume is.
enum class Voxels
{
    Sealed,              // shared memory sealed as the program seals it
    Unsealed,            // shared memory without seals
    SealedAgainstResize, // sealed against shrinking and growing, not against writing
    SealedAgainstWrite,  // sealed against writing only
    Pipe,                // the reading end of a pipe that holds the voxels
    File,                // a file of the file system (tmpfs) that holds them
};

// A Volume message as the program sends it, its voxels behind a descriptor of the given kind.
readerio::Message volumeMessage(
    const readerio::VolumeHeader& h, size_t voxelBytes, Voxels kind = Voxels::Sealed, const std::string& extra = {})
{
    readerio::Message m;
    m.type = readerio::MessageType::Volume;
    m.payload = readerio::encodeVolumeHeader(h) + extra;
    std::string why;
    readerio::SharedBlock block = readerio::SharedBlock::create(std::max<size_t>(voxelBytes, 1), why);
    EXPECT_TRUE(block.valid()) << why;
    auto* voxels = reinterpret_cast<short*>(block.data());
    for (size_t i = 0; i < voxelBytes / 2; ++i)
        voxels[i] = short(i * 3 - 7);
    auto written = [&](int fd) {
        EXPECT_EQ(::write(fd, voxels, voxelBytes), ssize_t(voxelBytes));
        return fd;
    };
    switch (kind) {
    case Voxels::Sealed:
        m.descriptor = block.seal(why);
        break;
    case Voxels::Unsealed:
        m.descriptor.reset(written(::memfd_create("unsealed", MFD_CLOEXEC)));
        break;
    case Voxels::SealedAgainstResize:
    case Voxels::SealedAgainstWrite:
        m.descriptor.reset(written(::memfd_create("partly sealed", MFD_CLOEXEC | MFD_ALLOW_SEALING)));
        EXPECT_EQ(::fcntl(m.descriptor.get(), F_ADD_SEALS,
                      kind == Voxels::SealedAgainstWrite ? F_SEAL_WRITE : F_SEAL_SHRINK | F_SEAL_GROW),
            0);
        break;
    case Voxels::Pipe: {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        written(ends[1]);
        ::close(ends[1]);
        m.descriptor.reset(ends[0]);
        break;
    }
    case Voxels::File: {
        const std::string path = "/dev/shm/tarvex-reader-test-" + std::to_string(::getpid());
        m.descriptor.reset(written(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)));
        ::unlink(path.c_str());
        break;
    }
    }
    return m;
}

readerio::VolumeHeader soundHeader()
{
    readerio::VolumeHeader h;
    h.seriesId = "1.2.3";
    h.name = "Doe^Jane";
    h.modality = "MR";
    const uint64_t size[3] = {4, 3, 2};
    const double origin[3] = {10, -20, 30}, spacing[3] = {0.5, 0.75, 2};
    const double c = std::cos(0.3), s = std::sin(0.3);
    const double direction[9] = {c, -s, 0, s, c, 0, 0, 0, 1};
    std::copy(size, size + 3, h.size);
    std::copy(origin, origin + 3, h.origin);
    std::copy(spacing, spacing + 3, h.spacing);
    std::copy(direction, direction + 9, h.direction);
    h.tags = {{"0010|0010", "Doe^Jane"}};
    h.valueScale.perVoxel = 1e-6 / 0.02613;
    h.valueScale.dose = true;
    h.valueScale.doseUnits = "GY";
    h.valueScale.doseType = "PHYSICAL";
    h.valueScale.doseSummationType = "PLAN";
    return h;
}

} // namespace

TEST(ReaderAnswers, SoundVolumeIsTakenAsSent)
{
    const readerio::VolumeHeader h = soundHeader();
    readerio::Message m = volumeMessage(h, 4 * 3 * 2 * 2);
    std::string series, why;
    std::unique_ptr<VolumeObject> v = readerio::decodeVolume(m, series, why);
    ASSERT_TRUE(v) << why;
    EXPECT_EQ(series, "1.2.3");
    EXPECT_STREQ(v->getName(), "Doe^Jane");
    EXPECT_EQ(v->getModality(), "MR");
    EXPECT_EQ(v->getTagValue("0010|0010"), "Doe^Jane");
    const VoxelValueScale& scale = v->getValueScale();
    EXPECT_EQ(scale.perVoxel, h.valueScale.perVoxel);
    EXPECT_TRUE(scale.dose);
    EXPECT_EQ(scale.doseUnits, "GY");
    EXPECT_EQ(scale.doseType, "PHYSICAL");
    EXPECT_EQ(scale.doseSummationType, "PLAN");
    ASSERT_EQ(v->width() * v->height() * v->depth(), 24u);
    for (int a = 0; a < 3; ++a) {
        EXPECT_DOUBLE_EQ(v->getOrigin()[a], h.origin[a]);
        EXPECT_DOUBLE_EQ(v->getSpacing()[a], h.spacing[a]);
        for (int b = 0; b < 3; ++b)
            EXPECT_NEAR(v->getDirections()(a, b), h.direction[3 * a + b], 1e-12);
    }
    const short* p = v->getImage()->GetBufferPointer();
    for (int i = 0; i < 24; ++i)
        ASSERT_EQ(p[i], short(i * 3 - 7)) << i;
}

TEST(ReaderAnswers, VolumesThatFailACheckBuildNothing)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        const char* name;
        void (*change)(readerio::VolumeHeader&);
        long voxelBytesDelta; // the shared memory's size against the voxels announced
        Voxels voxels;
        const char* extra; // bytes after the description
        const char* needle;
    };
    static double nanValue;
    nanValue = nan;
    const auto same = [](readerio::VolumeHeader&) {};
    const Case cases[] = {
        {"memory smaller than the voxels", same, -2, Voxels::Sealed, "", "another size"},
        {"memory larger than the voxels", same, 2, Voxels::Sealed, "", "another size"},
        {"memory not sealed", same, 0, Voxels::Unsealed, "", "not sealed"},
        {"memory sealed against resizing only", same, 0, Voxels::SealedAgainstResize, "", "not sealed"},
        {"memory sealed against writing only", same, 0, Voxels::SealedAgainstWrite, "", "not sealed"},
        {"a pipe, not shared memory", same, 0, Voxels::Pipe, "", "not sealed"},
        {"a file, not shared memory", same, 0, Voxels::File, "", "not sealed"},
        {"no voxels along an axis", [](readerio::VolumeHeader& h) { h.size[1] = 0; }, 0, Voxels::Sealed, "",
            "voxels along"},
        {"a side past 2^20", [](readerio::VolumeHeader& h) { h.size[2] = (1u << 20) + 1; }, 0, Voxels::Sealed, "",
            "voxels along"},
        // Each side allowed, their product 2^60 voxels.
        {"sides whose product passes 2^40",
            [](readerio::VolumeHeader& h) { h.size[0] = h.size[1] = h.size[2] = 1u << 20; }, 0, Voxels::Sealed, "",
            "larger than any memory"},
        // 2^40 voxels, 2 TiB: within the product's bound, past half of any test machine's memory.
        {"2^40 voxels",
            [](readerio::VolumeHeader& h) {
                h.size[0] = h.size[1] = 1u << 20;
                h.size[2] = 1;
            },
            0, Voxels::Sealed, "", "more than the reader program may hold"},
        {"origin not finite", [](readerio::VolumeHeader& h) { h.origin[2] = nanValue; }, 0, Voxels::Sealed, "",
            "position"},
        {"origin beyond 1 km", [](readerio::VolumeHeader& h) { h.origin[0] = 2e6; }, 0, Voxels::Sealed, "", "position"},
        {"spacing zero", [](readerio::VolumeHeader& h) { h.spacing[1] = 0; }, 0, Voxels::Sealed, "", "spacing"},
        {"direction singular", [](readerio::VolumeHeader& h) { h.direction[8] = 0; }, 0, Voxels::Sealed, "",
            "orientation"},
        {"bytes after the description", same, 0, Voxels::Sealed, "x", "damaged"},
        // More than the program's own reader sends: 290 values of 60,000 bytes.
        {"tags past 16 MiB",
            [](readerio::VolumeHeader& h) {
                for (int i = 0; i < 290; ++i)
                    h.tags.emplace_back("7001|" + std::to_string(1000 + i), std::string(60000, 't'));
            },
            0, Voxels::Sealed, "", "more than 16 MiB of tags"},
        {"voxels that stand for nothing", [](readerio::VolumeHeader& h) { h.valueScale.perVoxel = 0; }, 0,
            Voxels::Sealed, "", "no finite amount"},
        {"voxels that stand for less than nothing", [](readerio::VolumeHeader& h) { h.valueScale.perVoxel = -1e-6; }, 0,
            Voxels::Sealed, "", "no finite amount"},
        {"voxels that stand for NaN", [](readerio::VolumeHeader& h) { h.valueScale.perVoxel = nanValue; }, 0,
            Voxels::Sealed, "", "no finite amount"},
        {"voxels that stand for infinity",
            [](readerio::VolumeHeader& h) { h.valueScale.perVoxel = std::numeric_limits<double>::infinity(); }, 0,
            Voxels::Sealed, "", "no finite amount"},
        {"dose units past the text limit",
            [](readerio::VolumeHeader& h) { h.valueScale.doseUnits.assign(readerio::kLargestText + 1, 'G'); }, 0,
            Voxels::Sealed, "", "damaged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        readerio::VolumeHeader h = soundHeader();
        c.change(h);
        readerio::Message m = volumeMessage(h, size_t(long(4 * 3 * 2 * 2) + c.voxelBytesDelta), c.voxels, c.extra);
        std::string series, why;
        EXPECT_EQ(readerio::decodeVolume(m, series, why), nullptr);
        EXPECT_NE(why.find(c.needle), std::string::npos) << why;
    }
    readerio::Message missing = volumeMessage(soundHeader(), 48);
    missing.descriptor.reset();
    std::string series, why;
    EXPECT_EQ(readerio::decodeVolume(missing, series, why), nullptr);
    EXPECT_NE(why.find("without voxels"), std::string::npos) << why;
}

TEST(ReaderAnswers, MeshesAreCheckedAgainstTheirVertexCount)
{
    struct Case
    {
        const char* name;
        uint32_t index; // the last index of the one triangle
        float value;    // the first coordinate
        bool taken;
    };
    const Case cases[] = {
        {"sound", 2, 0.f, true},
        {"index past the vertices", 3, 0.f, false},
        {"index far past", 0xffffffffu, 0.f, false},
        {"vertex not finite", 2, std::numeric_limits<float>::infinity(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        readerio::MeshHeader h;
        h.vertices = 3;
        h.triangles = 1;
        std::string why;
        readerio::SharedBlock block = readerio::SharedBlock::create(readerio::meshBytes(h), why);
        ASSERT_TRUE(block.valid());
        float* v = reinterpret_cast<float*>(block.data());
        const float vertices[27] = {
            c.value, 0, 0, 1, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 1, 0, 0, 1, 0, 1, 0, 1, 1, 1, 0, 0, 1};
        std::memcpy(v, vertices, sizeof vertices);
        const uint32_t tri[3] = {0, 1, c.index};
        std::memcpy(block.data() + sizeof vertices, tri, sizeof tri);
        readerio::Message m;
        m.type = readerio::MessageType::Mesh;
        m.payload = readerio::encodeMeshHeader(h);
        m.descriptor = block.seal(why);
        std::unique_ptr<MeshObject> mesh = readerio::decodeMesh(m, why);
        EXPECT_EQ(mesh != nullptr, c.taken) << why;
        if (mesh) {
            EXPECT_EQ(mesh->getNumOfPoints(), 3u);
            EXPECT_EQ(mesh->getNumOfPrimitives(), 1u);
        }
    }
}

// A mesh large enough to be checked in several parts and many blocks of each: a value that is
// not finite, or an index that names no vertex, is found wherever it lies (first, last, at a
// part's or a block's edge), and the first of two is the one said.
TEST(ReaderAnswers, LargeMeshesAreCheckedInEveryPart)
{
    constexpr uint32_t kVertices = 150'000, kTriangles = 400'000; // 1.35 M floats, 1.2 M indices
    constexpr size_t kFloats = size_t(kVertices) * readerio::kMeshFloatsPerVertex, kIndices = 3 * size_t(kTriangles);
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    struct Bad
    {
        size_t at;
        double value; // a float for a vertex value, an index for a triangle's
    };
    struct Case
    {
        const char* name;
        std::vector<Bad> values, indices;
        std::string needle; // empty: taken
    };
    const Case cases[] = {
        {"sound", {}, {}, ""},
        {"the first value", {{0, nan}}, {}, "vertex 0 is not finite"},
        {"the last value", {{kFloats - 1, -inf}}, {}, "vertex 149999 is not finite"},
        {"the first value of the second part", {{size_t(1) << 20, inf}}, {}, "vertex 116508 is not finite"},
        {"the last value of a block", {{5 * 1024 + 1023, nan}}, {}, "vertex 682 is not finite"},
        {"the first of two", {{1'300'000, inf}, {900'001, nan}}, {}, "vertex 100000 is not finite"},
        {"the largest finite value",
            {{17, std::numeric_limits<float>::max()}, {18, -std::numeric_limits<float>::max()}}, {}, ""},
        {"an index at the vertex count", {}, {{0, kVertices}}, "names vertex 150000 of 150000"},
        {"the last index", {}, {{kIndices - 1, 0xffffffffu}}, "names vertex 4294967295 of 150000"},
        {"an index in the second part", {}, {{(size_t(1) << 20) + 1024, kVertices + 7}},
            "names vertex 150007 of 150000"},
        {"the first of two indices", {}, {{1'000'000, kVertices + 2}, {300'000, kVertices + 1}},
            "names vertex 150001 of 150000"},
        {"the last vertex named", {}, {{kIndices - 1, kVertices - 1}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        readerio::MeshHeader h;
        h.vertices = kVertices;
        h.triangles = kTriangles;
        std::string why;
        readerio::SharedBlock block = readerio::SharedBlock::create(readerio::meshBytes(h), why);
        ASSERT_TRUE(block.valid()) << why;
        float* v = reinterpret_cast<float*>(block.data());
        uint32_t* idx = reinterpret_cast<uint32_t*>(block.data() + kFloats * sizeof(float));
        for (size_t i = 0; i < kFloats; ++i)
            v[i] = float(i % 1000) * 0.5f - 100.f;
        for (size_t i = 0; i < kIndices; ++i)
            idx[i] = uint32_t((i * 7919) % kVertices);
        for (const Bad& b : c.values)
            v[b.at] = float(b.value);
        for (const Bad& b : c.indices)
            idx[b.at] = uint32_t(b.value);
        readerio::Message m;
        m.type = readerio::MessageType::Mesh;
        m.payload = readerio::encodeMeshHeader(h);
        m.descriptor = block.seal(why);
        why.clear();
        std::unique_ptr<MeshObject> mesh = readerio::decodeMesh(m, why);
        if (c.needle.empty()) {
            ASSERT_NE(mesh, nullptr) << why;
            EXPECT_EQ(mesh->getNumOfPoints(), kVertices);
            EXPECT_EQ(mesh->getNumOfPrimitives(), kTriangles);
            // What was sent is what is kept, the changed values too.
            const size_t probes[] = {0, 17, 18, (size_t(1) << 20) - 1, size_t(1) << 20, kFloats - 1};
            for (const size_t i : probes) {
                const float sent = c.name == std::string("the largest finite value") && (i == 17 || i == 18)
                                       ? (i == 17 ? 1.f : -1.f) * std::numeric_limits<float>::max()
                                       : float(i % 1000) * 0.5f - 100.f;
                EXPECT_EQ(mesh->getData()[i], sent) << i;
            }
            EXPECT_EQ(mesh->getIndice()[kIndices - 1],
                c.indices.empty() ? uint32_t(((kIndices - 1) * 7919) % kVertices) : kVertices - 1);
            EXPECT_EQ(mesh->getIndice()[12345], uint32_t((12345 * 7919) % kVertices));
        } else {
            EXPECT_EQ(mesh, nullptr);
            EXPECT_NE(why.find(c.needle), std::string::npos) << why;
        }
    }
}

// Frames that break the channel's rules end the reading; whole frames before them are kept.
// Writes through a block's descriptor (how the program fills the memory it hands over) land
// where its mapping and the receiver's show them; an address in no block of this process, or a
// range past a block's end, is written nowhere, and a sealed block takes no more.
TEST(SharedMemory, WritesThroughTheDescriptorLandWhereTheMappingShowsThem)
{
    constexpr size_t kBytes = 3 * 4096 + 100; // not a whole number of pages
    std::string why;
    readerio::SharedBlock first = readerio::SharedBlock::create(kBytes, why);
    readerio::SharedBlock second = readerio::SharedBlock::create(kBytes, why);
    ASSERT_TRUE(first.valid() && second.valid()) << why;
    std::vector<unsigned char> expected(kBytes, 0);
    std::vector<unsigned char> source(kBytes);
    for (size_t i = 0; i < kBytes; ++i)
        source[i] = static_cast<unsigned char>(i * 7 + 1);
    struct Case
    {
        const char* name;
        size_t offset, bytes;
        bool lands;
    };
    const Case cases[] = {
        {"the first bytes", 0, 10, true},
        {"across a page boundary", 4096 - 3, 9, true},
        {"up to the last byte", kBytes - 50, 50, true},
        {"one byte past the end", kBytes - 50, 51, false},
        {"nothing", 200, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            readerio::SharedBlock::writeInto(second.data() + c.offset, source.data() + c.offset, c.bytes), c.lands);
        EXPECT_EQ(second.write(c.offset, source.data() + c.offset, c.bytes), c.lands);
        if (c.lands)
            std::copy(source.begin() + long(c.offset), source.begin() + long(c.offset + c.bytes),
                expected.begin() + long(c.offset));
    }
    EXPECT_TRUE(readerio::SharedBlock::writableHere(second.data() + kBytes - 1));
    EXPECT_FALSE(readerio::SharedBlock::writableHere(second.data() + kBytes));
    unsigned char elsewhere[16] = {};
    EXPECT_FALSE(readerio::SharedBlock::writableHere(elsewhere));
    EXPECT_FALSE(readerio::SharedBlock::writeInto(elsewhere, source.data(), sizeof elsewhere));
    // A copy in parts goes through the descriptor; into other memory it is a plain copy.
    readerio::SharedBlock::copyInto(first.data(), source.data(), kBytes);
    readerio::SharedBlock::copyInto(elsewhere, source.data(), sizeof elsewhere);
    EXPECT_EQ(std::memcmp(elsewhere, source.data(), sizeof elsewhere), 0);
    EXPECT_EQ(std::memcmp(first.data(), source.data(), kBytes), 0);
    EXPECT_EQ(std::memcmp(second.data(), expected.data(), kBytes), 0);

    unsigned char* const secondAt = second.data();
    readerio::UniqueFd sealed = second.seal(why);
    ASSERT_TRUE(sealed.valid()) << why;
    EXPECT_FALSE(readerio::SharedBlock::writableHere(secondAt));
    EXPECT_FALSE(second.write(0, source.data(), 1));
    readerio::SharedBlock received = readerio::SharedBlock::mapReceived(std::move(sealed), kBytes, why);
    ASSERT_TRUE(received.valid()) << why;
    EXPECT_EQ(std::memcmp(received.data(), expected.data(), kBytes), 0);
}

// A received block large enough to be taken into memory of the receiver's own (in 2 MiB
// pages where the system offers them) reads as the sender wrote it, however it is taken, and is
// refused as a mapped one is when it is not sealed or not of the size announced.
TEST(SharedMemory, LargeReceivedBlocksReadAsSentOrAreRefused)
{
    constexpr size_t kBytes = (size_t(9) << 20) + 4096 + 102; // several parts, the last short of a page
    std::vector<unsigned char> source(kBytes);
    for (size_t i = 0; i < kBytes; ++i)
        source[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
    enum class Sent
    {
        Sealed,
        Unsealed,
        Short
    };
    struct Case
    {
        const char* name;
        Sent sent;
        const char* needle; // empty: taken
    };
    const Case cases[] = {
        {"sealed, of the size announced", Sent::Sealed, ""},
        {"not sealed", Sent::Unsealed, "not sealed"},
        {"sealed, a page short of the size announced", Sent::Short, "another size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        readerio::UniqueFd fd;
        const size_t made = c.sent == Sent::Short ? kBytes - 4096 : kBytes;
        if (c.sent == Sent::Unsealed) {
            fd.reset(::memfd_create("unsealed", MFD_CLOEXEC));
            ASSERT_EQ(::write(fd.get(), source.data(), made), ssize_t(made));
        } else {
            readerio::SharedBlock block = readerio::SharedBlock::create(made, why);
            ASSERT_TRUE(block.valid()) << why;
            ASSERT_TRUE(block.write(0, source.data(), made));
            fd = block.seal(why);
            ASSERT_TRUE(fd.valid()) << why;
        }
        readerio::SharedBlock received = readerio::SharedBlock::copyReceived(std::move(fd), kBytes, why);
        if (*c.needle) {
            EXPECT_FALSE(received.valid());
            EXPECT_NE(why.find(c.needle), std::string::npos) << why;
            continue;
        }
        ASSERT_TRUE(received.valid()) << why;
        ASSERT_EQ(received.size(), kBytes);
        EXPECT_EQ(std::memcmp(received.data(), source.data(), kBytes), 0);
        // The receiver may change what it holds (a volume is edited in place).
        received.data()[kBytes - 1] ^= 0xff;
        EXPECT_EQ(received.data()[kBytes - 1], static_cast<unsigned char>(source[kBytes - 1] ^ 0xff));
    }
}

TEST(ReaderAnswers, BrokenFramesEndTheChannel)
{
    auto frame = [](uint32_t type, uint32_t length, const std::string& payload) {
        std::string f(8, '\0');
        std::memcpy(&f[0], &type, 4);
        std::memcpy(&f[4], &length, 4);
        return f + payload;
    };
    const std::string log = frame(2, 2, "hi");
    struct Case
    {
        const char* name;
        std::string bytes;
        readerio::Channel::Read expected;
        size_t messages;
    };
    const Case cases[] = {
        {"whole frames", log + log, readerio::Channel::Read::Closed, 2},
        {"cut short", log + frame(2, 10, "abc"), readerio::Channel::Read::Broken, 1},
        {"unknown type", frame(99, 0, ""), readerio::Channel::Read::Broken, 0},
        {"type zero", frame(0, 0, ""), readerio::Channel::Read::Broken, 0},
        {"too long", frame(2, readerio::kMaxPayload + 1, ""), readerio::Channel::Read::Broken, 0},
        {"descriptor announced, none sent", frame(5 | readerio::kCarriesDescriptor, 0, ""),
            readerio::Channel::Read::Broken, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        ASSERT_EQ(::write(pair[1], c.bytes.data(), c.bytes.size()), ssize_t(c.bytes.size()));
        ::close(pair[1]);
        ::fcntl(pair[0], F_SETFL, O_NONBLOCK);
        readerio::Channel channel {readerio::UniqueFd(pair[0])};
        std::vector<readerio::Message> messages;
        std::string why;
        readerio::Channel::Read read = readerio::Channel::Read::More;
        for (int i = 0; i < 10 && read == readerio::Channel::Read::More; ++i)
            read = channel.readAvailable(messages, why);
        EXPECT_EQ(read, c.expected) << why;
        EXPECT_EQ(messages.size(), c.messages);
    }
}

namespace {

// What goes beside a part of the stream in the channel test below.
enum class Beside
{
    Nothing,
    Sealed,        // sealed shared memory, as the program hands it over
    TwoSealed,     // two blocks at once
    Unsealed,      // a memfd without seals
    SendersSocket, // the sender's own end of the channel
};

int openDescriptorsHere()
{
    int open = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir))
            open += entry->d_name[0] != '.' ? 1 : 0;
        ::closedir(dir);
    }
    return open;
}

} // namespace

// A descriptor is taken only with the whole header of the frame that names it, alone, and when
// it is sealed shared memory: with half a header, beside another frame, within its payload after
// the header came, a second before the first frame is whole, two at once, memory that is not
// sealed and the sender's own end of the channel (which would keep the channel from ever
// closing) break the channel, and each descriptor received is closed at once. The parts go in
// turn, each read before the next unless it says otherwise.
TEST(ReaderAnswers, DescriptorsAreTakenOnlyWithTheirFrame)
{
    auto frame = [](uint32_t type, const std::string& payload) {
        std::string f(8, '\0');
        const uint32_t length = uint32_t(payload.size());
        std::memcpy(&f[0], &type, 4);
        std::memcpy(&f[4], &length, 4);
        return f + payload;
    };
    const uint32_t volume = uint32_t(readerio::MessageType::Volume) | readerio::kCarriesDescriptor;
    const std::string answer = frame(volume, "header");
    const std::string line = frame(uint32_t(readerio::MessageType::Log), "a line");
    struct Part
    {
        std::string bytes;
        Beside beside;
        bool readAfter = true; // false: the next part is sent before anything is read
    };
    // Answers of more than a read each (their tags), sent one after the other before any is read:
    // a read that ran on into the second would take its descriptor before the first is taken.
    const std::string large = frame(volume, std::string(90000, 'h'));
    // A log frame that fills a read of 64 KiB all but the first 3 bytes of the next frame.
    const std::string filler = frame(uint32_t(readerio::MessageType::Log), std::string((64 << 10) - 8 - 3, 'f'));
    struct Case
    {
        const char* name;
        std::vector<Part> parts;
        readerio::Channel::Read expected;
        size_t messages; // each with its descriptor, where its frame names one
    };
    const Case cases[] = {
        {"with its frame", {{line, Beside::Nothing}, {answer, Beside::Sealed}, {line, Beside::Nothing}},
            readerio::Channel::Read::Closed, 3},
        {"with its whole header", {{answer.substr(0, 8), Beside::Sealed}, {answer.substr(8), Beside::Nothing}},
            readerio::Channel::Read::Closed, 1},
        // A read that ends within the header sent with it: the rest of the header is there.
        {"with its header, in a read that ends within it", {{filler, Beside::Nothing, false}, {answer, Beside::Sealed}},
            readerio::Channel::Read::Closed, 2},
        {"with each of two large frames sent at once", {{large, Beside::Sealed, false}, {large, Beside::Sealed}},
            readerio::Channel::Read::Closed, 2},
        {"with half its header, the rest to come",
            {{answer.substr(0, 3), Beside::Sealed}, {answer.substr(3), Beside::Nothing}},
            readerio::Channel::Read::Broken, 0},
        {"beside a frame that names none", {{line, Beside::Sealed}, {answer, Beside::Nothing}},
            readerio::Channel::Read::Broken, 0},
        {"with the payload, after the header came",
            {{answer.substr(0, 10), Beside::Nothing}, {answer.substr(10), Beside::Sealed}},
            readerio::Channel::Read::Broken, 0},
        {"a second before the frame is whole",
            {{answer.substr(0, 10), Beside::Sealed}, {answer.substr(10), Beside::Sealed}},
            readerio::Channel::Read::Broken, 0},
        {"two at once", {{answer, Beside::TwoSealed}}, readerio::Channel::Read::Broken, 0},
        {"memory that is not sealed", {{answer, Beside::Unsealed}}, readerio::Channel::Read::Broken, 0},
        {"the sender's own end", {{answer, Beside::SendersSocket}}, readerio::Channel::Read::Broken, 0},
    };
    const int openBefore = openDescriptorsHere();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            int pair[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
            readerio::UniqueFd writer(pair[1]);
            ::fcntl(pair[0], F_SETFL, O_NONBLOCK);
            readerio::Channel channel {readerio::UniqueFd(pair[0])};
            std::vector<readerio::Message> messages;
            std::string why;
            readerio::Channel::Read read = readerio::Channel::Read::More;
            for (size_t i = 0; i < c.parts.size() && read == readerio::Channel::Read::More; ++i) {
                const Part& part = c.parts[i];
                std::vector<int> fds;
                std::string ignored;
                auto sealedBlock = [&] {
                    readerio::SharedBlock block = readerio::SharedBlock::create(4096, ignored);
                    return block.seal(ignored).release();
                };
                switch (part.beside) {
                case Beside::Nothing:
                    break;
                case Beside::Sealed:
                    fds = {sealedBlock()};
                    break;
                case Beside::TwoSealed:
                    fds = {sealedBlock(), sealedBlock()};
                    break;
                case Beside::Unsealed:
                    fds = {::memfd_create("unsealed", MFD_CLOEXEC)};
                    break;
                case Beside::SendersSocket:
                    fds = {::fcntl(writer.get(), F_DUPFD_CLOEXEC, 0)};
                    break;
                }
                iovec iov {const_cast<char*>(part.bytes.data()), part.bytes.size()};
                msghdr msg {};
                msg.msg_iov = &iov;
                msg.msg_iovlen = 1;
                alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
                if (!fds.empty()) {
                    msg.msg_control = control;
                    msg.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
                    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
                    cm->cmsg_level = SOL_SOCKET;
                    cm->cmsg_type = SCM_RIGHTS;
                    cm->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
                    std::memcpy(CMSG_DATA(cm), fds.data(), fds.size() * sizeof(int));
                }
                ASSERT_EQ(::sendmsg(writer.get(), &msg, 0), ssize_t(part.bytes.size()));
                for (int fd : fds)
                    ::close(fd);
                if (i + 1 == c.parts.size())
                    writer.reset();
                if (!part.readAfter)
                    continue;
                for (int turn = 0; turn < 10 && read == readerio::Channel::Read::More; ++turn) {
                    read = channel.readAvailable(messages, why);
                    if (read == readerio::Channel::Read::More && i + 1 < c.parts.size())
                        break;
                }
            }
            EXPECT_EQ(read, c.expected) << why;
            EXPECT_EQ(messages.size(), c.messages);
            for (const readerio::Message& m : messages)
                EXPECT_EQ(m.descriptor.valid(), m.type == readerio::MessageType::Volume);
            if (c.expected == readerio::Channel::Read::Broken) {
                // Every descriptor received is closed already, the channel still there.
                messages.clear();
                writer.reset();
                EXPECT_EQ(openDescriptorsHere(), openBefore + 1);
            }
        }
        EXPECT_EQ(openDescriptorsHere(), openBefore);
    }
}

// A sender that writes faster than the frames are taken is read a bounded part at a time: one
// call takes what its bound allows and leaves the rest, in whole frames, for the next.
TEST(ReaderAnswers, ReadingTakesABoundedPartAtATime)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    readerio::UniqueFd writer(pair[1]);
    ::fcntl(pair[0], F_SETFL, O_NONBLOCK);
    readerio::Channel channel {readerio::UniqueFd(pair[0])};
    // Progress frames of 12 bytes, as many as the socket takes.
    std::string batch;
    for (int i = 0; i < 1000; ++i)
        batch += std::string("\x03\0\0\0\x04\0\0\0", 8) + char(i % 100) + std::string(3, '\0');
    size_t written = 0;
    for (ssize_t n; (n = ::send(writer.get(), batch.data() + written % batch.size(),
                         batch.size() - written % batch.size(), MSG_DONTWAIT)) > 0;)
        written += size_t(n);
    const size_t chunk = 64 * 1024; // what one read of the channel takes at most
    ASSERT_GT(written, 2 * chunk);
    std::vector<readerio::Message> messages;
    std::string why;
    EXPECT_EQ(channel.readAvailable(messages, why, 1), readerio::Channel::Read::More) << why;
    EXPECT_GT(messages.size(), 0u);
    EXPECT_LE(messages.size(), chunk / 12);
    for (int call = 0; call < 1000 && messages.size() < written / 12; ++call)
        ASSERT_EQ(channel.readAvailable(messages, why, 1), readerio::Channel::Read::More) << why;
    ASSERT_EQ(messages.size(), written / 12);
    for (size_t i = 0; i < messages.size(); ++i) {
        ASSERT_EQ(messages[i].type, readerio::MessageType::Progress);
        ASSERT_EQ(uint8_t(messages[i].payload[0]), (i % 1000) % 100) << i;
    }
}

// What moves the no-progress limit on: work done, not talk. Each message of the sequence is
// taken in turn; after it, whether it was progress and the bytes the limit now allows for.
TEST(ReaderAnswers, OnlyWorkDoneIsProgress)
{
    // The payloads as the channel lays them out: little-endian numbers, a string as its 32-bit
    // length and its bytes.
    auto le = [](uint64_t v, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i)
            out.push_back(char((v >> (8 * i)) & 0xff));
        return out;
    };
    auto text = [&](const std::string& s) { return le(s.size(), 4) + s; };
    auto message = [](readerio::MessageType type, const std::string& payload) {
        readerio::Message m;
        m.type = type;
        m.payload = payload;
        return m;
    };
    auto progress = [&](uint32_t percent) { return message(readerio::MessageType::Progress, le(percent, 4)); };
    // The job: a folder of the files 1.dcm and 2.dcm.
    const QString dir = loadertest::freshFolder(QStringLiteral("only-work"));
    loadertest::writeText(dir + QStringLiteral("/1.dcm"), "1");
    loadertest::writeText(dir + QStringLiteral("/2.dcm"), "2");
    readerio::Job job;
    job.dicom.folder = QFile::encodeName(dir).toStdString();
    // A file of the job's folder in the folder's scan (no series) unless a series is named.
    auto touching = [&](const char* file, const char* series = "") {
        return message(readerio::MessageType::Touching, le(1, 4) + text(job.dicom.folder + file) + text(series));
    };
    auto work = [&](uint64_t done, uint64_t next) {
        return message(readerio::MessageType::Work, le(done, 8) + le(next, 8));
    };
    struct Step
    {
        const char* what;
        readerio::Message message;
        bool progress;
        uint64_t stepBytes;
    };
    Step steps[] = {
        {"a first file", touching("/1.dcm"), true, 0},
        {"its bytes", work(0, 5 << 20), false, 5 << 20},
        {"a log line", message(readerio::MessageType::Log, "still here"), false, 5 << 20},
        {"the same file again", touching("/1.dcm"), false, 0},
        {"progress", progress(10), true, 0},
        {"the same progress", progress(10), false, 0},
        {"less progress", progress(5), false, 0},
        {"bytes moved", work(4096, 8192), true, 8192},
        {"no more bytes moved", work(4096, 100), false, 100},
        {"fewer bytes moved", work(10, 100), false, 100},
        {"another file", touching("/2.dcm"), true, 0},
        {"progress from 0 again", progress(1), true, 0},
        // Notes that go back and forth between files known already are no work, and do not
        // make the progress start from 0 again.
        {"the first file again", touching("/1.dcm"), false, 0},
        {"the second file again", touching("/2.dcm"), false, 0},
        {"a progress it had", progress(1), false, 0},
        // A file of the series' read, after the folder's scan had it: once more, and no more in
        // another series.
        {"the first file in its series' read", touching("/1.dcm", "1.3"), true, 0},
        {"the first file in another series", touching("/1.dcm", "1.4"), false, 0},
        // Bytes done beyond those announced (5 MiB) are no work.
        {"bytes done up to those announced", work(5 << 20, 0), true, 0},
        {"bytes done past those announced", work((5 << 20) + 1, 0), false, 0},
        // Bytes announced beyond the job's (8 MiB) are the job's.
        {"bytes past the job's", work(5 << 20, uint64_t(1) << 60), false, 8 << 20},
        {"bytes done up to the job's", work(8 << 20, 1 << 20), true, 1 << 20},
        {"bytes done past the job's", work((8 << 20) + 1, 0), false, 0},
    };
    readerio::AnswerState state;
    state.jobBytes = 8 << 20;
    state.files = readerio::JobFiles(job);
    for (Step& s : steps) {
        SCOPED_TRACE(s.what);
        QString why;
        ASSERT_TRUE(readerio::takeAnswer(s.message, state, nullptr, nullptr, why)) << why.toStdString();
        EXPECT_EQ(state.advanced, s.progress);
        EXPECT_EQ(state.stepBytes, s.stepBytes);
    }
    QString why;
    readerio::Message damaged = message(readerio::MessageType::Work, "short");
    EXPECT_FALSE(readerio::takeAnswer(damaged, state, nullptr, nullptr, why));
    // A file the folder does not hold is no work: the note is refused, naming it.
    readerio::Message invented = touching("/3.dcm");
    EXPECT_FALSE(readerio::takeAnswer(invented, state, nullptr, nullptr, why));
    EXPECT_EQ(why, QStringLiteral("named a file that is not one of its job's: \"%1/3.dcm\"").arg(dir));
    // Each file once, and no more files than the job has (two), also where each is its own.
    const std::string one = text(job.dicom.folder + "/1.dcm"), two = text(job.dicom.folder + "/2.dcm");
    struct Note
    {
        const char* what;
        std::string files;
        bool taken;
    };
    const Note notes[] = {
        {"both files", le(2, 4) + one + two, true},
        {"a file twice", le(2, 4) + one + one, false},
        {"three names", le(3, 4) + one + two + text(job.dicom.folder + "/1.dcm/"), false},
        {"a count past the names", le(400000, 4) + one, false},
    };
    for (const Note& n : notes) {
        SCOPED_TRACE(n.what);
        readerio::Message note = message(readerio::MessageType::Touching, n.files + text("1.2.3"));
        EXPECT_EQ(readerio::takeAnswer(note, state, nullptr, nullptr, why), n.taken) << why.toStdString();
        if (!n.taken) {
            EXPECT_EQ(why, QStringLiteral("sent a note the workstation does not accept"));
        }
    }
}

// The files a job may name are those the workstation knows of itself: a folder's entries (one
// added after the job was made too), a mesh's file, an export's folder and the slices of its
// part, named as its writer names them.
TEST(ReaderAnswers, JobNamesOnlyItsOwnFiles)
{
    const QString dir = loadertest::freshFolder(QStringLiteral("job-files"));
    loadertest::writeText(dir + QStringLiteral("/a.dcm"), "a");
    QDir(dir).mkpath(QStringLiteral("sub"));
    loadertest::writeText(dir + QStringLiteral("/sub/s.dcm"), "s");
    const std::string d = QFile::encodeName(dir).toStdString();
    readerio::Job folderJob;
    folderJob.dicom.folder = d;
    readerio::Job meshJob;
    meshJob.kind = readerio::JobKind::Mesh;
    meshJob.mesh.path = d + "/a.dcm";
    // Slices 3 and 4 of a volume of 20 slices whose first index is 10: files 13 and 14.
    readerio::Job exportJob;
    exportJob.kind = readerio::JobKind::DicomExport;
    exportJob.dicomExport.folder = d + "/.x.saving";
    exportJob.dicomExport.size[0] = exportJob.dicomExport.size[1] = 4;
    exportJob.dicomExport.size[2] = 20;
    exportJob.dicomExport.index[2] = 10;
    exportJob.dicomExport.firstSlice = 3;
    exportJob.dicomExport.sliceCount = 2;
    readerio::JobFiles folderFiles(folderJob), meshFiles(meshJob), exportFiles(exportJob), none;
    // Made after the job: a file added to the folder since.
    loadertest::writeText(dir + QStringLiteral("/added.dcm"), "b");
    struct Case
    {
        const char* what;
        readerio::JobFiles& files;
        std::string path;
        bool has;
    };
    const Case cases[] = {
        {"a file of the folder", folderFiles, d + "/a.dcm", true},
        {"a file added since", folderFiles, d + "/added.dcm", true},
        {"a file not there", folderFiles, d + "/invented.dcm", false},
        {"a file of a folder in it", folderFiles, d + "/sub/s.dcm", false},
        {"a way out of it", folderFiles, d + "/../job-files/a.dcm", false},
        {"the folder itself", folderFiles, d, false},
        {"a file elsewhere", folderFiles, "/etc/passwd", false},
        {"a name that starts like the folder's", folderFiles, d + "x/a.dcm", false},
        {"the mesh", meshFiles, d + "/a.dcm", true},
        {"a file beside the mesh", meshFiles, d + "/added.dcm", false},
        {"the export's folder", exportFiles, d + "/.x.saving", true},
        {"its first slice", exportFiles, d + "/.x.saving/image0013.dcm", true},
        {"its last slice", exportFiles, d + "/.x.saving/image0014.dcm", true},
        {"the slice before its part", exportFiles, d + "/.x.saving/image0012.dcm", false},
        {"the slice after its part", exportFiles, d + "/.x.saving/image0015.dcm", false},
        {"its slice in three digits", exportFiles, d + "/.x.saving/image013.dcm", false},
        {"its slice in five digits", exportFiles, d + "/.x.saving/image00013.dcm", false},
        {"another name", exportFiles, d + "/.x.saving/image0013.dcm.tmp", false},
        {"a job that knows none", none, d + "/a.dcm", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.files.has(c.path), c.has) << c.path;
    }
}

// A slice whose rescale gives values the type the series is read as cannot hold (read as int
// from the first and last slices, one in between with an intercept of -1e300): the slice is
// refused with a line before the library converts its values, and the series is not read.
TEST_F(ReaderProgram, SliceRescaledBeyondTheTypeTheSeriesIsReadAsIsRefused)
{
    const QString dir = folder(QStringLiteral("rescaled"));
    makeSeries(dir, QJsonArray {series("r", 0,
                        {{"raw_tags", QJsonArray {QJsonArray {-1, "RescaleIntercept", "-1024"},
                                          QJsonArray {1, "RescaleIntercept", "-1e300"}}}})});
    const int before = log.lines().size();
    const auto volumes = readDicomSeriesFolder(dir);
    EXPECT_TRUE(volumes.empty());
    const QStringList refused = linesWith(log.lines().mid(before), QStringLiteral("rescaled values"));
    ASSERT_EQ(refused.size(), 1) << log.dump();
    EXPECT_TRUE(refused[0].contains(QStringLiteral("r001.dcm"))) << refused[0].toStdString();

    // The same series with the slice's intercept as its neighbours' is read whole. (An array of
    // one array is built by append: a braced one would be taken for a copy of the inner one.)
    const QString whole = folder(QStringLiteral("rescaled-alike"));
    QJsonArray alike;
    alike.append(QJsonArray {-1, "RescaleIntercept", "-1024"});
    makeSeries(whole, QJsonArray {series("r", 0, {{"raw_tags", alike}})});
    const auto read = readDicomSeriesFolder(whole);
    ASSERT_EQ(read.size(), 1u) << log.dump();
}
