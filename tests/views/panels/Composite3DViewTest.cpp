// The 3-D view panel around a real master view: its tool bar, what each action does to the
// view and the scene, the plane actions following the cursor, and the display resolutions.
#include "GLContextWndTestFixture.h"

#include "scene/annotations/Cursor3D.h"
#include "scene/annotations/Plane.h"
#include "scene/widgets/AxisFrameObject.h"
#include "views/GL3DWnd.h"
#include "views/panels/Composite3DView.h"

#include <QAction>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QOpenGLFramebufferObject>
#include <QProcess>
#include <QScrollArea>
#include <QSignalSpy>
#include <QToolBar>
#include <QToolButton>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace {

// Each test builds a Scene and a 420 x 380 panel and waits for the panel's 3-D view to produce its
// first frames. TearDown destroys the panel before the scene, the reverse of their creation.
class Panel3D : public ::testing::Test
{
protected:
    void SetUp() override
    {
        glviewstest::logWindow();
        glviewstest::installFont();
        VolumeObject::calGradInCpuOnOff(false);
        scene = std::make_unique<Scene>();
        panel = std::make_unique<Composite3DView>();
        panel->resize(420, 380);
        panel->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
        view = panel->getView();
        ASSERT_TRUE(tarvex::test::waitForFirstFrames({view})) << "the 3-D view got no GL context";
    }
    void TearDown() override
    {
        panel.reset();
        scene.reset();
    }
    // Finds an action by object name among the panel's descendants. It returns null if there is
    // none, which the form test asserts against.
    QAction* action(const char* name) { return panel->findChild<QAction*>(QLatin1String(name)); }
    // Emits the resolution box's activated signal directly, as a user pick would, without changing
    // the box's current index. This lets indexes outside 0..5 reach the panel.
    void choose(int index) { emit panel->getResolutionBox()->activated(index); }
    // Lets the scroll area lay its widget out: its layout requests are posted events, and
    // laying out may post more.
    void settle()
    {
        // Five rounds of posting and processing is a fixed bound, enough for the layout passes
        // these tests wait on.
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
    }

    std::unique_ptr<Scene> scene;
    std::unique_ptr<Composite3DView> panel;
    GL3DWnd* view = nullptr;
};

TEST_F(Panel3D, FormActionsAndToolBarOrder)
{
    EXPECT_EQ(panel->windowTitle(), "Composite3DView");
    const struct
    {
        const char* name;
        const char* text;
        const char* toolTip; // null: the text
        // A null toolTip means the tooltip is expected to equal the text.
        bool checkable;
        bool checked;
        // Whether the On and Off icon pictures differ.
        bool twoStates;
    } form[] = {
        {"actionProjectionMode", "P", "Projection Mode", true, false, true},
        {"actionvolumeRendering", "V", "Volume Rendering", true, true, true},
        {"actionRed", "Red", nullptr, true, true, false},
        {"actionGreen", "Green", nullptr, true, true, false},
        {"actionBlue", "Blue", nullptr, true, true, false},
        {"actionCapture", "capture", nullptr, false, false, false},
        {"actioncameraSetting", "cameraSetting", "Camera Setting", false, false, false},
        {"actionAnotation", "Anotation", nullptr, true, true, true},
        {"actionFrame", "Frame", nullptr, true, true, false},
    };
    // Each Off picture is converted to ARGB32 and compared with every earlier one, so no two
    // actions may share an icon.
    std::vector<std::pair<std::string, QImage>> pictures; // no two actions look alike
    for (const auto& f : form) {
        SCOPED_TRACE(f.name);
        QAction* a = action(f.name);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->text(), f.text);
        EXPECT_EQ(a->toolTip(), f.toolTip ? f.toolTip : f.text);
        EXPECT_EQ(a->isCheckable(), f.checkable);
        EXPECT_EQ(a->isChecked(), f.checked);
        const QImage off = a->icon().pixmap(32, QIcon::Normal, QIcon::Off).toImage();
        const QImage on = a->icon().pixmap(32, QIcon::Normal, QIcon::On).toImage();
        EXPECT_FALSE(off.isNull());
        EXPECT_EQ(off != on, f.twoStates);
        for (const auto& [other, picture] : pictures)
            EXPECT_NE(off.convertToFormat(QImage::Format_ARGB32), picture) << "same picture as " << other;
        pictures.emplace_back(f.name, off.convertToFormat(QImage::Format_ARGB32));
    }

    QToolBar* bar = panel->getToolBar();
    QStringList order;
    // Records each tool-bar entry: a label by its text, the combo box as "box", and any other
    // entry by its action's object name.
    for (QAction* a : bar->actions()) {
        if (auto* label = qobject_cast<QLabel*>(bar->widgetForAction(a)))
            order << "label " + label->text();
        else if (qobject_cast<QComboBox*>(bar->widgetForAction(a)))
            order << "box";
        else
            order << a->objectName();
    }
    EXPECT_EQ(order, QStringList({"label 3D", "actionProjectionMode", "actionvolumeRendering", "actionAnotation",
                         "actionCapture", "actionFrame", "actionRed", "actionGreen", "actionBlue", "box"}));
    EXPECT_EQ(bar->height(), 32);
    QStringList items;
    for (int i = 0; i < panel->getResolutionBox()->count(); ++i)
        items << panel->getResolutionBox()->itemText(i);
    // Index 0 is Auto, and index n is n x 20 percent, which is how the resolution test below picks
    // its sizes.
    EXPECT_EQ(items, QStringList({"Auto", "20%", "40%", "60%", "80%", "100%"}));
    EXPECT_GE(panel->getResolutionBox()->minimumWidth(), 80);
    // The tool bar sits above the scroll area, which holds the view.
    EXPECT_LE(bar->geometry().bottom(), panel->getScrollArea()->geometry().top());
    EXPECT_EQ(panel->getScrollArea()->widget(), view);
}

// Each action as the user clicks its tool button, and what it changed.
TEST_F(Panel3D, ActionsDriveTheViewAndTheScene)
{
    Cursor3D* cursor = scene->getCurosr3D();
    AxisFrameObject* global = scene->getGlobalFrame();
    const struct
    {
        const char* action;
        // Returns the scene or view state the action toggles. The projection action is checked
        // when the camera is not in projective mode.
        std::function<bool()> state; // the state the action switches
    } cases[] = {
        {"actionProjectionMode", [&] { return !view->getCamera().isProjectiveMode(); }},
        {"actionvolumeRendering", [&] { return view->isVolumeRenderingOn(); }},
        {"actionFrame", [&] { return global->isVisible(); }},
        {"actionRed", [&] { return cursor->getPlane(0)->isVisible(); }},
        {"actionGreen", [&] { return cursor->getPlane(1)->isVisible(); }},
        {"actionBlue", [&] { return cursor->getPlane(2)->isVisible(); }},
    };
    // The view starts with volume rendering on, as the action shows.
    EXPECT_TRUE(view->isVolumeRenderingOn());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        QAction* a = action(c.action);
        // Clicks go through the action's real tool button rather than trigger(), so the
        // button-to-action link is tested too.
        auto* button = qobject_cast<QToolButton*>(panel->getToolBar()->widgetForAction(a));
        ASSERT_TRUE(button);
        const bool before = a->isChecked();
        EXPECT_EQ(c.state(), before);
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(a->isChecked(), !before);
        // One click flips both the action and the state it drives. A second click must bring the
        // state back.
        EXPECT_EQ(c.state(), !before);
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(c.state(), before);
    }
}

TEST_F(Panel3D, PlaneActionsFollowTheCursorWithoutTriggered)
{
    Cursor3D* cursor = scene->getCurosr3D();
    QAction* planes[3] = {action("actionRed"), action("actionGreen"), action("actionBlue")};
    // Counts triggered emissions. Syncing an action to the cursor must change its checked state
    // without emitting triggered.
    std::vector<std::unique_ptr<QSignalSpy>> triggered;
    for (QAction* a : planes)
        triggered.push_back(std::make_unique<QSignalSpy>(a, &QAction::triggered));

    const struct
    {
        const char* name;
        int plane;
        bool visible;
        bool expected[3];
    } steps[] = {
        {"hide red", 0, false, {false, true, true}},
        {"hide blue", 2, false, {false, true, false}},
        {"show red", 0, true, {true, true, false}},
        {"green again visible", 1, true, {true, true, false}},
        {"show blue", 2, true, {true, true, true}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        cursor->setPlaneVisibility(s.plane, s.visible);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(planes[i]->isChecked(), s.expected[i]) << "action " << i;
    }
    // A cursor move (modified of the cursor itself) keeps them as they are.
    const double p[3] = {5, 6, 7};
    cursor->setPosition(p);
    for (QAction* a : planes)
        EXPECT_TRUE(a->isChecked());
    for (const auto& spy : triggered)
        EXPECT_EQ(spy->count(), 0);
    // The tool buttons show the new state too.
    cursor->setPlaneVisibility(1, false);
    auto* green = qobject_cast<QToolButton*>(panel->getToolBar()->widgetForAction(planes[1]));
    ASSERT_TRUE(green);
    EXPECT_FALSE(green->isChecked());
}

TEST_F(Panel3D, AnnotationActionHidesTheOverlayText)
{
    // With volume rendering off, and the frame and cursor hidden below, the background stays
    // black. Any white left in the top-left area then comes from overlay text.
    action("actionvolumeRendering")->trigger(); // off: a black background
    scene->getGlobalFrame()->setVisibility(false);
    Cursor3D* cursor = scene->getCurosr3D();
    cursor->setVisibility(false);
    for (int i = 0; i < 3; ++i)
        cursor->setPlaneVisibility(i, false);
    // An all-zero 8 x 8 x 8 volume gives the view a current volume whose name is drawn as text.
    scene->addVolume(glviewstest::makeVolume(8, 8, 8, [](int, int, int) { return short(0); }));
    ASSERT_TRUE(view->getCurrentVolume());
    // White text pixels in the top-left quarter, where the volume's name stands.
    auto whiteTopLeft = [&] {
        const QImage frame = view->grabFramebuffer();
        int n = 0;
        // Counts pixels with grey level above 200 in the top quarter of the height and the left
        // half of the width.
        for (int y = 0; y < frame.height() / 4; ++y)
            for (int x = 0; x < frame.width() / 2; ++x)
                n += qGray(frame.pixel(x, y)) > 200;
        return n;
    };
    EXPECT_GT(whiteTopLeft(), 10);
    action("actionAnotation")->trigger();
    EXPECT_EQ(whiteTopLeft(), 0);
    action("actionAnotation")->trigger();
    EXPECT_GT(whiteTopLeft(), 10);
}

// Reads a TIFF's array shape with Python's tifffile, giving rows, columns and channels, such as
// "(150, 200, 3)". On a 60-second timeout or a non-zero exit it returns "failed: " followed by the
// error output, which no expected shape can equal.
std::string tiffShape(const QString& path)
{
    QProcess p;
    p.start(QStringLiteral("/usr/bin/python3"),
        {QStringLiteral("-c"), QStringLiteral("import tifffile,sys\nprint(tifffile.imread(sys.argv[1]).shape)"), path});
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return "failed: " + p.readAllStandardError().toStdString();
    return p.readAllStandardOutput().trimmed().toStdString();
}

TEST_F(Panel3D, ResolutionsFollowTheFixedCameraAndAutoRestoresTheView)
{
    QScrollArea* area = panel->getScrollArea();
    MyCamera& camera = view->getCamera();
    settle();
    const QSize filled = area->viewport()->size();
    ASSERT_EQ(view->size(), filled);

    // Automatic camera: the percentages change nothing.
    for (int index : {1, 2, 5}) {
        choose(index);
        settle();
        EXPECT_EQ(view->size(), filled) << index;
        EXPECT_TRUE(area->widgetResizable());
        EXPECT_TRUE(camera.isAutoMode());
    }

    // Fixed intrinsics switch the camera out of auto mode. The widget then takes the camera's 1280
    // x 1024 size and the scroll area stops resizing it.
    panel->setIntrinsicParameters(1280, 1024, 1500, 1500, 639.5, 511.5);
    settle();
    EXPECT_FALSE(camera.isAutoMode());
    EXPECT_FALSE(area->widgetResizable());
    EXPECT_EQ(view->size(), QSize(1280, 1024));

    const struct
    {
        int index;
        QSize size;
    } sizes[] = {{2, {512, 409}}, {1, {256, 204}}, {3, {768, 614}}, {4, {1024, 819}}, {5, {1280, 1024}},
        {2, {512, 409}}, {6, {512, 409}}, {-1, {512, 409}}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(s.index);
        choose(s.index);
        settle();
        EXPECT_EQ(view->size(), s.size);
        // The camera keeps rendering at its own size whatever the widget's.
        EXPECT_EQ(camera.getWidth(), 1280);
        EXPECT_EQ(camera.getHeight(), 1024);
        EXPECT_FALSE(camera.isAutoMode());
    }
    // The frame buffer is expected to be at least the camera size, even while the widget shows
    // only 512 x 409.
    view->grabFramebuffer();
    EXPECT_GE(view->getFrameBufferWidth(), 1280);
    EXPECT_GE(view->getFrameBufferHeight(), 1024);

    // "Auto": the view fills the scroll area again with a 30 degree field of view.
    choose(0);
    settle();
    EXPECT_TRUE(area->widgetResizable());
    EXPECT_TRUE(camera.isAutoMode());
    EXPECT_EQ(view->size(), area->viewport()->size());
    const qreal dpr = view->devicePixelRatioF();
    // Back in auto mode, the camera takes the widget size in device pixels.
    EXPECT_EQ(camera.getWidth(), int(view->width() * dpr));
    EXPECT_EQ(camera.getHeight(), int(view->height() * dpr));
    EXPECT_DOUBLE_EQ(camera.getFOV(), 30.0);
    const camera::Intrinsics& in = camera.getIntrinsics();
    // Vertical field of view from the intrinsics, 2 x atan(height x sy / 2 / f), in degrees. It
    // must match the 30 degrees the camera reports.
    const double fovDeg = 2 * std::atan(in.height * in.sy / 2 / in.f) * 180 / M_PI;
    EXPECT_NEAR(fovDeg, 30.0, 1e-9);
}

TEST_F(Panel3D, CaptureWritesTheCameraResolution)
{
    QDir().mkpath(QStringLiteral("images"));
    // Any earlier file is removed so that a stale capture cannot match the expected shape.
    QFile::remove(QStringLiteral("images/scene.tif"));
    panel->setIntrinsicParameters(200, 150, 300, 300, 99.5, 74.5);
    emit panel->getResolutionBox()->activated(2); // 40 %: the widget is 80 x 60
    settle();
    ASSERT_EQ(view->size(), QSize(80, 60));
    view->grabFramebuffer();
    action("actionCapture")->trigger();
    // The capture is expected at the camera's 200 x 150, stored as 150 rows by 200 columns with 3
    // channels, not at the 80 x 60 widget size.
    EXPECT_EQ(tiffShape(QStringLiteral("images/scene.tif")), "(150, 200, 3)");
}

} // namespace
