// The outside segmentation program: its argument list against hand-worked ranges, and real
// runs of a stub script through a "python" linked to Debian's python3 with hostile folder
// names (the folder must arrive as one argument, byte for byte, and no shell may run), the
// refusals, the busy dialog that keeps the event loop going, and Cancel.
#include "SegmentationStub.h"
#include "support/FreshProcess.h"

#include "log/Log.h"
#include "scene/annotations/BBX.h"
#include "scene/images/VolumeObject.h"
#include "shell/MsgLogger.h"
#include "tools/SegmentationNN.h"
#include "tools/external/SegmentationCommand.h"

#include <itkImage.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProgressDialog>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>

#include <unistd.h>

namespace {

// A 200 x 100 x 40 voxel grid starting at (10, -20, 5) with steps of 0.5, 1.5 and 2.5 mm: voxel i
// on x sits at 10 + 0.5i, so the last, 199, sits at 109.5.
constexpr double kOrigin[3] = {10, -20, 5};
constexpr double kSpacing[3] = {0.5, 1.5, 2.5};
constexpr unsigned kDims[3] = {200, 100, 40};

std::unique_ptr<VolumeObject> makeVolume()
{
    auto image = VolumeImageType::New();
    VolumeImageType::SizeType size = {{kDims[0], kDims[1], kDims[2]}};
    image->SetRegions(size);
    // The image is zero-filled, because only its geometry feeds the range.
    image->Allocate(true);
    image->SetSpacing(kSpacing);
    image->SetOrigin(kOrigin);
    auto v = std::make_unique<VolumeObject>();
    v->setImage(image);
    return v;
}

// The box covering voxels 10..99, 20..89 and 5..30 of makeVolume().
std::unique_ptr<BBX> makeBox()
{
    auto box = std::make_unique<BBX>();
    // Worked from voxel centres. On x, 15..59.5 gives (15 - 10) / 0.5 = 10 to (59.5 - 10) / 0.5 =
    // 99. On y, 10..113.5 gives 20..89, and on z, 17.5..80 gives 5..30. The centre and sizes are
    // each span's middle and length.
    const double centre[3] = {37.25, 61.75, 48.75};
    box->setPos(centre, 44.5, 103.5, 62.5);
    return box;
}

QList<QByteArray> bytes(const QStringList& args)
{
    QList<QByteArray> out;
    for (const QString& a : args)
        out << QFile::encodeName(a);
    return out;
}

class Command : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The command logs through MsgLogger, so one is created if none exists yet and then kept
        // for the process.
        if (!MsgLogger::getInstance())
            new MsgLogger(nullptr);
        // PATH is saved because the stub's python is put on it, and TearDown restores it. The
        // remembered folder is cleared at both ends so that each test starts without one.
        savedPath = qgetenv("PATH");
        ASSERT_TRUE(segstub::installPython(true));
        ASSERT_TRUE(segstub::installScript());
        segstub::forgetLastRun();
        QSettings().remove(QStringLiteral("last_directory"));
        volume = makeVolume();
        box = makeBox();
    }
    void TearDown() override
    {
        qputenv("PATH", savedPath);
        QSettings().remove(QStringLiteral("last_directory"));
    }
    // Runs the command and returns what the stub received (empty when it did not run).
    QList<QByteArray> run()
    {
        // The previous run is forgotten first, so an empty list means this call did not start the
        // stub.
        segstub::forgetLastRun();
        segmentationNN(volume.get(), nullptr, box.get());
        QList<QByteArray> got;
        segstub::lastArguments(got);
        return got;
    }

    QByteArray savedPath;
    std::unique_ptr<VolumeObject> volume;
    std::unique_ptr<BBX> box;
};

} // namespace

// The counter is process-wide and starts at 0, whatever order the tests run in.
TEST_F(Command, TheCounterStartsAtZeroAndRisesWithEachCommand)
{
    // Runs in a fresh process so that no other test has moved the counter. With no folder set, the
    // first run sends --num=0 and the second run's third argument is --num=1. The printed line
    // shows the values when the lambda returns false.
    tarvex::test::expectInFreshProcess([this] {
        const int before = segmentationCallCounter();
        const QList<QByteArray> first = run();
        const QByteArray second = run().value(2);
        const int after = segmentationCallCounter();
        std::fprintf(stderr, "counter %d, then %s and %s, then %d\n", before, first.join(' ').constData(),
            second.constData(), after);
        return before == 0 &&
               first == QList<QByteArray> {"data/segment/program/mainapp.py", "--range=10,99,20,89,5,30,", "--num=0"} &&
               second == QByteArray("--num=1") && after == 2;
    });
}

TEST(CommandArguments, RangesAreRoundedAndClippedAsWorkedOutByHand)
{
    const struct
    {
        const char* what;
        double centre[3];
        double size[3];
        std::array<long long, 6> range;
    } rows[] = {
        {"inside", {37.25, 61.75, 48.75}, {44.5, 103.5, 62.5}, {10, 99, 20, 89, 5, 30}},
        {"reaching past both ends: clipped", {50, 50, 50}, {1000, 1000, 1000}, {0, 199, 0, 99, 0, 39}},
        // x: (2 - 10) / 0.5, y: (-85 + 20) / 1.5 = -43.3, z: (-35 - 5) / 2.5
        {"wholly below the origin: negative ends", {0, -100, -40}, {4, 30, 10}, {0, -16, 0, -43, 0, -16}},
        // x: (999 - 10) / 0.5, y: (998.5 + 20) / 1.5 = 679, z: (997.5 - 5) / 2.5 = 397
        {"beyond the far end: starts past the last voxel", {1000, 1000, 1000}, {2, 3, 5},
            {1978, 199, 679, 99, 397, 39}},
        // (c - l/2 - o) / s = 2.5 (6.5 on z) and (c + l/2 - o) / s = 4.5 (8.5 on z): halves
        // round away from zero.
        {"halves", {11.75, -14.75, 23.75}, {1, 3, 5}, {3, 5, 3, 5, 7, 9}},
    };
    // voxelRange rounds (c ± l/2 - o) / s with halves away from zero. It raises only the low end
    // to at least 0 and lowers only the high end to at most dims - 1, which is why the rows beyond
    // either end keep one unclipped value.
    for (const auto& r : rows)
        EXPECT_EQ(segcommand::voxelRange(kOrigin, kSpacing, kDims, r.centre, r.size), r.range) << r.what;

    const std::array<long long, 6> range {10, 99, 20, 89, 5, 30};
    // The folder comes second as a single element even with a space in it, and the range ends with
    // a comma. An empty folder drops out, leaving three elements.
    EXPECT_EQ(segcommand::arguments(QStringLiteral("/media/usb/scan 1"), range, 7),
        (QStringList {"data/segment/program/mainapp.py", "/media/usb/scan 1", "--range=10,99,20,89,5,30,", "--num=7"}));
    EXPECT_EQ(segcommand::arguments(QString(), {0, -16, 0, 0, 0, 0}, 0),
        (QStringList {"data/segment/program/mainapp.py", "--range=0,-16,0,0,0,0,", "--num=0"}));
    EXPECT_EQ(segcommand::program(), QStringLiteral("python"));
}

TEST_F(Command, HostileFolderNamesArriveAsOneArgumentAndRunNothing)
{
    const char* folders[] = {
        "/data/scan with spaces",
        "/data/\"double\" and 'single' quotes",
        "/data/a;touch M",
        "/data/a|touch M",
        "/data/a&touch M&",
        "/data/$(touch M)",
        "/data/`touch M`",
        "/data/line\nbreak;touch M",
        "-leading-dash",
        "/data/star*",
        "/data/Größe – 日本語",
        "$HOME ~ \\ > out < in",
    };
    // Each name is stored as the remembered folder and must reach the stub as the second of four
    // arguments, byte for byte as its UTF-8. The files M and out would only appear if a shell read
    // the name.
    for (const char* folder : folders) {
        SCOPED_TRACE(folder);
        const QString name = QString::fromUtf8(folder);
        QSettings().setValue(QStringLiteral("last_directory"), name);
        // Read before the run, because the --num value is the counter at the time of the call.
        const int number = segmentationCallCounter();
        const QList<QByteArray> got = run();
        ASSERT_EQ(got.size(), 4);
        EXPECT_EQ(got, bytes({"data/segment/program/mainapp.py", name, "--range=10,99,20,89,5,30,",
                           QStringLiteral("--num=%1").arg(number)}));
        EXPECT_EQ(got[1], QByteArray(folder));
        EXPECT_FALSE(QFile::exists(QStringLiteral("M"))) << "a shell ran part of the folder name";
        EXPECT_FALSE(QFile::exists(QStringLiteral("out")));
    }
    QSettings().setValue(QStringLiteral("last_directory"), QString());
    EXPECT_EQ(run().size(), 3) << "an empty folder gives no argument";
}

TEST_F(Command, MissingPiecesAreRefusedWithOneLineEach)
{
    struct Row
    {
        const char* what;
        std::function<void()> breakIt;
        std::function<void()> call;
        const char* inLine;
    };
    VolumeObject empty; // no image
    // The image-less volume outlives the loop that uses it through a row's call. The NUL row
    // passes an explicit length of 3, so the NUL stays inside the string instead of ending it.
    const Row rows[] = {
        {"no python on PATH", [] { segstub::installPython(false); }, nullptr, "no \"python\" on PATH"},
        {"no script", [] { segstub::removeScript(); }, nullptr, "data/segment/program/mainapp.py"},
        {"no box", [] {}, [this] { segmentationNN(volume.get(), nullptr, nullptr); }, "AutoSeg needs"},
        {"no volume", [] {}, [this] { segmentationNN(nullptr, nullptr, box.get()); }, "AutoSeg needs"},
        {"a volume without image", [] {}, [&] { segmentationNN(&empty, nullptr, box.get()); }, "AutoSeg needs"},
        {"a folder with NUL", [] { QSettings().setValue("last_directory", QString::fromUtf8("a\0b", 3)); }, nullptr,
            "NUL"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Each row starts from a working setup and breaks one piece only, so each refusal is met
        // alone. argv.json, which the stub writes first, must stay absent.
        ASSERT_TRUE(segstub::installPython(true));
        ASSERT_TRUE(segstub::installScript());
        QSettings().remove(QStringLiteral("last_directory"));
        r.breakIt();
        segstub::forgetLastRun();
        const uint32_t lines = tarvex::log::lineCount();
        if (r.call)
            r.call();
        else
            segmentationNN(volume.get(), nullptr, box.get());
        // Exactly one log line, and it must contain the row's text.
        EXPECT_EQ(tarvex::log::lineCount(), lines + 1);
        EXPECT_NE(tarvex::test::lastLogLine().find(r.inLine), std::string::npos) << tarvex::test::lastLogLine();
        EXPECT_FALSE(QFile::exists(QStringLiteral("argv.json"))) << "the program ran";
    }
    // The script line gives the absolute path looked for.
    segstub::removeScript();
    // The missing-script line gives the path made absolute against the current directory.
    segmentationNN(volume.get(), nullptr, box.get());
    EXPECT_NE(tarvex::test::lastLogLine().find(
                  QDir::current().absoluteFilePath("data/segment/program/mainapp.py").toStdString()),
        std::string::npos);
}

TEST_F(Command, TheWaitKeepsTheEventLoopGoingAndCancelEndsTheProgram)
{
    // The stub is told to sleep 120 s, so only Cancel can end the run inside the 60 s limit
    // checked below.
    ASSERT_TRUE(segstub::installScript(120));
    bool timerFired = false;
    // Owned by this scope, so that it can never fire into a later test.
    QObject scope;
    // This single-shot can fire only if segmentationNN lets events run while it waits.
    QTimer::singleShot(50, &scope, [&] { timerFired = true; });
    // Once the stub has started (it writes its arguments first) and the timer has fired during
    // the wait, press Cancel on the busy dialog.
    QTimer poll;
    bool cancelled = false;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* busy = qobject_cast<QProgressDialog*>(QApplication::activeModalWidget());
        if (!busy || !timerFired || !QFile::exists(QStringLiteral("argv.json")) || cancelled)
            return;
        cancelled = true;
        QPushButton* cancel = busy->findChild<QPushButton*>();
        ASSERT_TRUE(cancel);
        cancel->click();
    });
    // Runs every 20 ms on the event loop that the wait keeps going. It clicks once, guarded by
    // cancelled, and only after the modal busy dialog is up and the stub has written argv.json.
    poll.start(20);
    QElapsedTimer clock;
    clock.start();
    const uint32_t lines = tarvex::log::lineCount();
    segmentationNN(volume.get(), nullptr, box.get());
    poll.stop();
    EXPECT_TRUE(timerFired);
    EXPECT_TRUE(cancelled);
    EXPECT_LT(clock.elapsed(), 60000) << "the stub sleeps 120 s unless it is stopped";
    // Cancel is reported in exactly one log line, and the busy dialog has closed by the time the
    // call returns.
    EXPECT_EQ(tarvex::log::lineCount(), lines + 1);
    EXPECT_NE(tarvex::test::lastLogLine().find("stopped by Cancel"), std::string::npos) << tarvex::test::lastLogLine();
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(Command, TheExitCodeIsLogged)
{
    QFile script(QStringLiteral("data/segment/program/mainapp.py"));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The script is overwritten to exit at once with code 3, which the last log line must report.
    script.write("import sys\nsys.exit(3)\n");
    script.close();
    segmentationNN(volume.get(), nullptr, box.get());
    EXPECT_NE(tarvex::test::lastLogLine().find("exit code 3"), std::string::npos) << tarvex::test::lastLogLine();
}

// The outside program holds the standard streams and nothing else of the workstation's: not the
// log, not a pipe or a file opened without close-on-exec (as the image libraries open theirs).
TEST_F(Command, TheProgramHoldsOnlyTheStandardStreams)
{
    // Logging a line makes the log file open, so there is a descriptor the child could inherit.
    LOG << "A line, so that the log file is open";
    QFile script(QStringLiteral("data/segment/program/mainapp.py"));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // A descriptor listed and then closed (the listing's own) no longer answers fstat.
    script.write("import json, os\n"
                 "def held(fd):\n"
                 "    try:\n"
                 "        os.fstat(fd)\n"
                 "        return True\n"
                 "    except OSError:\n"
                 "        return False\n"
                 "fds = sorted(int(f) for f in os.listdir('/proc/self/fd'))\n"
                 "what = {fd: os.readlink('/proc/self/fd/%d' % fd) for fd in fds if held(fd)}\n"
                 "with open('fds.json.part', 'w') as f:\n"
                 "    json.dump(what, f)\n"
                 "os.replace('fds.json.part', 'fds.json')\n");
    script.close();
    // A pipe and an fopen file, both without close-on-exec, stay open for the whole run, and the
    // child must hold neither.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    FILE* plain = std::fopen("plain.txt", "w");
    ASSERT_TRUE(plain);
    // The old listing is removed, so a file found afterwards proves this run wrote it. The script
    // writes through fds.json.part and os.replace, so the listing is never read half written.
    QFile::remove(QStringLiteral("fds.json"));
    segmentationNN(volume.get(), nullptr, box.get());
    std::fclose(plain);
    ::close(ends[0]);
    ::close(ends[1]);
    QFile listing(QStringLiteral("fds.json"));
    ASSERT_TRUE(listing.open(QIODevice::ReadOnly)) << "the program did not run: " << tarvex::test::lastLogLine();
    const QJsonObject held = QJsonDocument::fromJson(listing.readAll()).object();
    ASSERT_FALSE(held.isEmpty());
    // Only descriptors 0, 1 and 2 may be held.
    for (auto it = held.begin(); it != held.end(); ++it)
        EXPECT_LE(it.key().toInt(), 2) << it.key().toStdString() << " is " << it.value().toString().toStdString();
}
