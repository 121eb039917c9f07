// The level-set tool in the real main window under Xvfb: one slice of a bright, noisy disk
// segmented from a seed and from a region, written into a new mask or the current one, the
// wiring switches, the seed list, refusals, and the free function's "test.png".
#include "log/Log.h"
#include "scene/Scene.h"
#include "scene/annotations/BBX.h"
#include "scene/annotations/Contour.h"
#include "scene/annotations/Point3D.h"
#include "scene/images/VolumeMask.h"
#include "scene/images/VolumeObject.h"
#include "shell/MsgLogger.h"
#include "shell/mainwindow/TarvexGUI.h"
#include "support/LogCapture.h"
#include "support/TestEnvironment.h"
#include "tools/segmentation/LevelSetTool.h"
#include "views/GLContextWnd.h"
#include "views/GLSliceWnd.h"
#include "views/panels/SliceViewer.h"

#include <gtest/gtest.h>

#include <itkImage.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCursor>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <Eigen/Core>

#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <random>

namespace {

constexpr int kSize = 128, kDepth = 5;
constexpr double kCx = 64.3, kCy = 63.6, kRadius = 20;

bool inDisk(int i, int j) { return (i - kCx) * (i - kCx) + (j - kCy) * (j - kCy) <= kRadius * kRadius; }

// 128 x 128 x 5 at 1 mm: the same bright noisy disk on every z slice.
VolumeObject* diskVolume()
{
    auto image = VolumeImageType::New();
    VolumeImageType::SizeType size = {{kSize, kSize, kDepth}};
    image->SetRegions(size);
    image->Allocate();
    std::mt19937 random(11);
    std::normal_distribution<double> noise(0, 15);
    short* p = image->GetBufferPointer();
    for (int k = 0; k < kDepth; ++k)
        for (int j = 0; j < kSize; ++j)
            for (int i = 0; i < kSize; ++i)
                *p++ = short(std::lround((inDisk(i, j) ? 600 : 50) + noise(random)));
    auto* v = new VolumeObject;
    v->setImage(image);
    return v;
}

// A mask of `v` from f(i, j, k), with `label`, added to the volume (it becomes current).
VolumeMask* addMask(VolumeObject* v, short label, short (*f)(int, int, int))
{
    auto image = VolumeImageType::New();
    image->SetRegions(v->getImage()->GetLargestPossibleRegion());
    image->Allocate();
    short* p = image->GetBufferPointer();
    for (int k = 0; k < kDepth; ++k)
        for (int j = 0; j < kSize; ++j)
            for (int i = 0; i < kSize; ++i)
                *p++ = f(i, j, k);
    auto* m = new VolumeMask;
    m->setLabel(label);
    m->setMaskImage(image);
    v->addMask(m);
    QCoreApplication::processEvents();
    return m;
}

std::vector<short> voxels(const VolumeMask* m)
{
    const short* p = m->getMaskImage()->GetBufferPointer();
    return std::vector<short>(p, p + size_t(kSize) * kSize * kDepth);
}

// Dice of the non-zero voxels of slice k against the disk.
double diskDice(const std::vector<short>& v, int k)
{
    size_t both = 0, ours = 0, disk = 0;
    for (int j = 0; j < kSize; ++j)
        for (int i = 0; i < kSize; ++i) {
            const bool in = v[(size_t(k) * kSize + size_t(j)) * kSize + size_t(i)] != 0;
            ours += in;
            disk += inDisk(i, j);
            both += in && inDisk(i, j);
        }
    return ours + disk == 0 ? 0 : 2.0 * double(both) / double(ours + disk);
}

bool sliceEmpty(const std::vector<short>& v, int k)
{
    for (size_t i = 0; i < size_t(kSize) * kSize; ++i)
        if (v[size_t(k) * kSize * kSize + i] != 0)
            return false;
    return true;
}

using tarvex::test::LogCapture;

struct Fixture
{
    Fixture()
    {
        qRegisterMetaType<VolumeMask*>("VolumeMask*");
        if (!MsgLogger::getInstance())
            new MsgLogger(nullptr);
        scene = std::make_unique<Scene>(nullptr);
        gui = std::make_unique<TarvexGUI>();
        gui->resize(1000, 800);
        gui->show();
        ok = QTest::qWaitForWindowExposed(gui.get()) && waitForViews();
        if (!ok)
            return;
        volume = diskVolume();
        scene->addVolume(volume);
        QCoreApplication::processEvents();
        // The blue slice view (orientation 2) shows slice 2.
        blue()->setCursorPosInt(2);
        ok = blue()->getOrientation() == 2 && blue()->getCurrentSlice() == 2;
    }
    ~Fixture()
    {
        gui.reset();
        scene.reset();
    }
    bool waitForViews()
    {
        for (int n = 0; n < 300; ++n) {
            if (master()->getResolveFrameBuffer() && blue()->getResolveFrameBuffer())
                return true;
            QTest::qWait(20);
        }
        return false;
    }
    GLContextWnd* master() const { return gui->getMasterGLWnd(); }
    GLSliceWnd* blue() const { return gui->getSliceView(2)->getImageView(); }
    LevelSetTool* open()
    {
        gui->getAction("actionLevelSet")->trigger();
        auto* tool = qobject_cast<LevelSetTool*>(gui->getToolWidget());
        if (tool) {
            tool->findChild<QRadioButton*>(QStringLiteral("radioButton_blue"))->setChecked(true);
            // The form's propagation (0.2) only balances the curvature of a 5 mm start
            // circle; ten times that lets the contour grow to the edge it should stop at.
            tool->findChild<QLineEdit*>(QStringLiteral("lineEdit_p"))->setText(QStringLiteral("2"));
        }
        return tool;
    }
    Point3D* seed(double x, double y)
    {
        auto* p = new Point3D;
        const double at[3] = {x, y, 2};
        p->setPosition(at);
        scene->addAnnotation(p);
        return p;
    }
    std::unique_ptr<Scene> scene;
    std::unique_ptr<TarvexGUI> gui;
    VolumeObject* volume = nullptr;
    bool ok = false;
};

template <typename W> W* child(QWidget* tool, const char* name)
{
    W* w = tool->findChild<W*>(QLatin1String(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
}

void click(QWidget* tool, const char* button) { QTest::mouseClick(child<QPushButton>(tool, button), Qt::LeftButton); }

TEST(LevelSetTool, SeedsAndRegionSegmentTheDiskIntoANewMaskOfOneSlice)
{
    Fixture f;
    ASSERT_TRUE(f.ok) << "the views got no GL context or the blue view is not on slice 2";
    LevelSetTool* tool = f.open();
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(tool->windowTitle(), QStringLiteral("LevelSetTool"));
    EXPECT_EQ(tool->getInteractionMode(), 1);
    EXPECT_TRUE(child<QRadioButton>(tool, "radioButton_Contour")->isChecked());

    // Seeds follow the point annotations added while the tool is open; boxes are ignored.
    Point3D* centre = f.seed(kCx, kCy);
    auto* list = child<QListWidget>(tool, "listWidget_Seeds");
    ASSERT_EQ(list->count(), 1);
    EXPECT_EQ(list->item(0)->text(), QString::number(centre->getId()));
    f.scene->addAnnotation(new BBX);
    Point3D* extra = f.seed(3, 3);
    EXPECT_EQ(list->count(), 2);
    f.scene->deleteAnnotation(extra);
    ASSERT_EQ(list->count(), 1);

    // "Seeds", Distance 5: a new mask holding only slice 2.
    child<QRadioButton>(tool, "radioButton_Seeds")->setChecked(true);
    click(tool, "pushButton_Extraction");
    ASSERT_EQ(f.volume->getMasks().size(), 1u);
    const std::vector<short> seeds = voxels(f.volume->getMasks()[0]);
    EXPECT_GE(diskDice(seeds, 2), 0.9);
    for (int k : {0, 1, 3, 4})
        EXPECT_TRUE(sliceEmpty(seeds, k)) << k;
    const short seedLabel = f.volume->getMasks()[0]->getLabel();
    EXPECT_GT(seedLabel, 0);

    // "Region" from a small square inside the disk (the current mask), into a new mask.
    addMask(f.volume, 7,
        [](int i, int j, int k) -> short { return k == 2 && std::abs(i - 64) <= 3 && std::abs(j - 64) <= 3 ? 7 : 0; });
    child<QRadioButton>(tool, "radioButton_Contour")->setChecked(true);
    click(tool, "pushButton_Extraction");
    ASSERT_EQ(f.volume->getMasks().size(), 3u);
    const std::vector<short> region = voxels(f.volume->getMasks()[2]);
    EXPECT_GE(diskDice(region, 2), 0.9);
    for (int k : {0, 1, 3, 4})
        EXPECT_TRUE(sliceEmpty(region, k)) << k;

    // Back to "Seeds": the same result as the first run, and as a fresh tool's.
    child<QRadioButton>(tool, "radioButton_Seeds")->setChecked(true);
    click(tool, "pushButton_Extraction");
    ASSERT_EQ(f.volume->getMasks().size(), 4u);
    std::vector<short> again = voxels(f.volume->getMasks()[3]);
    for (short& v : again)
        v = v ? seedLabel : 0;
    EXPECT_EQ(again, seeds);
    tool->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    LevelSetTool* fresh = f.open();
    ASSERT_NE(fresh, nullptr);
    f.seed(kCx, kCy);
    child<QRadioButton>(fresh, "radioButton_Seeds")->setChecked(true);
    click(fresh, "pushButton_Extraction");
    ASSERT_EQ(f.volume->getMasks().size(), 5u);
    std::vector<short> freshSeeds = voxels(f.volume->getMasks()[4]);
    for (short& v : freshSeeds)
        v = v ? seedLabel : 0;
    EXPECT_EQ(freshSeeds, seeds);
}

TEST(LevelSetTool, UncheckedWritesTheSliceOfTheCurrentMaskOnly)
{
    Fixture f;
    ASSERT_TRUE(f.ok) << "the views got no GL context or the blue view is not on slice 2";
    LevelSetTool* tool = f.open();
    ASSERT_NE(tool, nullptr);
    child<QCheckBox>(tool, "checkBox_new")->setChecked(false);

    // Label 4 in a square inside the disk on slice 2, label 9 elsewhere on that slice and on
    // the other slices.
    VolumeMask* m = addMask(f.volume, 4, [](int i, int j, int k) -> short {
        if (k == 2 && std::abs(i - 64) <= 3 && std::abs(j - 64) <= 3)
            return 4;
        return (i + j + k) % 5 == 0 ? 9 : 0;
    });
    const std::vector<short> before = voxels(m);
    click(tool, "pushButton_Extraction");
    ASSERT_EQ(f.volume->getMasks().size(), 1u);
    const std::vector<short> after = voxels(m);
    EXPECT_GE(diskDice(after, 2), 0.9);
    for (size_t i = 0; i < size_t(kSize) * kSize; ++i)
        ASSERT_TRUE(after[2 * size_t(kSize) * kSize + i] == 0 || after[2 * size_t(kSize) * kSize + i] == 4);
    for (int k : {0, 1, 3, 4})
        EXPECT_TRUE(std::equal(before.begin() + k * kSize * kSize, before.begin() + (k + 1) * kSize * kSize,
            after.begin() + k * kSize * kSize))
            << "slice " << k << " changed";

    // A current mask nobody labelled (label 0) gets a new label instead of a wiped slice.
    VolumeMask* unlabelled = addMask(f.volume, 0,
        [](int i, int j, int k) -> short { return k == 2 && std::abs(i - 64) <= 3 && std::abs(j - 64) <= 3 ? 1 : 0; });
    ASSERT_EQ(f.master()->getCurrentMask(), unlabelled);
    click(tool, "pushButton_Extraction");
    EXPECT_EQ(f.volume->getMasks().size(), 2u);
    EXPECT_GT(unlabelled->getLabel(), 0);
    const std::vector<short> kept = voxels(unlabelled);
    EXPECT_GE(diskDice(kept, 2), 0.9);
}

TEST(LevelSetTool, RefusalsLogAndWriteNothing)
{
    Fixture f;
    ASSERT_TRUE(f.ok) << "the views got no GL context or the blue view is not on slice 2";
    LogCapture log;
    LevelSetTool* tool = f.open();
    ASSERT_NE(tool, nullptr);

    // "Region" without a current mask, "Seeds" without seeds or with seeds off the slice.
    click(tool, "pushButton_Extraction");
    child<QRadioButton>(tool, "radioButton_Seeds")->setChecked(true);
    click(tool, "pushButton_Extraction");
    f.seed(-40, 500);
    click(tool, "pushButton_Extraction");
    EXPECT_EQ(log.count(QStringLiteral("no seed lies in the slice")), 2);
    EXPECT_TRUE(f.volume->getMasks().empty());

    // Sigma 0: the library refuses, one line in the tool's words with the library's
    // description alone, nothing written, the tool stays; the busy cursor shows while the
    // filters run and is gone afterwards.
    f.seed(kCx, kCy);
    child<QLineEdit>(tool, "lineEdit_sigma")->setText(QStringLiteral("0"));
    const int labelsBefore = ToolWidget::cInd;
    QStringList cursorAtRefusal;
    const int watch = tarvex::log::subscribe([&](const QString& line) {
        if (line.contains(QStringLiteral("was refused")))
            cursorAtRefusal << (QApplication::overrideCursor()
                                    ? QString::number(QApplication::overrideCursor()->shape())
                                    : QStringLiteral("none"));
    });
    click(tool, "pushButton_Extraction");
    tarvex::log::unsubscribe(watch);
    EXPECT_EQ(cursorAtRefusal, QStringList {QString::number(Qt::WaitCursor)});
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(log.count(QStringLiteral("Level set: the segmentation was refused: ")), 1);
    for (const char* raw : {"ITK ERROR", ".hxx", "(0x", "itk::"})
        EXPECT_EQ(log.count(QString::fromLatin1(raw)), 0) << raw << "\n" << log.lines().join('\n').toStdString();
    EXPECT_TRUE(f.volume->getMasks().empty());
    EXPECT_EQ(f.gui->getToolWidget(), tool);
    EXPECT_EQ(ToolWidget::cInd, labelsBefore) << "a refused run used up a label";

    // Into an unlabelled current mask: a refused run leaves it unlabelled and unchanged.
    child<QCheckBox>(tool, "checkBox_new")->setChecked(false);
    VolumeMask* unlabelled = addMask(f.volume, 0,
        [](int i, int j, int k) -> short { return k == 2 && std::abs(i - 64) <= 3 && std::abs(j - 64) <= 3 ? 1 : 0; });
    ASSERT_EQ(f.master()->getCurrentMask(), unlabelled);
    const std::vector<short> untouched = voxels(unlabelled);
    click(tool, "pushButton_Extraction");
    EXPECT_EQ(log.count(QStringLiteral("Level set: the segmentation was refused: ")), 2);
    EXPECT_EQ(unlabelled->getLabel(), 0);
    EXPECT_EQ(voxels(unlabelled), untouched);
    EXPECT_EQ(ToolWidget::cInd, labelsBefore);

    // The next run with a valid sigma works and takes the next label.
    child<QLineEdit>(tool, "lineEdit_sigma")->setText(QStringLiteral("1"));
    click(tool, "pushButton_Extraction");
    ASSERT_EQ(f.volume->getMasks().size(), 1u) << log.lines().join(QLatin1Char('\n')).toStdString();
    EXPECT_EQ(unlabelled->getLabel(), labelsBefore + 1);
    EXPECT_GE(diskDice(voxels(unlabelled), 2), 0.9);
}

// A new volume (it becomes current in the views): 72 x 64 x 56 voxels of 0.8 x 1 x 1.2 mm from
// origin (-10, 5, 2), value inside(x, y, z) at each voxel's world position.
VolumeObject* addVolume(Fixture& f, const std::function<short(double, double, double)>& value)
{
    const VolumeImageType::SizeType size = {{72, 64, 56}};
    const double spacing[3] = {0.8, 1.0, 1.2}, origin[3] = {-10, 5, 2};
    auto image = VolumeImageType::New();
    image->SetRegions(size);
    image->SetSpacing(spacing);
    image->SetOrigin(origin);
    image->Allocate();
    short* p = image->GetBufferPointer();
    for (unsigned k = 0; k < size[2]; ++k)
        for (unsigned j = 0; j < size[1]; ++j)
            for (unsigned i = 0; i < size[0]; ++i)
                *p++ = value(origin[0] + i * spacing[0], origin[1] + j * spacing[1], origin[2] + k * spacing[2]);
    auto* v = new VolumeObject;
    v->setImage(image);
    f.scene->addVolume(v);
    QCoreApplication::processEvents();
    return v;
}

// The non-zero voxels of a mask, as 0/1.
std::vector<uint8_t> ones(const VolumeMask* m)
{
    const auto image = m->getMaskImage();
    const short* p = image->GetBufferPointer();
    std::vector<uint8_t> out(image->GetLargestPossibleRegion().GetNumberOfPixels());
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = p[i] != 0;
    return out;
}

TEST(LevelSetTool, RedAndGreenSlicesSegmentTheirOwnPlane)
{
    // A noisy bright ball of radius 11 mm about (30, 51, 16) mm, away from the middle on every
    // axis and with different coordinates on each, so that a slice of the wrong orientation,
    // or a seed with its two axes exchanged, misses it. The red view (orientation 0, slices of
    // constant x) is segmented from a seed, the green one (orientation 1, constant y) from a
    // region of the current mask; each result is the ball's disk in that one slice. Both runs
    // use one tool, so the second one's slice (72 x 56) differs in size from the first (64 x 56).
    Fixture f;
    ASSERT_TRUE(f.ok) << "the views got no GL context or the blue view is not on slice 2";
    const Eigen::Vector3d centre(30, 51, 16);
    const double radius = 11;
    std::mt19937 random(5);
    std::normal_distribution<double> noise(0, 15);
    VolumeObject* ball = addVolume(f, [&](double x, double y, double z) {
        return short(std::lround(((Eigen::Vector3d(x, y, z) - centre).norm() <= radius ? 600 : 50) + noise(random)));
    });
    const double* origin = ball->getOrigin();
    const double* spacing = ball->getSpacing();
    const unsigned* dims = ball->getDims();
    LevelSetTool* tool = f.open();
    ASSERT_NE(tool, nullptr);
    const struct
    {
        const char* button;
        int view;
        bool seeds;
    } rows[] = {{"radioButton_red", 0, true}, {"radioButton_green", 1, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.button);
        const int o = r.view;
        GLSliceWnd* slice = f.gui->getSliceView(o)->getImageView();
        ASSERT_EQ(int(slice->getOrientation()), o);
        const int s = int(std::lround((centre[o] - origin[o]) / spacing[o]));
        slice->setCursorPosInt(s);
        ASSERT_EQ(slice->getCurrentSlice(), s);
        child<QRadioButton>(tool, r.button)->setChecked(true);
        const size_t before = ball->getMasks().size();
        if (r.seeds) {
            child<QRadioButton>(tool, "radioButton_Seeds")->setChecked(true);
            auto* p = new Point3D;
            p->setPosition(centre.data());
            f.scene->addAnnotation(p);
        } else {
            // A 5 x 5 voxel square about the centre in slice s of orientation 1.
            auto image = VolumeImageType::New();
            image->CopyInformation(ball->getImage());
            image->SetRegions(ball->getImage()->GetLargestPossibleRegion());
            image->Allocate(true);
            const long ci = std::lround((centre[0] - origin[0]) / spacing[0]);
            const long ck = std::lround((centre[2] - origin[2]) / spacing[2]);
            for (long k = ck - 2; k <= ck + 2; ++k)
                for (long i = ci - 2; i <= ci + 2; ++i)
                    image->SetPixel({{i, s, k}}, 3);
            auto* m = new VolumeMask;
            m->setLabel(3);
            m->setMaskImage(image);
            ball->addMask(m);
            QCoreApplication::processEvents();
            child<QRadioButton>(tool, "radioButton_Contour")->setChecked(true);
        }
        const size_t added = r.seeds ? 1 : 2;
        LogCapture log;
        click(tool, "pushButton_Extraction");
        ASSERT_EQ(ball->getMasks().size(), before + added)
            << (f.master()->getCurrentMask() ? "a current mask" : "no current mask") << "; "
            << log.lines().join(QLatin1Char('\n')).toStdString();
        const std::vector<uint8_t> got = ones(ball->getMasks().back());
        size_t both = 0, ours = 0, disk = 0, offSlice = 0;
        size_t at = 0;
        for (unsigned k = 0; k < dims[2]; ++k)
            for (unsigned j = 0; j < dims[1]; ++j)
                for (unsigned i = 0; i < dims[0]; ++i, ++at) {
                    const int index[3] = {int(i), int(j), int(k)};
                    const Eigen::Vector3d x(
                        origin[0] + i * spacing[0], origin[1] + j * spacing[1], origin[2] + k * spacing[2]);
                    if (index[o] != s) {
                        offSlice += got[at];
                        continue;
                    }
                    const bool in = (x - centre).norm() <= radius;
                    ours += got[at];
                    disk += in;
                    both += got[at] && in;
                }
        EXPECT_EQ(offSlice, 0u) << "voxels outside the processed slice";
        ASSERT_GT(disk, 100u);
        EXPECT_GE(2.0 * double(both) / double(ours + disk), 0.85) << ours << " voxels against " << disk;
    }
}

TEST(LevelSetTool, FeatureMapTakesTheSliceItselfAsSpeed)
{
    // A bright disk on a background of exactly 0, a seed far out in the background. As
    // feature map the rescaled slice is 0 there: no speed, the start circle (Distance 5 mm)
    // stays where it is. The edge-based speed is near 1 on a flat background: the contour
    // spreads far beyond the circle.
    Fixture f;
    ASSERT_TRUE(f.ok) << "the views got no GL context or the blue view is not on slice 2";
    const Eigen::Vector2d disk(40, 45);
    VolumeObject* v = addVolume(
        f, [&](double x, double y, double) { return short((Eigen::Vector2d(x, y) - disk).norm() <= 12 ? 600 : 0); });
    LevelSetTool* tool = f.open();
    ASSERT_NE(tool, nullptr);
    const int s = 20;
    f.blue()->setCursorPosInt(s);
    ASSERT_EQ(f.blue()->getCurrentSlice(), s);
    child<QRadioButton>(tool, "radioButton_Seeds")->setChecked(true);
    const double* origin = v->getOrigin();
    const double* spacing = v->getSpacing();
    const Eigen::Vector2d seed(0, 20);
    auto* p = new Point3D;
    const double at[3] = {seed.x(), seed.y(), origin[2] + s * spacing[2]};
    p->setPosition(at);
    f.scene->addAnnotation(p);
    // The seed's voxel: trunc of its index on each in-plane axis.
    const Eigen::Vector2d seedVoxel(origin[0] + std::trunc((seed.x() - origin[0]) / spacing[0]) * spacing[0],
        origin[1] + std::trunc((seed.y() - origin[1]) / spacing[1]) * spacing[1]);

    size_t counts[2] = {0, 0};
    for (bool featureMap : {true, false}) {
        SCOPED_TRACE(featureMap ? "feature map" : "edge speed");
        child<QCheckBox>(tool, "checkBox_featMap")->setChecked(featureMap);
        const size_t before = v->getMasks().size();
        click(tool, "pushButton_Extraction");
        ASSERT_EQ(v->getMasks().size(), before + 1);
        const std::vector<uint8_t> got = ones(v->getMasks().back());
        const unsigned* dims = v->getDims();
        size_t inCircle = 0, circle = 0, far = 0;
        for (unsigned j = 0; j < dims[1]; ++j)
            for (unsigned i = 0; i < dims[0]; ++i) {
                const bool set = got[(size_t(s) * dims[1] + j) * dims[0] + i] != 0;
                const double d =
                    (Eigen::Vector2d(origin[0] + i * spacing[0], origin[1] + j * spacing[1]) - seedVoxel).norm();
                counts[featureMap ? 0 : 1] += set;
                circle += d <= 4;
                inCircle += set && d <= 4;
                far += set && d > 6;
            }
        if (featureMap) {
            EXPECT_EQ(inCircle, circle) << "the start circle is not kept whole";
            EXPECT_EQ(far, 0u) << "the contour moved on a speed of 0";
        }
    }
    EXPECT_GT(counts[1], 4 * counts[0]) << "the edge speed did not spread the contour";
}

TEST(LevelSetTool, FieldsThatAreNotNumbersReadAsZero)
{
    // "Propagation" 0 leaves the start square inside the disk where it is (give or take the
    // curvature); 2 grows it to the disk. Texts that are not numbers give the result of 0.
    Fixture f;
    ASSERT_TRUE(f.ok) << "the views got no GL context or the blue view is not on slice 2";
    LevelSetTool* tool = f.open();
    ASSERT_NE(tool, nullptr);
    addMask(f.volume, 7,
        [](int i, int j, int k) -> short { return k == 2 && std::abs(i - 64) <= 3 && std::abs(j - 64) <= 3 ? 7 : 0; });
    VolumeMask* start = f.master()->getCurrentMask();
    auto run = [&](const QString& propagation) {
        child<QLineEdit>(tool, "lineEdit_p")->setText(propagation);
        const size_t before = f.volume->getMasks().size();
        click(tool, "pushButton_Extraction");
        EXPECT_EQ(f.volume->getMasks().size(), before + 1) << propagation.toStdString();
        std::vector<uint8_t> out = ones(f.volume->getMasks().back());
        // The next run starts from the same square again.
        f.master()->setCurrentMask(start);
        return out;
    };
    const std::vector<uint8_t> zero = run(QStringLiteral("0"));
    const std::vector<uint8_t> two = run(QStringLiteral("2"));
    ASSERT_NE(zero, two) << "the field has no effect on this fixture";
    for (const char* text : {"abc", "", "1,5", "2x"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(run(QString::fromLatin1(text)), zero);
    }
}

TEST(LevelSetTool, FreeFunctionWritesItsStartAsAPng)
{
    Fixture f;
    ASSERT_TRUE(f.ok) << "the views got no GL context or the blue view is not on slice 2";
    Contour contour;
    const double a[3] = {50, 50, 2}, b[3] = {70, 70, 2};
    contour.addControlPoint(a);
    contour.setSliceInd(2);
    // One point only, or no current mask: nothing.
    levelSet(f.volume, f.master(), &contour, f.scene.get());
    contour.addControlPoint(b);
    levelSet(f.volume, f.master(), &contour, f.scene.get());
    EXPECT_TRUE(f.volume->getMasks().empty());
    EXPECT_FALSE(QFile::exists(QStringLiteral("test.png")));

    addMask(f.volume, 2,
        [](int i, int j, int k) -> short { return k == 2 && std::abs(i - 64) <= 5 && std::abs(j - 64) <= 5 ? 2 : 0; });
    levelSet(f.volume, f.master(), &contour, f.scene.get());
    ASSERT_EQ(f.volume->getMasks().size(), 2u);
    const std::vector<short> out = voxels(f.volume->getMasks()[1]);
    for (int k : {0, 1, 3, 4})
        EXPECT_TRUE(sliceEmpty(out, k)) << k;
    EXPECT_FALSE(sliceEmpty(out, 2));

    QProcess python;
    python.start(QString::fromLatin1(tarvex::test::kDebianPython),
        {QStringLiteral("-c"),
            QStringLiteral("from PIL import Image\nimport numpy\nimage = Image.open('test.png')\n"
                           "a = numpy.asarray(image)\nprint(image.mode, a.shape[1], a.shape[0], a.min(), a.max())")});
    ASSERT_TRUE(python.waitForFinished(60000));
    EXPECT_EQ(QString::fromLatin1(python.readAllStandardOutput()).trimmed(), QStringLiteral("L 128 128 0 255"))
        << python.readAllStandardError().constData();
}

} // namespace
