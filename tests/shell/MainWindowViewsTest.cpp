// The main window's views: the panels it builds and links (master and ref views), the seven
// layouts and the state the views keep through them, the interaction mode reaching the views,
// and pictures opened into the 2-D view, all on real GL views under Xvfb.
#include "DicomTestSupport.h"
#include "log/Log.h"
#include "scene/Scene.h"
#include "scene/annotations/Cursor3D.h"
#include "scene/images/VolumeObject.h"
#include "shell/MsgLogger.h"
#include "shell/mainwindow/PackedImage.h"
#include "shell/mainwindow/TarvexGUI.h"
#include "support/DialogAnswer.h"
#include "support/ShownViews.h"
#include "tools/ToolWidget.h"
#include "views/GL3DWnd.h"
#include "views/GLSliceWnd.h"
#include "views/image2d/Composite2DView.h"
#include "views/image2d/GLImageView.h"
#include "views/panels/Composite3DView.h"
#include "views/panels/SliceViewer.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFile>
#include <QGridLayout>
#include <QOpenGLFramebufferObject>
#include <QPointer>
#include <QProcess>
#include <QScrollBar>
#include <QSettings>
#include <QTabWidget>
#include <QTest>

#include <itkImage.h>

#include <map>
#include <memory>

namespace {

VolumeObject* makeVolume(unsigned nx, unsigned ny, unsigned nz)
{
    auto image = VolumeImageType::New();
    VolumeImageType::SizeType size = {{nx, ny, nz}};
    image->SetRegions(size);
    image->Allocate();
    short* p = image->GetBufferPointer();
    for (size_t i = 0; i < size_t(nx) * ny * nz; ++i)
        p[i] = short(i % 200);
    auto* v = new VolumeObject;
    v->setImage(image);
    return v;
}

struct Fixture : tarvex::test::MainWindowUnderTest
{
    Fixture() { ok = show(1400, 1000, true); }
    QWidget* mainTab() const { return gui->getTabWidget()->widget(0); }
    bool ok = false;
};

TEST(MainWindowViews, PanelsAreBuiltAndLinked)
{
    Fixture f;
    ASSERT_TRUE(f.ok) << "the views got no GL context";
    TarvexGUI* gui = f.gui.get();
    QTabWidget* tabs = gui->getTabWidget();
    ASSERT_EQ(tabs->count(), 2);
    EXPECT_EQ(tabs->tabText(0), "3D");
    EXPECT_EQ(tabs->tabText(1), "2D");
    EXPECT_EQ(tabs->widget(1), gui->get2DView());
    EXPECT_EQ(tabs->currentIndex(), 0);

    GLContextWnd* master = gui->getMasterGLWnd();
    ASSERT_TRUE(master);
    EXPECT_EQ(master, gui->get3DView()->getView());
    EXPECT_EQ(master->getMasterView(), nullptr);
    EXPECT_EQ(gui->getImageView(), gui->get2DView()->getView());
    std::vector<GLContextWnd*> refs;
    for (int o = 0; o < 3; ++o) {
        SliceViewer* viewer = gui->getSliceView(o);
        ASSERT_TRUE(viewer) << o;
        EXPECT_EQ(viewer->getImageView()->getOrientation(), unsigned(o));
        EXPECT_EQ(viewer->getImageView()->getMasterView(), master);
        refs.push_back(viewer->getImageView());
    }
    EXPECT_EQ(master->getRefViews(), refs);
    for (int bad : {-1, 3, 100})
        EXPECT_EQ(gui->getSliceView(bad), nullptr) << bad;

    // The master chose the gradient mode from the vendor: llvmpipe computes on the processor.
    EXPECT_TRUE(gui->getAction("actionCPU_Grad")->isChecked());
    EXPECT_FALSE(gui->getAction("actionGPU_Grad")->isChecked());
    EXPECT_TRUE(VolumeObject::isCalGradInCPU.load());

    // A volume added to the scene becomes current in the master and every slice view.
    f.scene->addVolume(makeVolume(12, 10, 8));
    for (GLContextWnd* v : refs)
        EXPECT_EQ(v->getCurrentVolume(), master->getCurrentVolume());
    EXPECT_TRUE(master->getCurrentVolume());

    // updateAllViews repaints the master and its ref views: each draws a new frame.
    std::map<GLContextWnd*, int> frames;
    for (GLContextWnd* v : refs)
        QObject::connect(v, &QOpenGLWidget::frameSwapped, [&frames, v] { ++frames[v]; });
    QObject::connect(master, &QOpenGLWidget::frameSwapped, [&frames, master] { ++frames[master]; });
    QCoreApplication::processEvents();
    frames.clear();
    gui->updateAllViews();
    EXPECT_TRUE(QTest::qWaitFor([&] { return frames.size() == 4; }, 10000));
    EXPECT_EQ(frames.size(), 4u);
}

// "Reorient" adds an axis-aligned copy of the 3-D view's current volume, and nothing without one.
TEST(MainWindowViews, ReorientAddsAnAxisAlignedCopyOfTheCurrentVolume)
{
    Fixture f;
    ASSERT_TRUE(f.ok);
    QAction* action = f.gui->getAction("actionReorient");
    ASSERT_TRUE(action);
    EXPECT_TRUE(action->isEnabled());
    action->trigger();
    EXPECT_TRUE(f.scene->getVolumeCollection().empty());

    // Stored as read from a file whose first axis runs right to left.
    VolumeObject* source = makeVolume(12, 10, 8);
    DirectionMatrix flipX;
    flipX.SetIdentity();
    flipX(0, 0) = -1;
    source->setDirections(flipX);
    f.scene->addVolume(source);
    ASSERT_EQ(f.gui->getMasterGLWnd()->getCurrentVolume(), source);
    action->trigger();
    ASSERT_EQ(f.scene->getVolumeCollection().size(), 2u);
    VolumeObject* copy = f.scene->getVolumeCollection()[1];
    ASSERT_NE(copy, source);
    EXPECT_EQ(f.gui->getInteractionMode(), TarvexGUI::NormalMode);
    EXPECT_EQ(f.gui->getToolWidget(), nullptr);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(copy->getDirections()(r, c), r == c ? 1.0 : 0.0) << r << c;
    VolumeImageType* in = source->getImage().GetPointer();
    VolumeImageType* out = copy->getImage().GetPointer();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->GetLargestPossibleRegion().GetSize(), in->GetLargestPossibleRegion().GetSize());
    for (const VolumeImageType::IndexType& at : {VolumeImageType::IndexType {{0, 0, 0}},
             VolumeImageType::IndexType {{3, 7, 5}}, VolumeImageType::IndexType {{11, 9, 7}}}) {
        const VolumeImageType::IndexType mirrored = {{11 - at[0], at[1], at[2]}};
        EXPECT_EQ(out->GetPixel(at), in->GetPixel(mirrored)) << at;
    }
}

// Where each panel stands after each layout: its grid cell in tab "3D" (or none), whether it
// shows, and whether tab "2D" is there.
TEST(MainWindowViews, LayoutTableKeepsThePanelsAndTheirState)
{
    Fixture f;
    ASSERT_TRUE(f.ok) << "the views got no GL context";
    TarvexGUI* gui = f.gui.get();
    QTabWidget* tabs = gui->getTabWidget();
    QWidget* const s0 = gui->getSliceView(0);
    QWidget* const s1 = gui->getSliceView(1);
    QWidget* const s2 = gui->getSliceView(2);
    QWidget* const v3 = gui->get3DView();
    QWidget* const v2 = gui->get2DView();
    GLContextWnd* const master = gui->getMasterGLWnd();

    // State the views must keep: a volume, a camera, a slice and a 2-D picture.
    f.scene->addVolume(makeVolume(12, 10, 8));
    VolumeObject* volume = master->getCurrentVolume();
    ASSERT_TRUE(volume);
    const double eye[3] = {40, -70, 90}, centre[3] = {6, 5, 4}, up[3] = {0, 0, 1};
    master->getCamera().setCameraPose(eye, centre, up);
    QScrollBar* bar2 = gui->getSliceView(2)->findChild<QScrollBar*>("sliceBar");
    ASSERT_TRUE(bar2);
    bar2->setValue(5); // the user's move
    GLSliceWnd* slice2 = gui->getSliceView(2)->getImageView();
    ASSERT_EQ(slice2->getCurrentSlice(), 5);
    QImage picture(6, 4, QImage::Format_RGB888);
    picture.fill(QColor(255, 0, 0));
    ASSERT_TRUE(gui->showImage(picture));

    struct Cell
    {
        QWidget* widget;
        int row, column, rowSpan, columnSpan;
    };
    struct Step
    {
        int mode;
        bool tab2D;
        std::vector<Cell> grid;      // everything in the grid of tab "3D"
        std::vector<QWidget*> shown; // of s0, s1, s2, v3 (v2 when in the grid)
        bool newGrid;                // the grid was rebuilt
    };
    const std::vector<Step> steps = {
        {5, true, {{s0, 0, 0, 1, 1}, {s1, 1, 0, 1, 1}, {s2, 2, 0, 1, 1}, {v3, 0, 1, 3, 2}}, {s0, s1, s2, v3}, true},
        {6, false, {{v3, 0, 0, 1, 1}, {v2, 0, 1, 1, 1}}, {v3, v2}, true},
        {6, false, {{v3, 0, 0, 1, 1}, {v2, 0, 1, 1, 1}}, {v3, v2}, true},
        {4, true, {{s0, 0, 0, 1, 1}, {s1, 0, 1, 1, 1}, {s2, 1, 0, 1, 1}, {v3, 1, 1, 1, 1}}, {s0, s1, s2, v3}, true},
        {7, true, {{s0, 0, 0, 1, 1}, {s1, 0, 1, 1, 1}, {s2, 1, 0, 1, 1}, {v3, 1, 1, 1, 1}}, {s0, s1, s2, v3}, false},
        {-1, true, {{s0, 0, 0, 1, 1}, {s1, 0, 1, 1, 1}, {s2, 1, 0, 1, 1}, {v3, 1, 1, 1, 1}}, {s0, s1, s2, v3}, false},
        {0, true, {{s0, 0, 0, 1, 1}}, {s0}, true},
        {1, true, {{s1, 0, 0, 1, 1}}, {s1}, true},
        {2, true, {{s2, 0, 0, 1, 1}}, {s2}, true},
        {3, true, {{v3, 0, 0, 1, 1}}, {v3}, true},
        {5, true, {{s0, 0, 0, 1, 1}, {s1, 1, 0, 1, 1}, {s2, 2, 0, 1, 1}, {v3, 0, 1, 3, 2}}, {s0, s1, s2, v3}, true},
        // Out of range after 6: tab "2D" comes back (the 2-D panel leaves the grid with it).
        {6, false, {{v3, 0, 0, 1, 1}, {v2, 0, 1, 1, 1}}, {v3, v2}, true},
        {-1, true, {{v3, 0, 0, 1, 1}}, {v3}, false},
        {5, true, {{s0, 0, 0, 1, 1}, {s1, 1, 0, 1, 1}, {s2, 2, 0, 1, 1}, {v3, 0, 1, 3, 2}}, {s0, s1, s2, v3}, true},
    };
    for (size_t n = 0; n < steps.size(); ++n) {
        const Step& s = steps[n];
        SCOPED_TRACE("step " + std::to_string(n) + ": mode " + std::to_string(s.mode));
        // Watched, not compared by address: a new grid may take the freed one's memory.
        QPointer<QLayout> before = f.mainTab()->layout();
        gui->setLayoutMode(s.mode);
        QCoreApplication::processEvents();
        auto* grid = qobject_cast<QGridLayout*>(f.mainTab()->layout());
        ASSERT_TRUE(grid);
        EXPECT_EQ(before.isNull(), s.newGrid);
        EXPECT_EQ(grid->contentsMargins(), QMargins(0, 0, 0, 0));
        EXPECT_EQ(grid->spacing(), 0);
        EXPECT_EQ(tabs->indexOf(v2) == 1, s.tab2D);
        EXPECT_EQ(tabs->count(), s.tab2D ? 2 : 1);
        EXPECT_EQ(tabs->tabText(0), "3D");
        EXPECT_EQ(tabs->currentIndex(), 0);
        EXPECT_EQ(grid->count(), int(s.grid.size()));
        for (const Cell& c : s.grid) {
            const int index = grid->indexOf(c.widget);
            ASSERT_GE(index, 0) << c.widget->metaObject()->className();
            int r, col, rs, cs;
            grid->getItemPosition(index, &r, &col, &rs, &cs);
            EXPECT_EQ(
                (std::vector<int> {r, col, rs, cs}), (std::vector<int> {c.row, c.column, c.rowSpan, c.columnSpan}))
                << c.widget->metaObject()->className();
        }
        for (QWidget* w : {s0, s1, s2, v3}) {
            const bool expected = std::find(s.shown.begin(), s.shown.end(), w) != s.shown.end();
            EXPECT_EQ(w->isVisible(), expected) << w->metaObject()->className() << " " << w->objectName().toStdString();
        }
        if (!s.tab2D) {
            EXPECT_TRUE(v2->isVisible());
        }
        if (s.mode == 4) {
            for (int k = 0; k < 2; ++k) {
                EXPECT_EQ(grid->rowStretch(k), 50);
                EXPECT_EQ(grid->columnStretch(k), 50);
            }
        }
        // Panels are moved, never rebuilt.
        EXPECT_EQ(gui->getSliceView(0), s0);
        EXPECT_EQ(gui->get3DView(), v3);
        EXPECT_EQ(gui->get2DView(), v2);
        EXPECT_EQ(gui->getMasterGLWnd(), master);

        // The views keep their state, and the GL objects behind it still draw.
        EXPECT_EQ(master->getCurrentVolume(), volume);
        EXPECT_NE(master->getCurrentTex(), nullptr);
        EXPECT_NEAR((master->getCamera().getEye() - Eigen::Vector3d(40, -70, 90)).norm(), 0, 1e-9);
        EXPECT_EQ(slice2->getCurrentSlice(), 5);
        EXPECT_EQ(bar2->value(), 5);
        EXPECT_EQ(gui->getImageView()->getImageWidth(), 6);
        if (s.mode == 6) {
            const QImage frame = gui->getImageView()->grabFramebuffer();
            const QColor mid = frame.pixelColor(frame.width() / 2, frame.height() / 2);
            EXPECT_GT(mid.red(), 200);
            EXPECT_LT(mid.green(), 40);
        }
    }
}

TEST(MainWindowViews, ModeReachesTheViewsAndToolsAskForTheirOwn)
{
    Fixture f;
    ASSERT_TRUE(f.ok) << "the views got no GL context";
    TarvexGUI* gui = f.gui.get();
    GLContextWnd::setInteractionMode(GLContextWnd::NormalMode);
    gui->getAction("actionLine")->trigger();
    EXPECT_EQ(GLContextWnd::interactionMode(), int(GLContextWnd::LineMode));
    std::vector<QWidget*> views = {gui->getMasterGLWnd()};
    for (int o = 0; o < 3; ++o)
        views.push_back(gui->getSliceView(o)->getImageView());
    for (QWidget* v : views)
        EXPECT_EQ(v->cursor().shape(), Qt::CrossCursor);
    EXPECT_NE(gui->getImageView()->cursor().shape(), Qt::CrossCursor);
    QTest::keyClick(gui, Qt::Key_Escape);
    EXPECT_EQ(GLContextWnd::interactionMode(), int(GLContextWnd::NormalMode));
    for (QWidget* v : views)
        EXPECT_EQ(v->cursor().shape(), Qt::ArrowCursor);
    // Esc pressed in a view (nothing drawn or held there) leaves the mode as well.
    for (QWidget* v : {views[0], views[2]}) {
        gui->getAction("actionPoint")->trigger();
        ASSERT_EQ(GLContextWnd::interactionMode(), int(GLContextWnd::PointMode));
        QTest::keyClick(v, Qt::Key_Escape);
        EXPECT_EQ(GLContextWnd::interactionMode(), int(GLContextWnd::NormalMode));
        EXPECT_TRUE(gui->getAction("actionCursor")->isChecked());
    }

    // A tool's constructor asks the main window for its mode, with no help of its own.
    auto* tool = new ToolWidget(gui, TarvexGUI::SegmentationMode);
    EXPECT_EQ(gui->getInteractionMode(), TarvexGUI::SegmentationMode);
    EXPECT_EQ(GLContextWnd::interactionMode(), int(GLContextWnd::SegmentationMode));
    gui->setToolWidget(tool);
    gui->setToolWidget(nullptr);
    f.gui.reset();
    // Without a main window a tool changes no mode.
    GLContextWnd::setInteractionMode(GLContextWnd::NormalMode);
    ToolWidget orphan(nullptr, TarvexGUI::MarkMode);
    EXPECT_EQ(GLContextWnd::interactionMode(), int(GLContextWnd::NormalMode));
}

// ---- pictures into the 2-D view ----------------------------------------------------------

// Fixtures written by PIL, an image library apart from Qt's readers.
bool writeFixtures()
{
    QProcess p;
    p.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QStringLiteral(R"(
from PIL import Image
import numpy as np
w, h = 101, 7
a = np.zeros((h, w, 3), np.uint8)
a[:, 50] = (255, 0, 0)
for y in range(h):
    a[y, :20] = (y * 30, 100, 200 - y * 20)
Image.fromarray(a).save('rgb24.bmp')
Image.fromarray(np.dstack([a, np.full((h, w), 255, np.uint8)])).save('rgb32.bmp')
g = np.tile(np.arange(w, dtype=np.uint8) * 2, (h, 1))
Image.fromarray(g, 'L').save('grey.jpg', quality=100)
Image.fromarray(a).convert('P', palette=Image.ADAPTIVE, colors=8).save('palette.bmp')
open('not_an_image.bmp', 'wb').write(b'this is text')
)")});
    return p.waitForFinished(60000) && p.exitCode() == 0;
}

TEST(MainWindowViews, PackedRowsEqualThePictureRows)
{
    ASSERT_TRUE(writeFixtures());
    const struct
    {
        const char* file;
        int channels; // 0: refused
    } cases[] = {{"rgb24.bmp", 3}, {"rgb32.bmp", 3}, {"grey.jpg", 1}, {"palette.bmp", 0}, {"not_an_image.bmp", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const QImage image(QString::fromLatin1(c.file));
        const PackedImage packed = packImageRows(image);
        EXPECT_EQ(packed.channels, c.channels);
        if (c.channels == 0) {
            EXPECT_TRUE(packed.pixels.isEmpty());
            continue;
        }
        ASSERT_EQ(packed.width, 101);
        ASSERT_EQ(packed.height, 7);
        ASSERT_EQ(packed.pixels.size(), 101 * 7 * c.channels);
        const auto* bytes = reinterpret_cast<const uchar*>(packed.pixels.constData());
        for (int y = 0; y < 7; ++y)
            for (int x = 0; x < 101; ++x) {
                const QRgb want = image.pixel(x, y);
                const uchar* got = bytes + (y * 101 + x) * c.channels;
                if (c.channels == 3)
                    ASSERT_EQ((std::vector<int> {got[0], got[1], got[2]}),
                        (std::vector<int> {qRed(want), qGreen(want), qBlue(want)}))
                        << x << "," << y;
                else
                    ASSERT_EQ(got[0], qGray(want)) << x << "," << y;
            }
    }
}

TEST(MainWindowViews, OpenImageShowsTheRowsUnshearedAndRefusesOtherFormats)
{
    ASSERT_TRUE(writeFixtures());
    Fixture f;
    ASSERT_TRUE(f.ok) << "the views got no GL context";
    TarvexGUI* gui = f.gui.get();
    gui->getTabWidget()->setCurrentIndex(1);
    GLImageView* view = gui->getImageView();
    const QString folder = QDir::currentPath();

    auto open = [&](const char* file) {
        tarvex::test::OpenDialogSeen seen;
        tarvex::test::answerOpenDialog(folder, QString::fromLatin1(file), &seen);
        gui->getAction("actionOpen_Image")->trigger();
        EXPECT_EQ(seen.filters, QStringList({"Image Files (*.jpg *.bmp *.JPG *.BMP)"}));
        EXPECT_TRUE(seen.existingFiles);
        EXPECT_TRUE(seen.detail);
    };
    // The red column stands in one place on every row, in red: a sheared picture would move it
    // by a byte a row and turn it green or blue.
    auto redColumnStraight = [&] {
        const QImage frame = view->grabFramebuffer();
        int minX = frame.width(), maxX = -1, minY = frame.height(), maxY = -1, wrong = 0;
        for (int y = 0; y < frame.height(); ++y)
            for (int x = 0; x < frame.width(); ++x) {
                const QColor c = frame.pixelColor(x, y);
                if (c.red() > 200 && c.green() < 60 && c.blue() < 60) {
                    minX = std::min(minX, x);
                    maxX = std::max(maxX, x);
                    minY = std::min(minY, y);
                    maxY = std::max(maxY, y);
                } else if ((c.green() > 200 && c.red() < 60) || (c.blue() > 200 && c.red() < 60 && c.green() < 60)) {
                    ++wrong;
                }
            }
        const double pixel = double(frame.width()) / 101; // the picture fills the width
        EXPECT_EQ(wrong, 0);
        EXPECT_LE(maxX - minX + 1, pixel + 2);
        EXPECT_GE(maxY - minY + 1, 7 * pixel - 2);
    };

    open("rgb24.bmp");
    EXPECT_EQ(view->getImageWidth(), 101);
    EXPECT_EQ(view->getChannels(), 3);
    redColumnStraight();
    EXPECT_EQ(QSettings().value("last_directory").toString(), QDir(folder).absolutePath());

    open("rgb32.bmp");
    EXPECT_EQ(view->getChannels(), 3);
    redColumnStraight();

    open("grey.jpg");
    EXPECT_EQ(view->getChannels(), 1);
    EXPECT_EQ(view->getImageWidth(), 101);

    // Refused formats log and leave the view as it was.
    for (const char* refused : {"palette.bmp", "not_an_image.bmp"}) {
        SCOPED_TRACE(refused);
        QFile log("logger.txt");
        const qint64 before = log.size();
        open(refused);
        EXPECT_EQ(view->getChannels(), 1);
        EXPECT_EQ(view->getImageWidth(), 101);
        ASSERT_TRUE(log.open(QIODevice::ReadOnly));
        log.seek(before);
        EXPECT_TRUE(log.readAll().contains("unsupported image format"));
    }
}

} // namespace

// File > DICOM on a folder where one slice ends the reader program (a hook crashes it there):
// the workstation lives, names the slice, and shows the good series beside it.
TEST(MainWindowViews, DicomFolderWithABadSliceShowsTheGoodSeries)
{
    const QString folder = QDir::current().absoluteFilePath(QStringLiteral("dicom-bad-slice"));
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    QJsonArray layout;
    for (const char* prefix : {"good", "bad"})
        layout.append(QJsonObject {
            {"prefix", prefix}, {"rows", 16}, {"cols", 12}, {"slices", 5}, {"base", 100}, {"name", prefix}});
    dicomtest::makeSeries(folder, layout);
    qputenv("TARVEX_READER_TEST_CRASH_AT", "bad002.dcm");
    struct Unset
    {
        ~Unset() { qunsetenv("TARVEX_READER_TEST_CRASH_AT"); }
    } unset;

    Fixture f;
    ASSERT_TRUE(f.ok) << "the views got no GL context";
    QStringList lines;
    const int subscription = tarvex::log::subscribe([&lines](const QString& line) { lines << line; });
    // The dialog takes a file of the folder; every series in the folder is read.
    tarvex::test::OpenDialogSeen seen;
    tarvex::test::answerOpenDialog(folder, QStringLiteral("good000.dcm"), &seen);
    f.gui->getAction("actionAddVolume")->trigger();
    QElapsedTimer waited;
    waited.start();
    Scene* scene = Scene::getInstance();
    while (scene->getVolumeCollection().empty() && waited.elapsed() < 60000)
        QTest::qWait(50);
    // The loader hands out the good volume; give it a moment to hand out anything else.
    QTest::qWait(300);
    tarvex::log::unsubscribe(subscription);
    ASSERT_EQ(scene->getVolumeCollection().size(), 1u) << lines.join('\n').toStdString();
    EXPECT_STREQ(scene->getVolumeCollection().front()->getName(), "good");
    EXPECT_EQ(lines.filter(QStringLiteral("The file bad002.dcm of the DICOM folder")).size(), 1)
        << lines.join('\n').toStdString();
}
