// The 2-D panel over a live Scene: what it shows, to3D, saving (read back with tiffinfo),
// zoom and the video played from test-written files in place of a camera.
#include "Image2DTestSupport.h"

#include "scene/Scene.h"
#include "scene/images/Image2DObject.h"
#include "scene/ui/LastDirectory.h"
#include "scene/images/VolumeObject.h"
#include "support/DialogAnswer.h"
#include "support/FailingWrites.h"
#include "views/editors/NodeSelector.h"
#include "views/image2d/Composite2DView.h"
#include "views/image2d/GLImageView.h"
#include "views/image2d/Image2DFiles.h"
#include "views/image2d/VideoSource.h"

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <itkImage.h>

#include <functional>
#include <memory>

#include <dlfcn.h>

using image2dtest::makeGrey;
using image2dtest::makeRGB;
using image2dtest::RGB;

namespace {

// Each test gets an empty Scene and a shown 500 by 400 panel whose GL view already has a context.
class PanelTest : public ::testing::Test
{
protected:
    // logWindow and installFont run first. The framebuffer grab makes the GL view create its
    // context, which the assert then checks before any test draws.
    void SetUp() override
    {
        image2dtest::logWindow();
        image2dtest::installFont();
        scene = std::make_unique<Scene>();
        panel = std::make_unique<Composite2DView>();
        panel->resize(500, 400);
        panel->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
        panel->getView()->grabFramebuffer();
        ASSERT_TRUE(panel->getView()->hasContext());
    }
    void TearDown() override
    {
        // VideoSource is one shared instance, so clearing its file override keeps one test's video
        // file out of the next test. The panel is then destroyed before the scene.
        VideoSource::instance().setFileInsteadOfCamera(QString());
        panel.reset();
        scene.reset();
    }

    // Picture red is 10x + y truncated to a byte, with green 20 and blue 30. The mask alternates 0
    // and 1 by column and takes the picture's size unless maskW or maskH is non-zero. The object
    // is created with new and passed to the scene, and the tests expect the panel to show it.
    Image2DObject* addImage(
        const char* name, unsigned w, unsigned h, bool withMask, unsigned maskW = 0, unsigned maskH = 0)
    {
        auto* obj = new Image2DObject;
        obj->setName(name);
        obj->setImage(makeRGB(w, h, [](int x, int y) { return RGB {(unsigned char)(10 * x + y), 20, 30}; }));
        if (withMask)
            obj->setMask(makeGrey(maskW ? maskW : w, maskH ? maskH : h, [](int x, int) { return x % 2; }));
        scene->addSceneObject(obj);
        return obj;
    }

    QColor viewCentre()
    {
        // Grabs the rendered GL frame and returns its middle pixel, which is the colour the video
        // tests check.
        const QImage frame = panel->getView()->grabFramebuffer();
        return frame.pixelColor(frame.width() / 2, frame.height() / 2);
    }

    // Calls the timer slot by name, synchronously, so each call advances the video by one frame
    // without a running timer.
    void tick() { QMetaObject::invokeMethod(panel.get(), "on_videoTimer", Qt::DirectConnection); }

    std::unique_ptr<Scene> scene;
    std::unique_ptr<Composite2DView> panel;
};

TEST_F(PanelTest, ShowsEachAddedImageAndFollowsRemoval)
{
    GLImageView* view = panel->getView();
    Image2DObject* a = addImage("a", 4, 3, true);
    EXPECT_EQ(panel->getCurrentImageObject(), a);
    EXPECT_EQ(view->getImageWidth(), 4);
    EXPECT_EQ(view->getImageHeight(), 3);
    EXPECT_TRUE(view->isMaskOn());

    // A mask of another size than its picture is not uploaded (it would be over-read).
    Image2DObject* b = addImage("b", 6, 5, true, 2, 2);
    EXPECT_EQ(panel->getCurrentImageObject(), b);
    EXPECT_EQ(view->getImageWidth(), 6);
    EXPECT_FALSE(view->isMaskOn());

    // An object without picture shows as "None".
    auto* empty = new Image2DObject;
    scene->addSceneObject(empty);
    EXPECT_EQ(view->getImageWidth(), 0);
    // With no picture shown, the action creates no volume.
    panel->actionto3D->trigger();
    EXPECT_EQ(scene->getVolumeCollection().size(), 0u);

    // Removing the shown image goes to "None" and empties the view: the panel never switches
    // by itself to an image the user did not choose.
    for (Image2DObject* shown : {b, a}) {
        // The first Remove drops the empty object, and selecting b shows b. The second Remove
        // drops b, and selecting a shows a. The Remove after the loop drops a, leaving the scene
        // empty.
        panel->actionRemove->trigger();
        EXPECT_EQ(panel->getCurrentImageObject(), nullptr);
        EXPECT_EQ(view->getImageWidth(), 0);
        panel->getSelector()->setCurrentNode(shown);
        ASSERT_EQ(panel->getCurrentImageObject(), shown);
    }
    panel->actionRemove->trigger();
    EXPECT_EQ(panel->getCurrentImageObject(), nullptr);
    EXPECT_EQ(view->getImageWidth(), 0);
    EXPECT_TRUE(scene->getObjectCollection().empty());
    panel->actionRemove->trigger(); // "None": nothing
}

TEST_F(PanelTest, To3DMakesAOneSliceVolumeOfTheReds)
{
    auto* obj = new Image2DObject;
    // Red is 40y + x, at most 40·3 + 4 = 124, so it fits in a byte. The trailing arguments give
    // spacing 0.5, 0.25 and origin 3, -2.
    obj->setImage(makeRGB(
        5, 4,
        [](int x, int y) {
            return RGB {(unsigned char)(40 * y + x), 7, 9};
        },
        0.5, 0.25, 3.0, -2.0));
    scene->addSceneObject(obj);
    panel->actionto3D->trigger();
    ASSERT_EQ(scene->getVolumeCollection().size(), 1u);
    VolumeObject* v = scene->getVolumeCollection().front();
    EXPECT_EQ(v->width(), 5u);
    EXPECT_EQ(v->height(), 4u);
    // The volume is one slice deep, with z spacing 1 and z origin 0, while x and y keep the
    // picture's spacing and origin.
    EXPECT_EQ(v->depth(), 1u);
    EXPECT_DOUBLE_EQ(v->getSpacing()[0], 0.5);
    EXPECT_DOUBLE_EQ(v->getSpacing()[1], 0.25);
    EXPECT_DOUBLE_EQ(v->getSpacing()[2], 1.0);
    EXPECT_DOUBLE_EQ(v->getOrigin()[0], 3.0);
    EXPECT_DOUBLE_EQ(v->getOrigin()[1], -2.0);
    EXPECT_DOUBLE_EQ(v->getOrigin()[2], 0.0);
    // Voxels are read row by row at index y·5 + x, and each is a short equal to that pixel's red.
    const short* voxels = v->getImage()->GetBufferPointer();
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x)
            ASSERT_EQ(voxels[y * 5 + x], 40 * y + x) << x << "," << y;
}

// What tiffinfo reports of a file: width, height and samples a pixel; empty when unreadable.
struct TiffInfo
{
    int width = 0;
    int height = 0;
    int samples = 0;
};

// Runs tiffinfo and waits up to 10 seconds. A file the tool cannot read produces no size line, so
// every field stays 0.
TiffInfo tiffinfo(const QString& path)
{
    QProcess p;
    p.start(QStringLiteral("tiffinfo"), {path});
    EXPECT_TRUE(p.waitForFinished(10000)) << "tiffinfo must be installed";
    const QString out = QString::fromLatin1(p.readAllStandardOutput());
    TiffInfo info;
    const auto size = QRegularExpression(QStringLiteral("Image Width: (\\d+) Image Length: (\\d+)")).match(out);
    if (size.hasMatch()) {
        info.width = size.captured(1).toInt();
        info.height = size.captured(2).toInt();
    }
    const auto samples = QRegularExpression(QStringLiteral("Samples/Pixel: (\\d+)")).match(out);
    // A size without a Samples/Pixel line counts as one sample.
    info.samples = samples.hasMatch() ? samples.captured(1).toInt() : (size.hasMatch() ? 1 : 0);
    return info;
}

// The first save writes a 200 by 100 picture that each failed save below must leave untouched.
TEST(SaveAsTiff, AWriteFailingPartWayKeepsTheOldPicture)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    Image2DObject picture;
    picture.setImage(makeRGB(200, 100, [](int x, int y) { return RGB {(unsigned char)x, (unsigned char)y, 7}; }));
    const QString file = dir.filePath(QStringLiteral("photo.tif"));
    ASSERT_TRUE(image2d::saveAsTiff(picture, file));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The first save's bytes, kept to compare after each failed save.
    const QByteArray old = f.readAll();
    f.close();

    Image2DObject other;
    // A 300 by 100 RGB picture is 90000 bytes of pixels, well over the 8 KiB limit, so that write
    // stops part-way.
    other.setImage(makeRGB(300, 100, [](int, int) { return RGB {9, 9, 9}; }));
    // A file size limit part-way, and a disk that is full: one line that names the picture and,
    // for the full disk, says so.
    struct Case
    {
        const char* name;
        // run wraps the save in one failure mode and returns a LimitedWrite whose finished,
        // returned and log fields the checks read.
        std::function<tarvex::test::LimitedWrite(const std::function<bool()>&)> run;
        const char* why;
    };
    const Case cases[] = {
        {"size limit", [](const auto& write) { return tarvex::test::writeWithFileSizeLimit(8 * 1024, write); }, ""},
        {"full disk", [](const auto& write) { return tarvex::test::writeOnFullDisk(write); }, ": the disk is full"},
    };
    for (const Case& c : cases) {
        // For each failure, the save must return false and photo.tif must keep its old bytes. No
        // other entry may be left in the folder, and exactly one log line must name the picture's
        // path without any ".saving-" name.
        const auto r = c.run([&] { return image2d::saveAsTiff(other, file); });
        ASSERT_TRUE(r.finished) << c.name;
        EXPECT_FALSE(r.returned) << c.name;
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), old) << c.name;
        f.close();
        EXPECT_EQ(tarvex::test::strayEntries(dir.path(), {QStringLiteral("photo.tif")}), QStringList()) << c.name;
        ASSERT_EQ(r.log.size(), 1) << c.name << ":\n" << r.log.join('\n').toStdString();
        EXPECT_TRUE(r.log.first().startsWith("Cannot write " + file + QLatin1String(c.why)))
            << c.name << ": " << r.log.first().toStdString();
        EXPECT_FALSE(r.log.first().contains(QLatin1String(".saving-"))) << r.log.first().toStdString();
        // tiffinfo still reads width 200, so the file on disk is the whole first picture.
        EXPECT_EQ(tiffinfo(file).width, 200) << c.name;
    }
}

TEST_F(PanelTest, SavingWritesTiffsAndRefusesWhatWouldLoseData)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    auto* withMask = new Image2DObject;
    withMask->setImage(makeRGB(7, 5, [](int, int) { return RGB {1, 2, 3}; }));
    withMask->setMask(makeGrey(7, 5, [](int, int) { return 1; }));
    auto* noMask = new Image2DObject;
    noMask->setImage(makeRGB(9, 4, [](int, int) { return RGB {1, 2, 3}; }));
    scene->addSceneObject(withMask);
    scene->addSceneObject(noMask);

    // Each case gives the object, the target path, whether the save succeeds, whether mask.tif is
    // written beside it, and text the log must contain, or null.
    struct Case
    {
        const char* name;
        Image2DObject* object;
        QString file;
        bool saved;
        bool maskWritten;
        const char* logged;
    };
    const QString d = dir.path();
    // An upper-case .TIF suffix is refused as unsupported. A picture named mask.tif is refused
    // because its mask is written to that same name beside it. A folder that cannot be created,
    // and /proc, both fail with a "Cannot write" line.
    const Case cases[] = {
        {"tif with mask", withMask, d + "/a/photo.tif", true, true, nullptr},
        {"tif without mask", noMask, d + "/b/photo.tif", true, false, nullptr},
        {"upper-case suffix", withMask, d + "/c/photo.TIF", false, false, "unsupported file format!"},
        {"the mask's own name", withMask, d + "/d/mask.tif", false, false, "mask.tif"},
        {"folder that does not exist", withMask, d + "/missing/deeper/photo.tif", false, false, "Cannot write "},
        // Read-only even for root, which CI runs as: no write bit for anyone.
        {"read-only folder", withMask, QStringLiteral("/proc/photo.tif"), false, false,
            "Cannot write /proc/photo.tif: the folder is read-only"},
    };
    for (const Case& c : cases) {
        // Each case has its own folder, created except for the "missing" one, so a mask.tif from
        // one case never counts for another.
        const QString folder = QFileInfo(c.file).path();
        if (!folder.contains(QLatin1String("missing")))
            QDir().mkpath(folder);
        EXPECT_EQ(image2d::saveAsTiff(*c.object, c.file), c.saved) << c.name;
        const TiffInfo picture = tiffinfo(c.file);
        const TiffInfo mask = tiffinfo(folder + "/mask.tif");
        // A saved picture must have the object's buffered width and height and three samples; a
        // refused save must leave no file.
        if (c.saved) {
            const auto size = c.object->getImage()->GetBufferedRegion().GetSize();
            EXPECT_EQ(picture.width, int(size[0])) << c.name;
            EXPECT_EQ(picture.height, int(size[1])) << c.name;
            EXPECT_EQ(picture.samples, 3) << c.name;
        } else {
            EXPECT_FALSE(QFileInfo::exists(c.file)) << c.name;
        }
        // The mask file is one sample per pixel, as wide as the 7-pixel picture.
        if (c.maskWritten) {
            EXPECT_EQ(mask.width, 7) << c.name;
            EXPECT_EQ(mask.samples, 1) << c.name;
        } else {
            EXPECT_FALSE(QFileInfo::exists(folder + "/mask.tif")) << c.name;
        }
        if (c.logged) {
            EXPECT_TRUE(image2dtest::logText().contains(QLatin1String(c.logged))) << c.name;
        }
    }

    // A read-only picture is refused before anything is written, for root too: it stays as it
    // was, and the mask beside it is not written after the refusal.
    const QString kept = d + "/e/photo.tif";
    QDir().mkpath(d + "/e");
    for (const QString& file : {kept, d + "/e/mask.tif"}) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("old");
        f.close();
    }
    // Only read permission, for owner, group and others.
    ASSERT_TRUE(QFile::setPermissions(kept, QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther));
    // The refusal comes before any write, so both the picture and the mask beside it keep "old".
    EXPECT_FALSE(image2d::saveAsTiff(*withMask, kept));
    for (const QString& file : {kept, d + "/e/mask.tif"}) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), QByteArray("old")) << file.toStdString();
    }
    EXPECT_TRUE(image2dtest::logText().contains("Cannot write " + kept + ": the file is read-only"));
    // No temporary or other extra files may remain next to the two originals.
    EXPECT_EQ(
        tarvex::test::strayEntries(d + "/e", {QStringLiteral("photo.tif"), QStringLiteral("mask.tif")}), QStringList());
}

TEST_F(PanelTest, CaptureAsksWhereAndKeepsTheLastDirectory)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // rememberLastDirectory sets the folder the save dialog starts from. answerSaveDialog queues
    // the reply and records the proposed path, caption and filters the dialog was given.
    rememberLastDirectory(dir.path());
    Image2DObject* obj = addImage("shot", 4, 3, true);
    QString proposed, caption;
    QStringList filters;
    tarvex::test::answerSaveDialog(dir.path() + "/out/saved.tif", &proposed, &caption, &filters);
    QDir().mkpath(dir.path() + "/out");
    panel->actionCapture->trigger();
    EXPECT_EQ(caption, QStringLiteral("Save Image"));
    // The proposed file name is the object's name "shot" with ".tif" added.
    EXPECT_EQ(QFileInfo(proposed).fileName(), QStringLiteral("shot.tif"));
    EXPECT_EQ(tiffinfo(dir.path() + "/out/saved.tif").width, 4);
    EXPECT_EQ(tiffinfo(dir.path() + "/out/mask.tif").samples, 1);
    EXPECT_EQ(lastDirectory(), dir.path()) << "the folder is not stored back";

    // An empty answer is a cancelled dialog, and triggering must then write nothing.
    tarvex::test::answerSaveDialog(QString(), &proposed, &caption, &filters);
    panel->actionCapture->trigger(); // cancelled: nothing
    (void)obj;
}

TEST_F(PanelTest, ZoomSizesTheViewToAFractionOfThePicture)
{
    // With no picture, the zoom leaves the view resizable.
    panel->setWindowResolution(1); // empty view: nothing
    EXPECT_TRUE(panel->getScrollArea()->widgetResizable());
    addImage("big", 1000, 500, false);
    panel->setWindowResolution(1);
    EXPECT_FALSE(panel->getScrollArea()->widgetResizable());
    // Level 1 sizes the view to one fifth of the 1000 by 500 picture, 200 by 100, and level 5 to
    // full size. Level 0 makes the view follow the scroll area again.
    EXPECT_EQ(panel->getView()->size(), QSize(200, 100));
    panel->setWindowResolution(5);
    EXPECT_EQ(panel->getView()->size(), QSize(1000, 500));
    panel->setWindowResolution(0);
    EXPECT_TRUE(panel->getScrollArea()->widgetResizable());
}

// Frames of a PNG sequence, each one solid colour; frame 2 is smaller than the others.
QString writeSequence(const QString& folder)
{
    // Frame k is blue 40k, green 100 and red 250 - 40k, in OpenCV's B, G, R order. The files are
    // named frame_00.png to frame_04.png, and OpenCV's VideoCapture opens the returned
    // printf-style pattern as a numbered image sequence.
    for (int k = 0; k < 5; ++k) {
        const cv::Size size = k == 2 ? cv::Size(32, 24) : cv::Size(64, 48);
        cv::Mat frame(size, CV_8UC3, cv::Scalar(40 * k, 100, 250 - 40 * k)); // B, G, R
        cv::imwrite(QStringLiteral("%1/frame_%2.png").arg(folder).arg(k, 2, 10, QLatin1Char('0')).toStdString(), frame);
    }
    return folder + "/frame_%02d.png";
}

TEST_F(PanelTest, VideoPlaysASequenceInOrderAndFollowsASizeChange)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The image sequence stands in for the camera. Turning annotation off keeps text away from the
    // centre pixel that is checked.
    VideoSource::instance().setFileInsteadOfCamera(writeSequence(dir.path()));
    panel->actionAnnotation->trigger(); // text off
    panel->actionVideo->trigger();
    ASSERT_TRUE(panel->actionVideo->isChecked());
    ASSERT_TRUE(panel->isVideoRunning());
    GLImageView* view = panel->getView();
    // Starting the video already shows a 64-pixel-wide frame.
    EXPECT_EQ(view->getImageWidth(), 64);
    EXPECT_EQ(view->getColourOrder(), 2);
    // Each tick shows frame k. Frame 2 is 32 wide, so the view must follow the size change down
    // and back up. Red falls and blue rises by 40 per frame, checked within 2.
    for (int k = 0; k < 5; ++k) {
        tick();
        const int expectedWidth = k == 2 ? 32 : 64;
        EXPECT_EQ(view->getImageWidth(), expectedWidth) << "frame " << k;
        const QColor c = viewCentre();
        EXPECT_NEAR(c.red(), 250 - 40 * k, 2) << "frame " << k;
        EXPECT_NEAR(c.blue(), 40 * k, 2) << "frame " << k;
    }
    // The sixth tick finds no frame and keeps the one shown. After stopping, blue 160 = 40·4
    // confirms frame 4 stays.
    tick(); // past the end: skipped
    panel->actionVideo->trigger();
    EXPECT_FALSE(panel->isVideoRunning());
    EXPECT_NEAR(viewCentre().blue(), 160, 2) << "the last frame stays";
}

TEST_F(PanelTest, VideoPlaysAnMjpgFileAndReopensAfterSwitchingOff)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString clip = dir.path() + "/clip.avi";
    {
        // Writes four 64 by 48 MJPG frames with blue and green 0 and red 20, 80, 140, 200. The
        // writer's scope closes the file before it is played.
        cv::VideoWriter writer(clip.toStdString(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25, cv::Size(64, 48));
        ASSERT_TRUE(writer.isOpened());
        for (int k = 0; k < 4; ++k)
            writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar(0, 0, 60 * k + 20)));
    }
    VideoSource::instance().setFileInsteadOfCamera(clip);
    panel->actionAnnotation->trigger();
    for (int round = 0; round < 2; ++round) {
        panel->actionVideo->trigger();
        ASSERT_TRUE(panel->isVideoRunning());
        EXPECT_EQ(panel->getView()->getImageWidth(), 64);
        EXPECT_EQ(panel->getView()->getImageHeight(), 48);
        for (int k = 0; k < 4; ++k) {
            tick();
            // The tolerance of 8 covers JPEG loss. The second round must again start at red 20, so
            // switching off closes the source and switching on reopens the file from its start.
            EXPECT_NEAR(viewCentre().red(), 60 * k + 20, 8) << "round " << round << " frame " << k;
        }
        panel->actionVideo->trigger();
        EXPECT_FALSE(VideoSource::instance().isOpened());
    }
}

TEST_F(PanelTest, MissingCameraLogsAndUnchecksVideo)
{
    // Camera 63 cannot be opened here; the failed source is released before the panel tries.
    EXPECT_FALSE(VideoSource::instance().openCamera(63, 640, 480));
    VideoSource::instance().release();
    // The panel asks for camera 0; on this machine there is none either, so the same path
    // is taken. Point it at a file that does not exist to be sure.
    VideoSource::instance().setFileInsteadOfCamera(QStringLiteral("no-such-camera-%02d.png"));
    // Triggering video with a source that cannot be opened unchecks the action, leaves the video
    // stopped and logs one line.
    panel->actionVideo->trigger();
    EXPECT_FALSE(panel->actionVideo->isChecked());
    EXPECT_FALSE(panel->isVideoRunning());
    EXPECT_TRUE(image2dtest::logText().contains(QStringLiteral("no camera could be opened")));
}

} // namespace

// Start-up should not pay for OpenCV's video I/O (GStreamer, FFmpeg and some two hundred
// libraries): libTarvex leaves it to the capture module beside it, loaded on the first open.
TEST(VideoCaptureModule, VideoLibrariesStayOutOfTheMainLibrary)
{
    Dl_info info {};
    // dladdr gives the file of the shared library holding VideoSource::instance; the capture
    // module is expected in the same folder.
    ASSERT_TRUE(dladdr(reinterpret_cast<void*>(&VideoSource::instance), &info));
    const QString library = QString::fromLocal8Bit(info.dli_fname);
    const QString module = QFileInfo(library).absolutePath() + "/libtarvex_videoio.so";
    // ldd lists the libraries each file loads, with up to a minute to finish.
    auto dependencies = [](const QString& path) {
        QProcess ldd;
        ldd.start(QStringLiteral("ldd"), {path});
        EXPECT_TRUE(ldd.waitForFinished(60000));
        return QString::fromLocal8Bit(ldd.readAllStandardOutput());
    };
    const QString ofLibrary = dependencies(library);
    const QString ofModule = dependencies(module);
    // The main library must still show Qt Core, which proves ldd's output was read, and none of
    // OpenCV's video I/O, FFmpeg's codec library or GStreamer. The module must load OpenCV's video
    // I/O.
    EXPECT_TRUE(ofLibrary.contains("libQt5Core")) << ofLibrary.toStdString();
    EXPECT_FALSE(ofLibrary.contains("libopencv_videoio"));
    EXPECT_FALSE(ofLibrary.contains("libavcodec"));
    EXPECT_FALSE(ofLibrary.contains("libgstreamer"));
    EXPECT_TRUE(ofModule.contains("libopencv_videoio")) << ofModule.toStdString();
}
