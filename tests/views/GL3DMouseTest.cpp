// The 3-D view's mouse, rendered for real (Xvfb, llvmpipe): camera turns, zoom and pan
// against the camera's closed forms, Shift drags of posed objects, widget and robot drags,
// the mark brush at automatic and fixed camera resolutions, the brush outline, and the
// context-menu request through the X11 window path.
#include "GLContextWndTestFixture.h"
#include "support/BoxMesh.h"

#include "robotics/robot/MultiBodyObject.h"
#include "scene/annotations/Cursor3D.h"
#include "scene/pointsets/ICOSphere.h"
#include "scene/pointsets/MeshObject.h"
#include "scene/transforms/RigidTransformObject.h"
#include "scene/widgets/AxisFrameObject.h"
#include "scene/widgets/AxisObject.h"
#include "scene/widgets/PlaneWidget.h"
#include "views/GL3DWnd.h"
#include "views/input/KeyState.h"

#include <QFile>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QVBoxLayout>

#include <Eigen/Geometry>

#include <cmath>
#include <set>

namespace {

constexpr int kSide = 160;
const double kTan15 = std::tan(M_PI / 12);

// An n x n grid of 2-triangle cells over [x0, x0 + n c] x [y0, y0 + n c] at height z; cell
// (i, j) holds triangles 2 (j n + i) and 2 (j n + i) + 1.
MeshObject* makeGrid(double x0, double y0, double z, int n, double c)
{
    auto* m = new MeshObject;
    std::vector<float> p;
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i)
            p.insert(p.end(), {float(x0 + i * c), float(y0 + j * c), float(z)});
    std::vector<uint32_t> idx;
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const uint32_t a = uint32_t(j * (n + 1) + i), b = a + 1, d = a + uint32_t(n + 1), e = d + 1;
            idx.insert(idx.end(), {a, b, e, a, e, d});
        }
    m->setTriangleMesh(p, idx, {}, {});
    m->setAmbient(1.f);
    m->setDiffuse(0.f);
    m->setSpecular(0.f);
    return m;
}

using tarvex::test::makeBox;

// Angle in degrees of the rotation taking a to b.
double angleBetween(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b)
{
    return Eigen::AngleAxisd(a.conjugate() * b).angle() * 180.0 / M_PI;
}

class Mouse3D : public ::testing::Test
{
protected:
    void SetUp() override
    {
        glviewstest::logWindow();
        glviewstest::installFont();
        GLContextWnd::setInteractionMode(GLContextWnd::NormalMode);
        GLContextWnd::setToolBrush(ToolBrush());
        keystate::clearAll();
        scene = std::make_unique<Scene>();
        glviewstest::hideSceneFurniture(*scene);
        view = glviewstest::showLone3DView(window, kSide);
        ASSERT_NE(view, nullptr);
        ASSERT_EQ(view->width(), kSide);
        lookDown();
    }
    void TearDown() override
    {
        GLContextWnd::setInteractionMode(GLContextWnd::NormalMode);
        GLContextWnd::setToolBrush(ToolBrush());
        keystate::clearAll();
        window.reset();
        scene.reset();
    }
    MyCamera& cam() { return view->getCamera(); }
    void lookDown(double distance = 100, double cx = 0)
    {
        const double eye[3] = {cx, 0, distance}, centre[3] = {cx, 0, 0}, up[3] = {0, 1, 0};
        cam().setCameraPose(eye, centre, up);
    }
    void render() { view->grabFramebuffer(); }
    // Continuous widget position of a world point (pixel centres at +0.5).
    Eigen::Vector2d screen(const Eigen::Vector3d& p)
    {
        const Eigen::Vector4d c = cam().getCameraMatrix() * p.homogeneous();
        return {(c.x() / c.w() + 1) / 2 * view->width(), (1 - c.y() / c.w()) / 2 * view->height()};
    }
    QPoint pixel(const Eigen::Vector3d& p)
    {
        const Eigen::Vector2d s = screen(p);
        return QPoint(int(std::floor(s.x())), int(std::floor(s.y())));
    }
    static Eigen::Vector2d centreOf(QPoint p) { return {p.x() + 0.5, p.y() + 0.5}; }
    void send(QEvent::Type type, QPoint p, Qt::MouseButton button, Qt::MouseButtons buttons)
    {
        render();
        QMouseEvent e(type, QPointF(p), QPointF(view->mapToGlobal(p)), button, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(view, &e);
    }
    void press(QPoint p, Qt::MouseButton b) { send(QEvent::MouseButtonPress, p, b, b); }
    void moveTo(QPoint p, Qt::MouseButtons held) { send(QEvent::MouseMove, p, Qt::NoButton, held); }
    void release(QPoint p, Qt::MouseButton b) { send(QEvent::MouseButtonRelease, p, b, Qt::NoButton); }
    // World point seen at the press pixel (what the view grabs).
    Eigen::Vector3d grab(QPoint p, unsigned* id = nullptr)
    {
        render();
        double pos[3] = {0, 0, 0};
        int prim = 0;
        int w[2] = {17, 17};
        const unsigned got = view->pickObject(pos, prim, p.x(), p.y(), w);
        if (id)
            *id = got;
        return Eigen::Vector3d(pos);
    }
    // Millimetres a pixel covers at `depth` in front of the eye (30 degrees vertical field).
    double mmPerPixel(double depth) { return 2 * depth * kTan15 / view->height(); }

    std::unique_ptr<Scene> scene;
    std::unique_ptr<QWidget> window;
    GL3DWnd* view = nullptr;
};

} // namespace

// ---- camera ------------------------------------------------------------------------------

TEST_F(Mouse3D, LeftDragTurns720DegreesPerDiagonalAboutTheGrabbedPointAndComesBack)
{
    scene->addPolyData(makeGrid(-60, -60, 0, 4, 30), false);
    struct Case
    {
        const char* what;
        QPoint press;
        bool onSurface;
    } cases[] = {
        {"grabbed on the surface", {30, 40}, true},
        {"pressed on the background: about the anchor", {2, 2}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lookDown(100);
        if (!c.onSurface) {
            // Level with the grid: the upper half of the view sees nothing.
            const double eye[3] = {0, -100, 10}, centre[3] = {0, 0, 10}, up[3] = {0, 0, 1};
            cam().setCameraPose(eye, centre, up);
        }
        unsigned id = 0;
        const Eigen::Vector3d grabbed = grab(c.press, &id);
        ASSERT_EQ(id != 0, c.onSurface);
        const Eigen::Matrix3d R0 = cam().getqc().toRotationMatrix();
        const Eigen::Vector3d anchor0 = cam().getEye() + R0 * cam().getAnchor();
        const Eigen::Vector3d pivot = c.onSurface ? grabbed : anchor0;
        const Eigen::Vector2d pivotOnScreen = screen(pivot);
        const Eigen::Quaterniond q0 = cam().getqc();
        const Eigen::Matrix4d mv0 = cam().getCameraMatrix();
        press(c.press, Qt::LeftButton);
        // Along the diagonal direction: fraction f of the whole diagonal turns by 720 f.
        for (int eighths : {1, 2, 3, 4, 6, 8}) {
            const int d = kSide * eighths / 8;
            moveTo(c.press + QPoint(d, d), Qt::LeftButton);
            const double turn = std::fmod(720.0 * eighths / 8, 360.0);
            EXPECT_NEAR(angleBetween(q0, cam().getqc()), std::min(turn, 360 - turn), 1e-6) << eighths << "/8";
            // The pivot keeps its camera-frame place, so its pixel.
            EXPECT_NEAR((screen(pivot) - pivotOnScreen).norm(), 0, 1e-6) << eighths << "/8";
            if (eighths == 2) {
                // Axis (dy, dx, 0) in camera coordinates, turned into the world.
                const Eigen::AngleAxisd rel(q0.conjugate() * cam().getqc());
                const Eigen::Vector3d axisCam = Eigen::Vector3d(1, 1, 0).normalized();
                EXPECT_NEAR(std::fabs(rel.axis().dot(axisCam)), 1, 1e-9);
            }
        }
        moveTo(c.press, Qt::LeftButton);
        EXPECT_TRUE(cam().getCameraMatrix().isApprox(mv0, 1e-12));
        release(c.press + QPoint(1, 0), Qt::LeftButton);
    }
}

TEST_F(Mouse3D, RightDragZoomsOntoTheAnchorOrMovesTheParallelPlane)
{
    // Perspective: 500 px up moves the eye by the anchor distance, onto the anchor.
    lookDown(120);
    const Eigen::Vector3d anchor = cam().getEye() + cam().getqc() * cam().getAnchor();
    const Eigen::Vector3d eye0 = cam().getEye();
    const QPoint at(80, 150);
    press(at, Qt::RightButton);
    moveTo(at - QPoint(0, 500), Qt::RightButton);
    EXPECT_NEAR((cam().getEye() - anchor).norm(), 0, 1e-9);
    moveTo(at - QPoint(0, 50), Qt::RightButton);
    EXPECT_NEAR((cam().getEye() - (eye0 + (anchor - eye0) * 0.1)).norm(), 0, 1e-9);
    moveTo(at + QPoint(0, 250), Qt::RightButton); // down: backwards by half the distance
    EXPECT_NEAR((cam().getEye() - (eye0 - (anchor - eye0) * 0.5)).norm(), 0, 1e-9);
    release(at + QPoint(0, 250), Qt::RightButton);

    // Parallel: a quarter of the height up adds 0.25 to the plane's fraction, clamped at 1.
    lookDown(120);
    view->setProjectionMode(true);
    const double p0 = cam().getPosOfParallelPlane();
    press(at, Qt::RightButton);
    moveTo(at - QPoint(0, kSide / 4), Qt::RightButton);
    EXPECT_NEAR(cam().getPosOfParallelPlane(), p0 + 0.25, 1e-12);
    moveTo(at - QPoint(0, 4 * kSide), Qt::RightButton);
    EXPECT_EQ(cam().getPosOfParallelPlane(), 1.0);
    moveTo(at, Qt::RightButton);
    EXPECT_EQ(cam().getPosOfParallelPlane(), p0);
    release(at, Qt::RightButton);
}

TEST_F(Mouse3D, MiddleDragPanKeepsTheGrabbedPointUnderTheCursor)
{
    // A tilted quad, so that the grabbed depth differs from the anchor's.
    MeshObject* quad = makeGrid(-15, -15, 0, 2, 15);
    quad->setqo(Eigen::Quaterniond(Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitX())));
    scene->addPolyData(quad, false);
    struct Case
    {
        const char* what;
        bool parallel;
        QPoint press; // on the quad, or on the background (then the anchor depth counts)
        bool onSurface;
    } cases[] = {
        {"perspective, surface", false, {60, 70}, true},
        {"parallel, surface", true, {60, 70}, true},
        {"perspective, background", false, {3, 3}, false},
        {"parallel, background", true, {3, 3}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        lookDown(120);
        view->setProjectionMode(c.parallel); // a parallel plane at the anchor, 120 mm
        unsigned id = 0;
        Eigen::Vector3d target = grab(c.press, &id);
        ASSERT_EQ(id != 0, c.onSurface);
        if (!c.onSurface) {
            // The point at the anchor depth under the press pixel.
            double p[3];
            cam().getPointofPixel(c.press.x(), c.press.y(), p, std::fabs(cam().getAnchor().z()));
            target = cam().getEye() + cam().getqc() * Eigen::Vector3d(p);
        }
        press(c.press, Qt::MiddleButton);
        for (QPoint to : {QPoint(95, 40), QPoint(12, 130), QPoint(150, 150)}) {
            moveTo(to, Qt::MiddleButton);
            EXPECT_NEAR((screen(target) - centreOf(to)).norm(), 0, 0.75) << to.x() << "," << to.y();
        }
        release(QPoint(150, 150), Qt::MiddleButton);
    }
    view->setProjectionMode(false);
}

// ---- objects ----------------------------------------------------------------------------

TEST_F(Mouse3D, ShiftDragsOfAnObjectUnderARotatedTransformNodeFollowTheCursor)
{
    MeshObject* box = makeBox({-10, -10, -5}, {10, 10, 5});
    box->setqo(Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY())));
    box->setPos(4, -2, 1);
    RigidTransformObject node;
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T.topLeftCorner<3, 3>() = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d(0.2, 0.3, 1).normalized()).toRotationMatrix();
    T.topRightCorner<3, 1>() = Eigen::Vector3d(-3, 5, -2);
    node.setMatrix(T);
    box->setTransformObject(&node);
    scene->addPolyData(box, false);
    lookDown(150);
    keystate::setDown(keystate::Shift, true);

    // Middle: the grabbed point of the box stays under the cursor.
    const QPoint at = pixel(box->getModelMatrix().topRightCorner<3, 1>());
    unsigned id = 0;
    const Eigen::Vector3d grabbed = grab(at, &id);
    ASSERT_EQ(id, box->getId());
    const Eigen::Vector4d inModel = box->getModelMatrix().inverse() * grabbed.homogeneous();
    press(at, Qt::MiddleButton);
    for (QPoint to : {at + QPoint(25, -10), at + QPoint(-30, 22)}) {
        moveTo(to, Qt::MiddleButton);
        const Eigen::Vector3d now = (box->getModelMatrix() * inModel).head<3>();
        EXPECT_NEAR((screen(now) - centreOf(to)).norm(), 0, 0.75);
        EXPECT_NEAR(cam().getDistanceToPoint(now.data()), cam().getDistanceToPoint(grabbed.data()), 1e-9);
    }
    release(at + QPoint(-30, 22), Qt::MiddleButton);

    // Left: the box turns in the world by 720 f degrees about R (dy, dx, 0) through its own
    // world centre.
    const QPoint at2 = pixel((box->getModelMatrix() * Eigen::Vector4d(0, 0, 0, 1)).head<3>());
    const Eigen::Matrix4d before = box->getModelMatrix();
    const Eigen::Vector3d g(box->getGravityCenter());
    const Eigen::Vector3d centre = (before * g.homogeneous()).head<3>();
    press(at2, Qt::LeftButton);
    const QPoint shift(16, -8);
    moveTo(at2 + shift, Qt::LeftButton);
    const double angle = std::hypot(16.0, 8.0) / std::hypot(double(kSide), double(kSide)) * 4 * M_PI;
    const Eigen::Vector3d axis = (cam().getqc() * Eigen::Vector3d(-8, 16, 0)).normalized();
    const Eigen::Matrix3d expected = Eigen::AngleAxisd(angle, axis).toRotationMatrix() * before.topLeftCorner<3, 3>();
    const Eigen::Matrix4d after = box->getModelMatrix();
    EXPECT_TRUE((after.topLeftCorner<3, 3>().isApprox(expected, 1e-9)));
    EXPECT_NEAR(((after * g.homogeneous()).head<3>() - centre).norm(), 0, 1e-9);
    moveTo(at2, Qt::LeftButton); // back at the press: the press pose
    EXPECT_TRUE(box->getModelMatrix().isApprox(before, 1e-12));
    release(at2, Qt::LeftButton);
    box->setTransformObject(nullptr);
}

TEST_F(Mouse3D, ShiftLeftOnAnObjectNotFreeToDragTurnsTheCameraInstead)
{
    MeshObject* box = makeBox({-10, -10, -5}, {10, 10, 5});
    box->setFreeDrag(false);
    scene->addPolyData(box, false);
    keystate::setDown(keystate::Shift, true);
    const Eigen::Matrix4d pose = box->getModelMatrix();
    const Eigen::Quaterniond q0 = cam().getqc();
    press({80, 80}, Qt::LeftButton);
    moveTo({100, 80}, Qt::LeftButton);
    EXPECT_TRUE(box->getModelMatrix().isApprox(pose));
    EXPECT_GT(angleBetween(q0, cam().getqc()), 1.0);
    release({100, 80}, Qt::LeftButton);
}

TEST_F(Mouse3D, AxisFrameArrowDragsMoveAndTurnTheAttachedObjectAlongItsAxis)
{
    MeshObject* box = makeBox({-6, -6, -6}, {6, 6, 6});
    scene->addPolyData(box, false);
    auto* frame = new AxisFrameObject(60);
    scene->addPolyData(frame, false);
    frame->setAttachedObject(box);
    frame->setSize(60);
    lookDown(200);
    // On the X arrow's shaft, beyond the box.
    const QPoint onX = pixel({22, 0, 0});
    unsigned id = 0;
    const Eigen::Vector3d onShaft = grab(onX, &id);
    ASSERT_TRUE(frame->findBody(scene->getPolyDataFromId(id)) == frame->getArrow(0)) << "id " << id;
    const Eigen::Vector3d p0 = box->getPos();
    const double depth = cam().getDistanceToPoint(onShaft.data());
    press(onX, Qt::MiddleButton);
    moveTo(onX + QPoint(12, -9), Qt::MiddleButton); // only the x part counts
    EXPECT_NEAR(box->getPos().x() - p0.x(), 12 * mmPerPixel(depth), 1e-6);
    EXPECT_NEAR(box->getPos().y(), p0.y(), 1e-9);
    EXPECT_NEAR(box->getPos().z(), p0.z(), 1e-9);
    release(onX + QPoint(12, -9), Qt::MiddleButton);

    // Left on the arrow turns the box about its x axis, and not the camera.
    const Eigen::Quaterniond c0 = cam().getqc();
    const QPoint onX2 = pixel(Eigen::Vector3d(22, 0, 0) + box->getPos() - p0);
    press(onX2, Qt::LeftButton);
    moveTo(onX2 + QPoint(15, 0), Qt::LeftButton);
    const Eigen::AngleAxisd turn(box->getqo());
    EXPECT_GT(std::fabs(turn.angle()), 0.05);
    EXPECT_NEAR(std::fabs(turn.axis().x()), 1, 1e-9);
    EXPECT_NEAR(angleBetween(c0, cam().getqc()), 0, 1e-12);
    release(onX2 + QPoint(15, 0), Qt::LeftButton);
}

TEST_F(Mouse3D, PlaneWidgetCornerFollowsTheCursorOnTheWidgetsPlane)
{
    auto* widget = new PlaneWidget(40, 30);
    widget->setqo(Eigen::Quaterniond(Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitX())));
    widget->setPos(5, 3, -4);
    scene->addPolyData(widget, false);
    for (bool parallel : {false, true}) {
        SCOPED_TRACE(parallel ? "parallel" : "perspective");
        lookDown(180);
        view->setProjectionMode(parallel);
        auto cornerWorld = [&] {
            const double* h = widget->getHandlePosition(2); // "V3", the far corner
            return Eigen::Vector3d((widget->getModelMatrix() * Eigen::Vector4d(h[0], h[1], h[2], 1)).head<3>());
        };
        const QPoint at = pixel(cornerWorld());
        unsigned id = 0;
        grab(at, &id);
        ASSERT_EQ(scene->getPolyDataFromId(id), static_cast<PointSetObject*>(widget->getHandle(2)));
        press(at, Qt::LeftButton);
        for (QPoint to : {at + QPoint(14, 9), at + QPoint(6, -4)}) {
            moveTo(to, Qt::LeftButton);
            EXPECT_NEAR((screen(cornerWorld()) - centreOf(to)).norm(), 0, 1e-4);
            EXPECT_NEAR(widget->getHandlePosition(2)[2], 0, 1e-12);
        }
        release(at + QPoint(6, -4), Qt::LeftButton);
    }
    view->setProjectionMode(false);
}

// ---- robots -----------------------------------------------------------------------------

namespace {

// Box as ASCII STL, metres.
void writeBoxStl(const QString& path, const Eigen::Vector3d& lo, const Eigen::Vector3d& hi)
{
    MeshObject* box = makeBox(lo, hi);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QByteArray text = "solid box\n";
    const unsigned* idx = box->getIndice();
    for (unsigned t = 0; t < box->getNumOfIndice() / 3; ++t) {
        text += "facet normal 0 0 0\nouter loop\n";
        for (int k = 0; k < 3; ++k) {
            double p[3];
            box->getPoint(idx[3 * t + unsigned(k)], p);
            text += QByteArray("vertex ") + QByteArray::number(p[0], 'g', 10) + " " +
                    QByteArray::number(p[1], 'g', 10) + " " + QByteArray::number(p[2], 'g', 10) + "\n";
        }
        text += "endloop\nendfacet\n";
    }
    text += "endsolid box\n";
    f.write(text);
    delete box;
}

// A robot that records the flange targets handed to it instead of solving for them.
class RecordingRobot : public MultiBodyObject
{
public:
    void setTargetPose(const Eigen::Matrix4d& T) override { targets.push_back(T); }
    std::vector<Eigen::Matrix4d> targets;
};

// base (box at the origin) -j1 revolute about z, 20 mm up-> l1 (a 100 mm bar along x)
// -jf fixed at x 100 mm-> l2 (the flange, a small block 10 mm further out).
RecordingRobot* loadRobot()
{
    const QString dir = QDir::currentPath() + "/mouse3d-robot";
    QDir().mkpath(dir);
    writeBoxStl(dir + "/base.stl", {-0.02, -0.02, 0}, {0.02, 0.02, 0.02});
    writeBoxStl(dir + "/l1.stl", {0, -0.01, 0}, {0.1, 0.01, 0.01});
    writeBoxStl(dir + "/l2.stl", {0.01, -0.01, 0}, {0.03, 0.01, 0.01});
    QFile urdf(dir + "/arm.urdf");
    if (!urdf.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return nullptr;
    urdf.write(R"(<robot name="arm">
  <link name="base"><visual><geometry><mesh filename="base.stl"/></geometry></visual></link>
  <link name="l1"><visual><geometry><mesh filename="l1.stl"/></geometry></visual></link>
  <link name="l2"><visual><geometry><mesh filename="l2.stl"/></geometry></visual></link>
  <joint name="j1" type="revolute"><parent link="base"/><child link="l1"/><origin xyz="0 0 0.02"/>
    <axis xyz="0 0 1"/><limit lower="-3" upper="3"/></joint>
  <joint name="jf" type="fixed"><parent link="l1"/><child link="l2"/><origin xyz="0.1 0 0"/></joint>
</robot>)");
    urdf.close();
    auto* robot = new RecordingRobot;
    if (!robot->loadURDFFile((dir + "/arm.urdf").toLocal8Bit().constData())) {
        delete robot;
        return nullptr;
    }
    return robot;
}

} // namespace

TEST_F(Mouse3D, RobotLinkDragTurnsItsJointAndFlangeFrameDragsHandTargets)
{
    RecordingRobot* robot = loadRobot();
    ASSERT_NE(robot, nullptr);
    robot->showFrames(false);
    scene->addPolyData(robot, false);
    lookDown(400, 60);
    auto j1 = [&] {
        double v = 0;
        robot->getJointVariable(&v);
        return v;
    };

    // A left drag on the bar: the joint turns so that the bar follows the cursor:
    // value = z . (u x d) / 100, u towards the grabbed point, d the cursor's world shift.
    const QPoint onBar = pixel({70, 0, 30});
    unsigned id = 0;
    const Eigen::Vector3d grabbed = grab(onBar, &id);
    ASSERT_EQ(scene->getPolyDataFromId(id), robot->getLink("l1"));
    const Eigen::Quaterniond c0 = cam().getqc();
    press(onBar, Qt::LeftButton);
    moveTo(onBar + QPoint(0, -20), Qt::LeftButton);
    const Eigen::Vector3d d(0, 20 * mmPerPixel(cam().getDistanceToPoint(grabbed.data())), 0);
    const Eigen::Vector3d u = (grabbed - Eigen::Vector3d(0, 0, 20)).normalized();
    EXPECT_NEAR(j1(), u.cross(d).z() / 100, 1e-6);
    EXPECT_NEAR(angleBetween(c0, cam().getqc()), 0, 1e-12);
    moveTo(onBar, Qt::LeftButton);
    EXPECT_NEAR(j1(), 0, 1e-12);
    release(onBar, Qt::LeftButton);

    // The base link and the link behind the fixed joint are no joint drags: the camera turns.
    for (const char* link : {"base", "l2"}) {
        SCOPED_TRACE(link);
        lookDown(400, 60);
        const QPoint at =
            pixel(std::string(link) == "base" ? Eigen::Vector3d(-10, -10, 20) : Eigen::Vector3d(120, 0, 30));
        grab(at, &id);
        ASSERT_EQ(scene->getPolyDataFromId(id), robot->getLink(link));
        const Eigen::Quaterniond before = cam().getqc();
        press(at, Qt::LeftButton);
        moveTo(at + QPoint(0, -20), Qt::LeftButton);
        EXPECT_EQ(j1(), 0);
        EXPECT_GT(angleBetween(before, cam().getqc()), 1.0);
        release(at + QPoint(0, -20), Qt::LeftButton);
    }

    // The flange frame's X arrow, middle drag: the target is the frame's pose at the press
    // moved along its x axis with the cursor, in the robot's own frame; a left drag hands
    // turned targets at that place. Neither moves a joint or the camera.
    lookDown(400, 60);
    AxisFrameObject* flangeFrame = robot->getFlangeFrame();
    ASSERT_NE(flangeFrame, nullptr);
    flangeFrame->setVisibility(true);
    const Eigen::Vector3d flange = flangeFrame->getModelMatrix().topRightCorner<3, 1>();
    EXPECT_NEAR((flange - Eigen::Vector3d(100, 0, 20)).norm(), 0, 1e-9);
    robot->setPos(5, 0, 0); // the robot's own pose: targets are relative to it
    const QPoint onArrow = pixel({150, 0, 25});
    const Eigen::Vector3d grabbedArrow = grab(onArrow, &id);
    ASSERT_EQ(flangeFrame->findBody(scene->getPolyDataFromId(id)), flangeFrame->getArrow(0));
    const Eigen::Quaterniond c1 = cam().getqc();
    press(onArrow, Qt::MiddleButton);
    moveTo(onArrow + QPoint(10, 7), Qt::MiddleButton);
    ASSERT_FALSE(robot->targets.empty());
    const double mm = 10 * mmPerPixel(cam().getDistanceToPoint(grabbedArrow.data()));
    EXPECT_NEAR((robot->targets.back().topRightCorner<3, 1>() - (flange + Eigen::Vector3d(mm, 0, 0))).norm(), 0, 1e-6);
    release(onArrow + QPoint(10, 7), Qt::MiddleButton);
    robot->targets.clear();
    press(onArrow, Qt::LeftButton);
    moveTo(onArrow + QPoint(10, 0), Qt::LeftButton);
    ASSERT_FALSE(robot->targets.empty());
    EXPECT_NEAR((robot->targets.back().topRightCorner<3, 1>() - flange).norm(), 0, 1e-9);
    EXPECT_GT(Eigen::AngleAxisd(Eigen::Quaterniond(robot->targets.back().topLeftCorner<3, 3>())).angle(), 0.01);
    EXPECT_EQ(j1(), 0);
    EXPECT_NEAR(angleBetween(c1, cam().getqc()), 0, 1e-12);
    release(onArrow + QPoint(10, 0), Qt::LeftButton);
}

// ---- mark brush -------------------------------------------------------------------------

TEST_F(Mouse3D, MarkBrushMarksOnlyThePressedMeshUnderTheBrushAtAnyCameraResolution)
{
    // Two grids side by side, 2 mm cells; from 100 mm a pixel is about 0.34 mm.
    MeshObject* left = makeGrid(-30, -15, 0, 15, 2);
    MeshObject* right = makeGrid(0, -15, 0, 15, 2);
    scene->addPolyData(left, false);
    scene->addPolyData(right, false);
    GLContextWnd::setInteractionMode(GLContextWnd::MarkMode);
    ToolBrush brush;
    brush.tool = BrushTool::Mark;
    brush.mark.sizePx = 20;
    brush.mark.shape = 1;
    GLContextWnd::setToolBrush(brush);

    struct Case
    {
        const char* what;
        int frame; // camera pixels; 0: automatic, the widget's
    } cases[] = {
        {"automatic resolution", 0},
        {"fixed resolution, the view at 40 %", 400},
        {"fixed resolution, half the view's pixels", 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        left->clearMarkedCells();
        right->clearMarkedCells();
        if (c.frame) {
            const double f = c.frame / 2.0 / kTan15;
            view->setCameraParameters(c.frame, c.frame, f, f, (c.frame - 1) / 2.0, (c.frame - 1) / 2.0);
        } else {
            view->setCameraToAutomode();
        }
        lookDown(100);
        const QPoint at = pixel({-4.3, 3.1, 0});
        const QPoint to = at + QPoint(-6, 5);
        render();
        // Oracle 1: what a pick sees under each brush pixel of the move.
        std::set<unsigned> picked;
        for (int y = to.y() - 10; y <= to.y() + 10; ++y)
            for (int x = to.x() - 10; x <= to.x() + 10; ++x) {
                if ((x - to.x()) * (x - to.x()) + (y - to.y()) * (y - to.y()) > 100)
                    continue;
                double pos[3];
                int prim = 0;
                if (view->pickObject(pos, prim, x, y, nullptr) == left->getId())
                    picked.insert(unsigned(prim));
            }
        press(at, Qt::LeftButton);
        moveTo(to, Qt::LeftButton);
        release(to, Qt::LeftButton);
        const std::set<unsigned>& marked = left->getMarkedCells();
        EXPECT_TRUE(right->getMarkedCells().empty());
        ASSERT_FALSE(marked.empty());
        for (unsigned p : picked)
            EXPECT_TRUE(marked.count(p)) << "triangle " << p << " under the brush is not marked";
        // Oracle 2, geometric: a marked triangle lies within the brush radius (10 px) of the
        // cursor, or is the one pressed; the triangle under the cursor is marked.
        const double radius = 10 * mmPerPixel(100) + 2 * std::sqrt(2.0);
        const Eigen::Vector3d cursorWorld = grab(to), pressWorld = grab(at);
        for (unsigned t : marked) {
            const int cell = int(t / 2);
            const Eigen::Vector2d centre(-30 + (cell % 15) * 2 + 1, -15 + (cell / 15) * 2 + 1);
            const double fromCursor = (centre - cursorWorld.head<2>()).norm();
            const double fromPress = (centre - pressWorld.head<2>()).norm();
            EXPECT_TRUE(fromCursor <= radius || fromPress <= 2 * std::sqrt(2.0))
                << "triangle " << t << " is " << fromCursor << " mm away";
        }
        const int i = int(std::floor((cursorWorld.x() + 30) / 2)), j = int(std::floor((cursorWorld.y() + 15) / 2));
        EXPECT_TRUE(marked.count(unsigned(2 * (j * 15 + i))) || marked.count(unsigned(2 * (j * 15 + i) + 1)));
    }
    view->setCameraToAutomode();
}

TEST_F(Mouse3D, MarkBrushEdgeCases)
{
    MeshObject* grid = makeGrid(-15, -15, 0, 15, 2);
    scene->addPolyData(grid, false);
    GLContextWnd::setInteractionMode(GLContextWnd::MarkMode);
    ToolBrush brush;
    brush.tool = BrushTool::Mark;
    brush.mark.sizePx = 16;
    brush.mark.shape = 0;
    GLContextWnd::setToolBrush(brush);
    const QPoint at(80, 80);

    // The press marks the triangle under it; the cursor far outside the view marks nothing.
    press(at, Qt::LeftButton);
    ASSERT_EQ(grid->getMarkedCells().size(), 1u);
    const std::set<unsigned> afterPress = grid->getMarkedCells();
    for (QPoint far : {QPoint(-500, -500), QPoint(kSide + 500, kSide + 500), QPoint(-500, 80)}) {
        moveTo(far, Qt::LeftButton);
        EXPECT_EQ(grid->getMarkedCells(), afterPress) << far.x() << "," << far.y();
    }
    // Square 16 px: everything under it; erasing takes the same cells away again.
    moveTo(at, Qt::LeftButton);
    const std::set<unsigned> square = grid->getMarkedCells();
    EXPECT_GT(square.size(), 8u);
    release(at, Qt::LeftButton);
    brush.mark.erase = true;
    GLContextWnd::setToolBrush(brush);
    press(at, Qt::LeftButton);
    moveTo(at + QPoint(1, 0), Qt::LeftButton);
    moveTo(at, Qt::LeftButton);
    EXPECT_TRUE(grid->getMarkedCells().empty());
    release(at, Qt::LeftButton);

    // No marking tool, or a shape that is neither square nor circle: nothing on a move.
    for (int variant = 0; variant < 2; ++variant) {
        ToolBrush b = brush;
        b.mark.erase = false;
        if (variant == 0)
            b.tool = BrushTool::None;
        else
            b.mark.shape = 2;
        GLContextWnd::setToolBrush(b);
        grid->clearMarkedCells();
        press(at, Qt::LeftButton);
        const size_t atPress = grid->getMarkedCells().size();
        EXPECT_EQ(atPress, variant == 0 ? 0u : 1u);
        moveTo(at + QPoint(5, 5), Qt::LeftButton);
        EXPECT_EQ(grid->getMarkedCells().size(), atPress);
        release(at + QPoint(5, 5), Qt::LeftButton);
    }

    // Space held: no mark at the press, the drag turns the camera.
    GLContextWnd::setToolBrush(brush);
    grid->clearMarkedCells();
    brush.mark.erase = false;
    GLContextWnd::setToolBrush(brush);
    keystate::setDown(keystate::Space, true);
    const Eigen::Quaterniond q0 = cam().getqc();
    press(at, Qt::LeftButton);
    moveTo(at + QPoint(20, 0), Qt::LeftButton);
    EXPECT_TRUE(grid->getMarkedCells().empty());
    EXPECT_GT(angleBetween(q0, cam().getqc()), 1.0);
    release(at + QPoint(20, 0), Qt::LeftButton);
}

TEST_F(Mouse3D, BrushOutlineFollowsTheMouseWhileInsideInMarkMode)
{
    GLContextWnd::setInteractionMode(GLContextWnd::MarkMode);
    ToolBrush brush;
    brush.tool = BrushTool::Mark;
    brush.mark.sizePx = 40;
    brush.mark.shape = 0;
    GLContextWnd::setToolBrush(brush);
    QEvent enter(QEvent::Enter);
    QCoreApplication::sendEvent(view, &enter);
    moveTo({80, 80}, Qt::NoButton);
    // A white pixel within one pixel of (x, y) (the pen's rounding).
    auto whiteAt = [&](int x, int y) {
        const QImage image = view->grabFramebuffer();
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const QColor c = image.pixelColor(x + dx, y + dy);
                if (c.red() > 200 && c.green() > 200 && c.blue() > 200)
                    return true;
            }
        return false;
    };
    EXPECT_TRUE(whiteAt(60, 80)); // left edge of the 40 px square around (80, 80)
    EXPECT_FALSE(whiteAt(80, 80));
    moveTo({100, 80}, Qt::NoButton);
    EXPECT_TRUE(whiteAt(80, 80));
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(view, &leave);
    EXPECT_FALSE(whiteAt(80, 80));
}

// ---- buttons and the context menu through the window system (xcb) -----------------------

TEST_F(Mouse3D, RightDragZoomsWithoutMenuAndRightClickRequestsItOnceAtRelease)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    QWindow* handle = window->windowHandle();
    ASSERT_NE(handle, nullptr);
    QSignalSpy menu(view, &QWidget::customContextMenuRequested);
    const QPoint at(70, 90);
    const QPoint inWindow = view->mapTo(window.get(), at);

    lookDown(100);
    const Eigen::Vector3d eye0 = cam().getEye();
    QTest::mousePress(handle, Qt::RightButton, Qt::NoModifier, inWindow);
    QTest::mouseMove(handle, inWindow - QPoint(0, 50));
    QTest::mouseRelease(handle, Qt::RightButton, Qt::NoModifier, inWindow - QPoint(0, 50));
    EXPECT_EQ(menu.count(), 0);
    EXPECT_NEAR((cam().getEye() - eye0).norm(), 10, 1e-9); // 50 / 500 of the 100 mm

    QTest::mousePress(handle, Qt::RightButton, Qt::NoModifier, inWindow);
    EXPECT_EQ(menu.count(), 0);
    QTest::mouseRelease(handle, Qt::RightButton, Qt::NoModifier, inWindow);
    ASSERT_EQ(menu.count(), 1);
    EXPECT_EQ(menu.at(0).at(0).toPoint(), at);

    // A second button during a left drag is ignored, its release too; the drag goes on.
    const Eigen::Quaterniond q0 = cam().getqc();
    QTest::mousePress(handle, Qt::LeftButton, Qt::NoModifier, inWindow);
    QTest::mousePress(handle, Qt::RightButton, Qt::NoModifier, inWindow);
    QTest::mouseRelease(handle, Qt::RightButton, Qt::NoModifier, inWindow);
    EXPECT_EQ(menu.count(), 1);
    QTest::mouseMove(handle, inWindow + QPoint(20, 0));
    EXPECT_GT(angleBetween(q0, cam().getqc()), 1.0);
    QTest::mouseRelease(handle, Qt::LeftButton, Qt::NoModifier, inWindow + QPoint(20, 0));
    EXPECT_EQ(menu.count(), 1);
}
