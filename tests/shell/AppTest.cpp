// The application object brought up and taken down for real, with a Qt and a GLUT option on
// the command line. This program has its own main: one QKelvoApp per process.
#include "scene/Scene.h"
#include "scene/images/VolumeMask.h"
#include "scene/images/VolumeObject.h"
#include "scene/pointsets/MeshObject.h"
#include "shell/FormWheelGuard.h"
#include "shell/MsgLogger.h"
#include "shell/app/QKelvoApp.h"
#include "shell/datamanager/ModelModule.h"
#include "shell/mainwindow/TarvexGUI.h"
#include "ScreenshotSupport.h"
#include "support/FreshProcess.h"
#include "support/LeakTracking.h"
#include "support/ShownViews.h"
#include "support/TestEnvironment.h"
#include "tools/ToolWidget.h"
#include "views/GLContextWnd.h"
#include "views/GLSliceWnd.h"
#include "views/editors/MaterialPropertyWidget.h"
#include "views/editors/NodeSelector.h"
#include "views/editors/TransferFuncWidget.h"
#include "views/image2d/Composite2DView.h"
#include "views/menu/ViewMenuServices.h"
#include "views/panels/Composite3DView.h"
#include "views/panels/SliceViewer.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QFile>
#include <QImage>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QSplitter>
#include <QStyle>
#include <QSurfaceFormat>
#include <QTabWidget>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QTreeWidget>
#include <QWheelEvent>

#include <itkImage.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

TEST(QKelvoApp, StartsTheWorkstation)
{
    QKelvoApp* app = QKelvoApp::getApp();
    ASSERT_TRUE(app);
    TarvexGUI* gui = app->getMainWindow();
    ASSERT_TRUE(gui);
    EXPECT_EQ(gui, TarvexGUI::getInstance());
    EXPECT_EQ(app->getScene(), Scene::getInstance());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(gui));

    EXPECT_EQ(QCoreApplication::applicationName(), "Tarvex");
    EXPECT_EQ(QCoreApplication::organizationName(), "ORLA");
    EXPECT_FALSE(QCoreApplication::organizationDomain().isEmpty());
    // With a style sheet the application style is the sheet's style wrapped around Fusion.
    QStyle* style = QApplication::style();
    if (style->objectName().isEmpty())
        style = style->findChild<QStyle*>();
    ASSERT_TRUE(style);
    EXPECT_EQ(style->objectName(), "fusion");
    EXPECT_TRUE(QCoreApplication::testAttribute(Qt::AA_ShareOpenGLContexts));
    EXPECT_TRUE(QCoreApplication::testAttribute(Qt::AA_UseStyleSheetPropagationInWidgetStyles));
    const QSurfaceFormat format = QSurfaceFormat::defaultFormat();
    EXPECT_EQ(format.majorVersion(), 4);
    EXPECT_EQ(format.minorVersion(), 5);
    EXPECT_EQ(format.profile(), QSurfaceFormat::CompatibilityProfile);
    EXPECT_TRUE(app->styleSheet().contains("#25344b"));
    EXPECT_TRUE(app->styleSheet().contains(":/Tarvex/data/icon/open.png"));
    EXPECT_TRUE(QFile::exists(":/Tarvex/data/icon/open.png"));
    EXPECT_FALSE(QPixmap(":/Tarvex/data/image/splash.png").isNull());
    EXPECT_EQ(gui->getTabWidget()->tabText(gui->getTabWidget()->currentIndex()), "3D");
    // The views' menu reaches the tools' label counter, the mesh functions and this window's
    // 3-D view through what the application installed.
    const viewmenu::Services& menu = viewmenu::services();
    ASSERT_TRUE(menu.nextLabel && menu.connectedRegion && menu.main3DView);
    EXPECT_EQ(menu.main3DView(), gui->getMasterGLWnd());
}

// A 64-cube volume with a labelled mask, current in every view while the window runs and
// deleted with the scene at shut-down.
TEST(QKelvoApp, ShowsAVolumeAndMaskInEveryView)
{
    TarvexGUI* gui = TarvexGUI::getInstance();
    ASSERT_TRUE(gui);
    GLContextWnd* master = gui->getMasterGLWnd();
    ASSERT_TRUE(tarvex::test::waitForFirstFrames({master})) << "the 3-D view got no GL context";
    auto image = VolumeImageType::New();
    VolumeImageType::SizeType size = {{64, 64, 64}};
    image->SetRegions(size);
    image->Allocate();
    short* p = image->GetBufferPointer();
    for (int i = 0; i < 64 * 64 * 64; ++i)
        p[i] = short(i % 64 * 20);
    auto* volume = new VolumeObject;
    volume->setImage(image);
    volume->setName("ct64");
    auto* mask = new VolumeMask;
    volume->addMask(mask);
    short* labels = mask->getMaskImage()->GetBufferPointer();
    for (int i = 0; i < 64 * 64 * 32; ++i)
        labels[i] = 1;
    Scene::getInstance()->addVolume(volume);
    master->setCurrentMask(mask);
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return master->getCurrentVolume() == volume && master->getCurrentMask() == mask; }));
    EXPECT_EQ(master->getCurrentVolume(), volume);
    EXPECT_EQ(master->getCurrentMask(), mask);
    for (int o = 0; o < 3; ++o) {
        GLSliceWnd* slice = gui->getSliceView(o)->getImageView();
        EXPECT_EQ(slice->getCurrentVolume(), volume) << o;
        EXPECT_EQ(slice->getCurrentMask(), mask) << o;
        const QImage frame = slice->grabFramebuffer();
        EXPECT_FALSE(frame.isNull());
    }
    saveScreenshot(gui, "main-window.png");

    // The editors reach the master too: a volume chooser makes its choice current in every
    // view, and the transfer-function editor's "Shading" switches the current volume's.
    auto small = VolumeImageType::New();
    VolumeImageType::SizeType smallSize = {{8, 8, 8}};
    small->SetRegions(smallSize);
    small->Allocate(true);
    auto* other = new VolumeObject;
    other->setImage(small);
    other->setName("small");
    Scene::getInstance()->addVolume(other);
    master->setCurrentVolume(other);
    NodeSelector chooser(nullptr, 3);
    chooser.setCurrentNode(volume);
    EXPECT_EQ(master->getCurrentVolume(), volume);
    EXPECT_EQ(gui->getSliceView(1)->getImageView()->getCurrentVolume(), volume);
    TransferFuncWidget editor;
    auto* shading = editor.findChild<QCheckBox*>(QStringLiteral("checkBoxShading"));
    ASSERT_TRUE(shading);
    ASSERT_TRUE(shading->isChecked());
    shading->click();
    EXPECT_EQ(volume->getVoxelShadingFlag(), 0);
    EXPECT_EQ(other->getVoxelShadingFlag(), 1);
    shading->click();
    EXPECT_EQ(volume->getVoxelShadingFlag(), 1);
}

TEST(QKelvoApp, WindowArrangesDockTabsViewsAndLog)
{
    TarvexGUI* gui = TarvexGUI::getInstance();
    ASSERT_TRUE(gui);
    LOG << "a line for the log pane";
    auto* pane = MsgLogger::getInstance()->findChild<QTextEdit*>();
    ASSERT_TRUE(pane);
    ASSERT_TRUE(QTest::qWaitFor([pane] { return pane->toPlainText().contains("a line for the log pane"); }));
    auto inWindow = [gui](QWidget* w) { return QRect(w->mapTo(gui, QPoint(0, 0)), w->size()); };
    const QRect dock = inWindow(gui->getDockWidget());
    const QRect tabs = inWindow(gui->getTabWidget());
    QSplitter* splitter = gui->getSplitter();
    const QRect log = inWindow(splitter->widget(1));
    const QRect view3D = inWindow(gui->get3DView());
    EXPECT_TRUE(gui->getDockWidget()->isVisible());
    EXPECT_TRUE(splitter->widget(1)->isVisible());
    EXPECT_TRUE(gui->get3DView()->isVisible());
    // Dock on the left of the central area; the log under the tabs, about 5/105 of the height.
    EXPECT_LE(dock.right(), inWindow(gui->centralWidget()).left());
    EXPECT_LE(tabs.bottom(), log.top());
    const double share = double(log.height()) / (log.height() + tabs.height());
    EXPECT_GT(share, 0.02);
    EXPECT_LT(share, 0.15);
    // The slice column left of the 3-D view, top to bottom in orientation order, none
    // overlapping, all inside the tabs.
    QRect previous;
    for (int o = 0; o < 3; ++o) {
        SCOPED_TRACE(o);
        QWidget* viewer = gui->getSliceView(o);
        EXPECT_TRUE(viewer->isVisible());
        const QRect r = inWindow(viewer);
        EXPECT_GT(r.width(), 50);
        EXPECT_GT(r.height(), 50);
        EXPECT_LE(r.right(), view3D.left());
        EXPECT_FALSE(r.intersects(view3D));
        EXPECT_TRUE(tabs.contains(r));
        if (o > 0) {
            EXPECT_LE(previous.bottom(), r.top());
        }
        previous = r;
    }
    EXPECT_GT(view3D.width(), previous.width());
    // Gradient backgrounds: blue at the bottom to red at the top in the 3-D view, green to
    // black in the first slice view.
    const float blue[3] = {0.f, 0.f, 1.f}, red[3] = {1.f, 0.f, 0.f}, green[3] = {0.f, 1.f, 0.f},
                black[3] = {0.f, 0.f, 0.f};
    GLContextWnd* master = gui->getMasterGLWnd();
    GLContextWnd* axial = gui->getSliceView(0)->getImageView();
    QSignalSpy masterFrames(master, &QOpenGLWidget::frameSwapped), axialFrames(axial, &QOpenGLWidget::frameSwapped);
    master->setBKColor(blue, red);
    axial->setBKColor(green, black);
    ASSERT_TRUE(QTest::qWaitFor([&] { return masterFrames.count() > 0 && axialFrames.count() > 0; }));
    // The window as a picture, kept beside the test program for a look.
    const QImage shot = gui->grab().toImage();
    ASSERT_FALSE(shot.isNull());
    shot.save(QCoreApplication::applicationDirPath() + "/shell_app_window.png");
    // The slice viewers' frames in their colours, and text in the log pane.
    const QColor frameColours[3] = {Qt::red, Qt::green, Qt::blue};
    for (int o = 0; o < 3; ++o) {
        const QRect r = inWindow(gui->getSliceView(o));
        EXPECT_EQ(shot.pixelColor(r.left(), r.center().y()), frameColours[o]) << o;
    }
    int bright = 0;
    for (int y = log.top(); y <= log.bottom(); ++y)
        for (int x = log.left(); x <= log.right(); ++x)
            bright += qGray(shot.pixel(x, y)) > 120;
    EXPECT_GT(bright, 20);
    // Near the left edge of each view (clear of the image and the overlay text): the bottom
    // colour near the bottom, the top colour near the top, half of each at the middle.
    struct Gradient
    {
        GLContextWnd* view;
        QColor bottom, top;
    };
    for (const Gradient& g : {Gradient {master, Qt::blue, Qt::red}, Gradient {axial, Qt::green, Qt::black}}) {
        const QRect r = inWindow(g.view);
        SCOPED_TRACE(g.view == master ? "3-D view" : "first slice view");
        const int x = r.left() + r.width() / 20;
        const QColor nearBottom = shot.pixelColor(x, r.bottom() - r.height() / 20);
        const QColor middle = shot.pixelColor(x, r.center().y());
        const QColor nearTop = shot.pixelColor(x, r.top() + r.height() / 20);
        auto close = [](const QColor& a, const QColor& b, int tolerance) {
            return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
                   std::abs(a.blue() - b.blue()) <= tolerance;
        };
        EXPECT_TRUE(close(nearBottom, g.bottom, 30)) << nearBottom.name().toStdString();
        EXPECT_TRUE(close(nearTop, g.top, 30)) << nearTop.name().toStdString();
        const QColor half((g.bottom.red() + g.top.red()) / 2, (g.bottom.green() + g.top.green()) / 2,
            (g.bottom.blue() + g.top.blue()) / 2);
        EXPECT_TRUE(close(middle, half, 20)) << middle.name().toStdString();
    }
    const float none[3] = {0.f, 0.f, 0.f};
    master->setBKColor(none, nullptr);
    axial->setBKColor(none, nullptr);
}

// The application keeps the wheel off every form's spin and combo boxes, the Data Manager's
// material boxes (scrolling the dock once changed a mesh's Diffuse unnoticed) and the tools'
// alike. With the guard's filter taken out for a moment the same wheel steps each box, so
// the check cannot pass on a box that ignores the wheel by itself.
TEST(QKelvoApp, TheWheelLeavesTheFormsBoxesAlone)
{
    QKelvoApp* app = QKelvoApp::getApp();
    auto* guard = app->findChild<FormWheelGuard*>();
    ASSERT_TRUE(guard) << "the application object installed no wheel guard";
    TarvexGUI* gui = app->getMainWindow();
    auto* dataManager = qobject_cast<ModelModule*>(gui->getModule(QStringLiteral("Data Manager")));
    ASSERT_TRUE(dataManager);
    auto* mesh = new MeshObject;
    mesh->setName("wheel");
    mesh->setDiffuse(0.7f);
    Scene::getInstance()->addPolyData(mesh, false);
    dataManager->polyDataList()->setCurrentItem(ModelModule::findRow(dataManager->polyDataList(), mesh->getId()));
    auto* diffuse = dataManager->surfaceMaterialEditor()->findChild<QDoubleSpinBox*>("doubleSpinBoxDiffuse");
    ASSERT_TRUE(diffuse);
    ASSERT_NEAR(diffuse->value(), 0.7, 1e-6);

    gui->getAction(QStringLiteral("actionFillHole"))->trigger();
    ToolWidget* tool = gui->getToolWidget();
    ASSERT_TRUE(tool);
    auto* radius = tool->findChild<QSpinBox*>(QStringLiteral("spinBox_radius"));
    ASSERT_TRUE(radius);
    const int radiusBefore = radius->value();

    const auto wheel = [](QWidget* box) {
        QWheelEvent up(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
            Qt::NoScrollPhase, false);
        QApplication::sendEvent(box, &up);
    };
    wheel(diffuse);
    wheel(radius);
    EXPECT_FLOAT_EQ(mesh->getDiffuse(), 0.7f);
    EXPECT_NEAR(diffuse->value(), 0.7, 1e-6);
    EXPECT_EQ(radius->value(), radiusBefore);

    app->removeEventFilter(guard);
    wheel(diffuse);
    wheel(radius);
    app->installEventFilter(guard);
    EXPECT_NE(mesh->getDiffuse(), 0.7f) << "the box ignores the wheel by itself";
    EXPECT_NE(radius->value(), radiusBefore);

    tool->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    Scene::getInstance()->deletePolyData(mesh);
}

TEST(QKelvoApp, LoadStyleSheetAppends)
{
    QKelvoApp* app = QKelvoApp::getApp();
    const QString base = app->styleSheet();
    auto write = [](const QString& name, const QByteArray& bytes) {
        QFile f(name);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return name;
    };
    const QString plain = write("a.qss", "QLabel { color: red; }\n");
    const QString withNul = write("nul.qss", QByteArray("QLabel { color: blue; }\n\0QLabel { x }", 37));
    const QString latin1 = write("latin1.qss", "/* caf\xe9 */\n");
    struct Case
    {
        const char* name;
        QStringList files;
        QString appended;
    };
    const Case cases[] = {
        {"twice", {plain, plain}, "QLabel { color: red; }\nQLabel { color: red; }\n"},
        {"missing", {"no-such.qss"}, ""},
        {"NUL ends the text", {withNul}, "QLabel { color: blue; }\n"},
        {"Latin-1", {latin1}, QString::fromUtf8("/* café */\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app->setStyleSheet(base);
        for (const QString& f : c.files)
            app->loadStyleSheet(f);
        EXPECT_EQ(app->styleSheet(), base + c.appended);
    }
    app->setStyleSheet(base);
}

TEST(QKelvoApp, LastDirectorySurvivesAFreshSettingsObject)
{
    {
        QSettings settings;
        settings.setValue("last_directory", "/tmp/somewhere");
    }
    EXPECT_EQ(QSettings().value("last_directory").toString(), "/tmp/somewhere");
    EXPECT_EQ(QSettings().organizationName(), "ORLA");
    EXPECT_EQ(QSettings().applicationName(), "Tarvex");
}

TEST(QKelvoApp, ShaderCipherThroughTheApplication)
{
    QKelvoApp* app = QKelvoApp::getApp();
    QFile f("x.glsl");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("void main(){}");
    f.close();
    EXPECT_EQ(app->decodeShaderFile("x.glsl"), "wrong");
    app->encodeShaderFile("x.glsl");
    EXPECT_EQ(app->decodeShaderFile("x.glsl"), "void main(){}");
}

// Quitting while the views' staging thread makes the textures of a volume still on its way:
// the event loop ends and the application object goes (window, views, scene) with the job
// under way, as when the launcher's exec returns; the process must come to its end whole. Run
// in a process of its own, which the quit takes down.
TEST(QKelvoApp, QuitsWhileTexturesAreMadeForAVolumeOnItsWay)
{
    tarvex::test::expectInFreshProcess([] {
        QKelvoApp* app = QKelvoApp::getApp();
        GLContextWnd* master = app->getMainWindow()->getMasterGLWnd();
        if (!tarvex::test::waitForFirstFrames({master}))
            return false;
        VolumeObject::calGradInCpuOnOff(true);
        auto image = VolumeImageType::New();
        image->SetRegions(VolumeImageType::SizeType {{256, 232, 96}}); // takes the staging thread a while
        image->Allocate(true);
        bool pending = false;
        // Connected after the views: the master has just handed the job to its thread.
        QObject::connect(app->getScene(), &Scene::volumeVoxelsArriving, app, [&] {
            pending = master->getStagedTextures(image) == nullptr;
            QCoreApplication::quit();
        });
        std::thread loader([&] { app->getScene()->announceVolumeVoxels(image); });
        loader.join();
        QTimer::singleShot(20000, app, &QCoreApplication::quit); // no announcement: no hang either
        app->exec();
        delete app;
        std::fprintf(stderr, "the staging job %s at the quit\n", pending ? "was under way" : "was not under way");
        return pending;
    });
}

// Until the 3-D view and the three slice views have drawn their first frame each. Asked of the
// views themselves (they keep the frame buffers their first frame made), not of the frames
// swapped from now on: the window may have drawn them while it was built (the splash screen
// waits for it to be shown), and a view with nothing new to draw swaps no other.
bool waitForFirstFrames()
{
    TarvexGUI* gui = TarvexGUI::getInstance();
    if (!gui)
        return false;
    std::vector<GLContextWnd*> views = {gui->getMasterGLWnd()};
    for (int o = 0; o < 3; ++o)
        views.push_back(gui->getSliceView(o)->getImageView());
    return tarvex::test::waitForFirstFrames(views);
}

} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    tarvex::test::enterPrivateWorkingDirectory();
    std::vector<char*> args(argv, argv + argc);
    char qtOption[] = "-nograb";
    char glutOption[] = "-gldebug";
    args.push_back(qtOption);
    args.push_back(glutOption);
    args.push_back(nullptr);
    int count = int(args.size()) - 1;
    int result = 1;
    {
        // The application object makes the Qt application itself and its window draws while
        // it is built, so the shared GUI main's first-frames draw cannot come first: leak
        // tracking pauses until its views have drawn their first frames (Mesa's one-time
        // blocks, see support/FirstFrames.h). Everything afterwards and the whole shut-down
        // are checked here; the window's construction is checked by the main-window programs.
        QKelvoApp* app = nullptr;
        bool drawn = false;
        {
            tarvex::test::LeakTrackingPause pause;
            app = new QKelvoApp(count, args.data());
            drawn = waitForFirstFrames();
        }
        if (drawn) {
            result = RUN_ALL_TESTS();
        } else {
            std::fprintf(stderr, "the main window's views drew no frame\n");
        }
        delete app;
    }
    // Everything the application object made is gone with it.
    if (TarvexGUI::getInstance() || Scene::getInstance() || MsgLogger::getInstance()) {
        std::fprintf(stderr, "QKelvoApp left a main window, scene or log window behind\n");
        result = 1;
    }
    tarvex::test::leavePrivateWorkingDirectory();
    return result;
}
