// The view base with a master and three ref views on real GL contexts: current volume and
// mask propagation with their signals, removal of masks and volumes, camera fitting,
// context restoration and drawing while the program table is empty.
#include "GLContextWndTestFixture.h"

#include "scene/images/VolumeMask.h"
#include "scene/pointsets/PointSetObject.h"

#include <QSignalSpy>

#include <Eigen/Geometry>

#include <string>
#include <vector>

using namespace glviewstest;

namespace {

// Every signal of every view in emission order, as "<view> view|mask <name or null>".
struct Recorder
{
    // Each entry is "<index in the views vector> view|mask <name or null>", appended in the order
    // the signals arrive.
    std::vector<std::string> events;
    // Context object for every connection. Qt drops a connection when its context object is
    // destroyed, so the lambdas that capture this cannot outlive the Recorder.
    QObject guard;
    explicit Recorder(const std::vector<GLContextWnd*>& views)
    {
        for (size_t n = 0; n < views.size(); ++n) {
            const std::string tag = std::to_string(n);
            QObject::connect(views[n], &GLContextWnd::currentViewChanged, &guard,
                [this, tag](VolumeObject* v) { events.push_back(tag + " view " + (v ? v->getName() : "null")); });
            QObject::connect(views[n], &GLContextWnd::currentMaskChanged, &guard,
                [this, tag](VolumeMask* m) { events.push_back(tag + " mask " + (m ? m->getName() : "null")); });
        }
    }
};

// Builds an n×n×n volume whose voxel (i, j, k) holds i + j + k. With the default n of 8, values
// run from 0 to 21.
VolumeObject* cube(const char* name, unsigned n = 8)
{
    VolumeObject* v = makeVolume(n, n, n, [](int i, int j, int k) { return short(i + j + k); });
    v->setName(name);
    return v;
}

} // namespace

TEST_F(ViewsFixture, AddedVolumeBecomesCurrentInEveryViewWithOneSignalEach)
{
    VolumeObject* a = cube("A");
    VolumeObject* b = cube("B");
    Recorder rec(views->all());
    scene->addVolume(a);
    // Adding a volume makes it current everywhere, with exactly one currentViewChanged per view
    // and no mask signal.
    EXPECT_EQ(rec.events, (std::vector<std::string> {"0 view A", "1 view A", "2 view A", "3 view A"}));
    rec.events.clear();
    scene->addVolume(b);
    EXPECT_EQ(rec.events, (std::vector<std::string> {"0 view B", "1 view B", "2 view B", "3 view B"}));
    for (GLContextWnd* v : views->all())
        EXPECT_EQ(v->getCurrentVolume(), b);
    // The test expects the master to keep an actor for a even after b has become current.
    ASSERT_NE(views->master->getVolumeActor(a), nullptr);
    // Ref views look the textures up through the master.
    EXPECT_EQ(views->refs[1]->getCurrentTex(), views->master->getVolumeActor(b));
}

TEST_F(ViewsFixture, MaskOfAnotherVolumeMakesThatVolumeCurrentFirst)
{
    VolumeObject* a = cube("A");
    VolumeObject* b = cube("B");
    scene->addVolume(a);
    scene->addVolume(b);
    Recorder rec(views->all());
    auto* m = new VolumeMask;
    m->setName("M");
    a->addMask(m);
    // The mask belongs to a, which is not current. So every view first switches to A, and only
    // then does any view report the mask.
    EXPECT_EQ(rec.events, (std::vector<std::string> {"0 view A", "1 view A", "2 view A", "3 view A", "0 mask M",
                              "1 mask M", "2 mask M", "3 mask M"}));
    for (GLContextWnd* v : views->all()) {
        EXPECT_EQ(v->getCurrentVolume(), a);
        EXPECT_EQ(v->getCurrentMask(), m);
    }
    // A nonzero mask texture name shows that the ref view has a GL texture for the mask.
    EXPECT_NE(views->refs[2]->getMaskTex(), 0u);

    // The current volume made current again drops the mask, silently.
    rec.events.clear();
    // a is already current here.
    views->master->setCurrentVolume(a);
    EXPECT_TRUE(rec.events.empty());
    for (GLContextWnd* v : views->all())
        EXPECT_EQ(v->getCurrentMask(), nullptr);
}

TEST_F(ViewsFixture, RemovingTheCurrentMaskLeavesNoCurrentMaskAnywhere)
{
    VolumeObject* a = cube("A");
    scene->addVolume(a);
    auto* m = new VolumeMask;
    a->addMask(m);
    ASSERT_EQ(views->refs[0]->getCurrentMask(), m);
    Recorder rec(views->all());
    a->removeMask(m);
    // The mask is cleared in every view without any signal, and the current volume is kept.
    EXPECT_TRUE(rec.events.empty());
    for (GLContextWnd* v : views->all()) {
        EXPECT_EQ(v->getCurrentMask(), nullptr);
        EXPECT_EQ(v->getCurrentVolume(), a);
    }
}

TEST_F(ViewsFixture, RemovingAVolumeClearsItAsCurrentAndAsOverlayEverywhere)
{
    VolumeObject* a = cube("A");
    VolumeObject* b = cube("B");
    scene->addVolume(a);
    scene->addVolume(b);
    // Setting the overlay on the master alone is expected to reach all four views.
    views->master->setOverlayVolume(a);
    for (GLContextWnd* v : views->all())
        ASSERT_EQ(v->getOverlayVolume(), a);
    EXPECT_NE(views->refs[0]->getOverlayTex(), 0u);
    Recorder rec(views->all());
    // a is only the overlay, not current. Deleting it clears the overlay and its texture but
    // changes no current volume, so no signal fires.
    scene->deleteVolume(a);
    EXPECT_TRUE(rec.events.empty()); // b stays current
    for (GLContextWnd* v : views->all()) {
        EXPECT_EQ(v->getOverlayVolume(), nullptr);
        EXPECT_EQ(v->getOverlayTex(), 0u);
        EXPECT_EQ(v->getCurrentVolume(), b);
    }
    scene->deleteVolume(b);
    // Deleting the last volume leaves every view with a null current volume, reported once per
    // view.
    EXPECT_EQ(rec.events, (std::vector<std::string> {"0 view null", "1 view null", "2 view null", "3 view null"}));
    EXPECT_TRUE(views->master->getVolumeActors().empty());
}

TEST_F(ViewsFixture, ResetCameraPutsTheAnchorOnTheCentreOfTheJointBounds)
{
    // Only the volume counts: every poly-data object (the global frame) is hidden.
    for (PointSetObject* obj : scene->getPolyDataCollection())
        obj->setVisibility(false);
    const double sp[3] = {0.5, 1.0, 2.0};
    const double org[3] = {10, -20, 5};
    VolumeObject* v = makeVolume(
        20, 10, 8, [](int, int, int) { return short(1); }, sp, org);
    scene->addVolume(v);
    // Voxel box: origin - spacing / 2 to origin + (dims - 1/2) spacing.
    const Eigen::Vector3d lo(10 - 0.25, -20 - 0.5, 5 - 1.0);
    // Worked numbers: lo = (9.75, -20.5, 4.0) and hi = (19.75, -10.5, 20.0). The extent is max(10,
    // 10, 16) = 16, so the anchor z is -48. The centre is (14.75, -15.5, 12.0).
    const Eigen::Vector3d hi(lo.x() + 20 * 0.5, lo.y() + 10 * 1.0, lo.z() + 8 * 2.0);
    for (GLContextWnd* view : views->all()) {
        MyCamera& cam = view->getCamera();
        const double extent = (hi - lo).maxCoeff();
        EXPECT_NEAR(cam.getAnchor().z(), -3.0 * extent, 1e-9);
        // The anchor is held in camera coordinates. Rotating it by qc and adding the eye gives its
        // world position.
        const Eigen::Vector3d anchorWorld = cam.getEye() + cam.getqc().toRotationMatrix() * cam.getAnchor();
        EXPECT_NEAR((anchorWorld - (lo + hi) / 2).norm(), 0.0, 1e-9);
    }
}

TEST_F(ViewsFixture, ResetCameraWithNothingToFitKeepsTheCamera)
{
    for (PointSetObject* obj : scene->getPolyDataCollection())
        obj->setVisibility(false);
    MyCamera& cam = views->master->getCamera();
    // The camera is moved off its start pose, so an unchanged pose after the reset proves that the
    // reset did nothing.
    cam.moveCameraGlobal(3, 4, 5);
    const Eigen::Vector3d eye = cam.getEye();
    const Eigen::Vector3d anchor = cam.getAnchor();
    // With every object hidden and no volume, there are no bounds to fit.
    views->master->resetCamera();
    EXPECT_EQ(cam.getEye(), eye);
    EXPECT_EQ(cam.getAnchor(), anchor);
}

TEST_F(ViewsFixture, SlotsRestoreTheContextThatWasCurrent)
{
    // A context other than any that addVolume or addMask might touch is made current beforehand.
    // The checks then show that those slots put it back.
    views->refs[1]->makeCurrent();
    QOpenGLContext* before = QOpenGLContext::currentContext();
    ASSERT_EQ(before, views->refs[1]->context());
    VolumeObject* a = cube("A");
    scene->addVolume(a);
    auto* m = new VolumeMask;
    a->addMask(m);
    EXPECT_EQ(QOpenGLContext::currentContext(), before);
    // Releases the context so later tests start with none current.
    views->refs[1]->doneCurrent();
}

TEST(GLContextWndAlone, RefViewWithoutBuiltProgramsDrawsNothingAndReportsNoError)
{
    logWindow();
    installFont();
    Scene scene;
    // The program table is static and shared by all views. It is cleared here so that programs
    // left by earlier tests cannot hide the empty case.
    GLContextWnd::shaderPrograms.clear();
    GLContextWnd master; // never shown: the program table stays empty
    QWidget window;
    auto* grid = new QGridLayout(&window);
    auto* ref = new GLContextWnd(&window);
    // The ref view takes its programs from the master, whose table is empty.
    ref->setMasterView(&master);
    grid->addWidget(ref);
    window.resize(120, 120);
    // Log message count taken before showing, so only records written during initialisation and
    // painting are checked.
    const unsigned before = MsgLogger::NumOfMsg;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // A resolve framebuffer shows that the ref view has finished GL initialisation.
    QTRY_VERIFY(ref->getResolveFrameBuffer() != nullptr);
    // The ref view built no programs of its own.
    ASSERT_TRUE(GLContextWnd::shaderPrograms.isEmpty());
    // grabFramebuffer renders the widget, so one draw runs with the empty table.
    const QImage frame = ref->grabFramebuffer();
    EXPECT_FALSE(frame.isNull());
    // Any "GL Error" record logged since the snapshot fails the test and is printed.
    for (const QString& line : viewstest::logRecordsAfter(before))
        EXPECT_FALSE(line.contains(QLatin1String("GL Error"))) << line.toStdString();
}
