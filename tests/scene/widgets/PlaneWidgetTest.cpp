/*
 * Exercises PlaneWidget, an axis-aligned rectangle given by an origin and two edge ends, with four
 * corner handles and a plane body made of two triangles. Each test builds a widget and then
 * changes it through the sized constructor, a handle drag, setCorners, setSize or attaching to
 * another object. It then checks the corners directly, and through expectConsistent, which derives
 * every dependent quantity from the three corners. Unusable input is expected to leave the
 * previous rectangle exactly as it was. Attaching places the widget on the target's node,
 * orientation and gravity centre, and refuses targets that move with the widget.
 */
#include "scene/widgets/PlaneWidget.h"

#include "scene/pointsets/ICOSphere.h"
#include "scene/widgets/AxisFrameObject.h"
#include "scene/widgets/PrimitiveMeshes.h"

#include "scene/transforms/RigidTransformObject.h"

#include <QSignalSpy>

#include <vtkCubeSource.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>

namespace {

using Vec = Eigen::Vector3d;

// Copies the first three doubles into an Eigen vector, so the pointer must reach at least three
// readable values.
Vec v(const double* p) { return Vec(p[0], p[1], p[2]); }

void expectVec(const double* actual, const Vec& expected, double tol = 1e-12)
{
    ASSERT_NE(actual, nullptr);
    // Compares by Euclidean distance rather than per component, and prints both vectors as rows
    // when the check fails.
    EXPECT_LT((v(actual) - expected).norm(), tol) << v(actual).transpose() << " vs " << expected.transpose();
}

// Checks everything that must follow from the three corners: the far corner, the axis
// alignment, the lengths, the handle spheres and the plane's two triangles.
void expectConsistent(PlaneWidget& w)
{
    const Vec o = v(w.getOrigin()), p1 = v(w.getPoint1()), p2 = v(w.getPoint2());
    EXPECT_DOUBLE_EQ(p1.y(), o.y()) << "first edge not along x";
    EXPECT_DOUBLE_EQ(p2.x(), o.x()) << "second edge not along y";
    EXPECT_NEAR(w.getWidth(), (p1 - o).norm(), 1e-12);
    EXPECT_NEAR(w.getHeight(), (p2 - o).norm(), 1e-12);
    EXPECT_GE(w.getWidth(), PlaneWidget::MinimumEdge);
    EXPECT_GE(w.getHeight(), PlaneWidget::MinimumEdge);

    // Corners are listed in handle order: origin, first edge's end, far corner, second edge's end.
    // The far corner is rebuilt from p1's x and p2's y with z fixed at 0, so this check assumes
    // the rectangle lies in z = 0.
    const Vec corners[4] = {o, p1, Vec(p1.x(), p2.y(), 0), p2};
    // The handle radius is expected to be the longer edge over 30: 50 by 50 gives 50/30 ≈ 1.667,
    // and 120 by 30 gives 4.
    const float radius = float(std::max(w.getWidth(), w.getHeight()) / 30);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        expectVec(w.getHandlePosition(i), corners[i]);
        EXPECT_LT((w.getHandle(i)->getPos() - corners[i]).norm(), 1e-12);
        EXPECT_FLOAT_EQ(w.getHandle(i)->getRadius(), radius);
        EXPECT_GT(w.getHandle(i)->getRadius(), 0.f);
    }
    PlaneModule* plane = w.getPlane();
    ASSERT_EQ(plane->getNumOfPrimitives(), 2u);
    const double* b = plane->getBounds();
    // min and max are used so that the bounds still match a rectangle turned inside out, where p1
    // lies left of the origin or p2 lies below it.
    EXPECT_NEAR(b[0], std::min(o.x(), p1.x()), 1e-4);
    EXPECT_NEAR(b[1], std::max(o.x(), p1.x()), 1e-4);
    EXPECT_NEAR(b[2], std::min(o.y(), p2.y()), 1e-4);
    EXPECT_NEAR(b[3], std::max(o.y(), p2.y()), 1e-4);
    // Both triangles have a usable normal.
    for (unsigned t = 0; t < 2; ++t) {
        // Each triangle's three point indices are read as consecutive entries of the index array.
        // A zero cross product would mean a flat triangle with no normal.
        double a[3], b2[3], c[3];
        plane->getPoint(plane->getIndice()[3 * t], a);
        plane->getPoint(plane->getIndice()[3 * t + 1], b2);
        plane->getPoint(plane->getIndice()[3 * t + 2], c);
        EXPECT_GT((v(b2) - v(a)).cross(v(c) - v(a)).norm(), 0);
    }
}

// The centre is set on the source before generateCube, so the box's gravity centre sits at centre
// rather than at the local origin.
std::unique_ptr<CubeModule> makeBox(double lx, double ly, double lz, const Vec& centre)
{
    auto box = std::make_unique<CubeModule>();
    box->getSource()->SetCenter(centre.x(), centre.y(), centre.z());
    box->generateCube(lx, ly, lz);
    return box;
}

} // namespace

TEST(PlaneWidget, DefaultWidgetIs50By50WithFourHandlesAndAPlane)
{
    // The default rectangle is 50 by 50, centred on the local origin in z = 0. Its handles are
    // cyan and named V1 to V4 in corner order. Both the handles and the translucent plane follow
    // the widget's own transform.
    PlaneWidget w;
    EXPECT_STREQ(w.getType(), "PlaneWidget");
    EXPECT_EQ(w.parent(), nullptr);
    expectVec(w.getOrigin(), {-25, -25, 0});
    expectVec(w.getPoint1(), {25, -25, 0});
    expectVec(w.getPoint2(), {-25, 25, 0});
    expectVec(w.getHandlePosition(2), {25, 25, 0});
    EXPECT_FLOAT_EQ(w.getHandle(0)->getRadius(), 50.f / 30);
    EXPECT_EQ(w.getHandle(0)->getResolution(), 2);
    expectConsistent(w);

    // Five bodies: the four handles plus the plane.
    ASSERT_EQ(w.getBodies().size(), 5u);
    for (int i = 0; i < 4; ++i) {
        const std::string name = "V" + std::to_string(i + 1);
        EXPECT_EQ(w.getBodies().at(name), w.getHandle(i));
        EXPECT_FLOAT_EQ(w.getHandle(i)->getMaterialColor()[0], 0.f);
        EXPECT_FLOAT_EQ(w.getHandle(i)->getMaterialColor()[1], 1.f);
        EXPECT_FLOAT_EQ(w.getHandle(i)->getMaterialColor()[2], 1.f);
        EXPECT_EQ(w.getHandle(i)->getTfObject(), w.getOwnTransform());
    }
    EXPECT_EQ(w.getBodies().at("Plane"), w.getPlane());
    EXPECT_FLOAT_EQ(w.getPlane()->getOpacity(), 0.2f);
    EXPECT_FLOAT_EQ(w.getPlane()->getMaterialColor()[0], 1.f);
    EXPECT_EQ(w.getPlane()->getTfObject(), w.getOwnTransform());
}

TEST(PlaneWidget, SizedConstructorAndUnusableSizes)
{
    // 120 by 30 gives a handle radius of 120/30 = 4, and an origin at minus half of each size,
    // (-60, -15).
    PlaneWidget wide(120, 30);
    EXPECT_FLOAT_EQ(wide.getHandle(0)->getRadius(), 4.f);
    expectVec(wide.getOrigin(), {-60, -15, 0});
    expectConsistent(wide);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A zero, negative or NaN size each falls back to the 50 by 50 default.
    for (auto size : {std::pair<double, double> {0, 10}, {10, -1}, {nan, 5}}) {
        PlaneWidget w(size.first, size.second);
        EXPECT_DOUBLE_EQ(w.getWidth(), 50);
        EXPECT_DOUBLE_EQ(w.getHeight(), 50);
    }
}

TEST(PlaneWidget, HandleDragsMoveTheCornerAndItsNeighbours)
{
    struct Case
    {
        const char* name;
        int handle;
        double x, y;
        Vec origin, point1, point2;
    };
    // A drag puts the handle at (x, y) and moves the neighbouring corners that share its x or y.
    // For example, handle 2 to (40, 10) sets p1.x to 40 and p2.y to 10, and leaves the origin
    // alone. The last case crosses the origin, giving edges that point in negative directions.
    const Case cases[] = {
        {"far corner", 2, 40, 10, {-25, -25, 0}, {40, -25, 0}, {-25, 10, 0}},
        {"origin", 0, -30, -20, {-30, -20, 0}, {25, -20, 0}, {-30, 25, 0}},
        {"first edge's end", 1, 30, -31, {-25, -31, 0}, {30, -31, 0}, {-25, 25, 0}},
        {"second edge's end", 3, -40, 35, {-40, -25, 0}, {25, -25, 0}, {-40, 35, 0}},
        {"far corner past the origin (inside out)", 2, -40, -30, {-25, -25, 0}, {-40, -25, 0}, {-25, -30, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlaneWidget w;
        w.moveHandle(w.getHandle(c.handle), c.x, c.y);
        expectVec(w.getOrigin(), c.origin);
        expectVec(w.getPoint1(), c.point1);
        expectVec(w.getPoint2(), c.point2);
        expectVec(w.getHandlePosition(c.handle), {c.x, c.y, 0});
        expectConsistent(w);
    }
    PlaneWidget w;
    w.moveHandle(w.getHandle(2), 40, 10);
    // Width is 40 - (-25) = 65 and height is 10 - (-25) = 35.
    EXPECT_DOUBLE_EQ(w.getWidth(), 65);
    EXPECT_DOUBLE_EQ(w.getHeight(), 35);
    expectVec(w.getHandlePosition(1), {40, -25, 0});
    expectVec(w.getHandlePosition(3), {-25, 10, 0});
}

// A drag onto the opposite edge used to give a rectangle of zero width: handles of radius 0
// that could no longer be picked, and a plane without normal.
TEST(PlaneWidget, DragsThatWouldCollapseTheRectangleAreNotFollowed)
{
    // Each drag here would leave an edge shorter than MinimumEdge, or a non-finite coordinate. It
    // must be ignored entirely: the corners stay put and the plane emits no polyDataModified.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        const char* name;
        int handle;
        double x, y;
    };
    // The minimum-edge case would give a width of only half of MinimumEdge, so the rectangle is
    // not literally collapsed.
    const Case cases[] = {
        {"far corner onto the second edge", 2, -25, 10},
        {"far corner onto the first edge", 2, 10, -25},
        {"far corner onto the origin", 2, -25, -25},
        {"origin onto the far side", 0, 25, 0},
        {"first edge's end onto the second edge", 1, -25, 0},
        {"second edge's end onto the top", 3, 0, -25},
        {"closer than the minimum edge", 2, -25 + 0.5 * PlaneWidget::MinimumEdge, 10},
        {"NaN", 2, nan, 10},
        {"infinity", 0, 0, std::numeric_limits<double>::infinity()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlaneWidget w;
        // The spy is connected before the drag, so any rebuild of the plane, even one undone
        // afterwards, would be counted.
        QSignalSpy planeChanged(w.getPlane(), &PointSetObject::polyDataModified);
        w.moveHandle(w.getHandle(c.handle), c.x, c.y);
        EXPECT_EQ(planeChanged.count(), 0);
        expectVec(w.getOrigin(), {-25, -25, 0});
        expectVec(w.getPoint1(), {25, -25, 0});
        expectVec(w.getPoint2(), {-25, 25, 0});
    }
}

TEST(PlaneWidget, AnySequenceOfDragsKeepsAUsableRectangle)
{
    // The fixed seed makes the 200 drags reproducible. Targets come from a 10-unit grid spanning
    // -40 to 40 on each axis.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> handle(0, 3);
    std::uniform_int_distribution<int> grid(-4, 4);
    PlaneWidget w;
    for (int step = 0; step < 200; ++step) {
        // Coarse grid positions, so that drags often land exactly on another corner's line.
        w.moveHandle(w.getHandle(handle(random)), 10.0 * grid(random), 10.0 * grid(random));
        // Stops at the first recorded failure, so the remaining steps do not pile up further
        // failures.
        if (HasFailure())
            break;
    }
    expectConsistent(w);
}

TEST(PlaneWidget, OnlyItsOwnHandlesCanBeDragged)
{
    PlaneWidget w, other;
    ICOSphere stranger;
    stranger.setName("V1");
    // None of these is one of w's own handles: its plane, another widget's first handle, a sphere
    // named V1 like w's first handle, the widget itself and null. Handles must therefore be
    // matched by identity, not by name.
    SceneObject* notAHandle[] = {w.getPlane(), other.getHandle(0), &stranger, &w, nullptr};
    for (SceneObject* o : notAHandle) {
        w.moveHandle(o, 3, 3);
        expectVec(w.getOrigin(), {-25, -25, 0});
        expectVec(w.getPoint1(), {25, -25, 0});
    }
}

TEST(PlaneWidget, AttachedFrameIsResizedAfterADrag)
{
    PlaneWidget w;
    w.setPos(0, 0, 10);
    AxisFrameObject frame(100);
    frame.setAttachedObject(&w);
    ASSERT_EQ(w.getFrame(), &frame);
    w.moveHandle(w.getHandle(2), 95, 0);
    double b[6];
    ASSERT_TRUE(w.getBoundsInWorld(b));
    // The frame is expected to be half of the widget's largest world extent. The drag to 95 makes
    // the width 95 - (-25) = 120.
    EXPECT_DOUBLE_EQ(frame.getSize(), 0.5 * std::max({b[1] - b[0], b[3] - b[2], b[5] - b[4]}));
    // 120 wide plus the handle balls' radius (120 / 30) on both sides.
    EXPECT_NEAR(frame.getSize(), 0.5 * (120 + 8), 1e-3);
}

TEST(PlaneWidget, SetSizeAndSetCorners)
{
    PlaneWidget w;
    const double o[3] = {0, 0, 2}, p1[3] = {10, 0, 2}, p2[3] = {0, 4, 2};
    // setCorners takes the three corners as given, including their z of 2.
    w.setCorners(o, p1, p2);
    expectVec(w.getOrigin(), {0, 0, 2});
    EXPECT_DOUBLE_EQ(w.getWidth(), 10);
    EXPECT_DOUBLE_EQ(w.getHeight(), 4);

    // setSize re-centres the rectangle on x = y = 0 and keeps z = 2, so 30 by 8 gives an origin of
    // (-15, -4, 2) rather than staying around the old centre (5, 2).
    w.setSize(30, 8);
    expectVec(w.getOrigin(), {-15, -4, 2});
    expectVec(w.getPoint1(), {15, -4, 2});
    expectVec(w.getPoint2(), {-15, 4, 2});

    const double nan[3] = {std::nan(""), 0, 0}, parallel[3] = {20, 0, 2};
    // Every call here is unusable: p2 equal to the origin, p2 along the first edge, a NaN
    // coordinate, a null corner, a zero size and a negative size. All must be ignored so that the
    // 30 by 8 rectangle survives.
    w.setCorners(o, p1, o);
    w.setCorners(o, p1, parallel);
    w.setCorners(nan, p1, p2);
    w.setCorners(o, nullptr, p2);
    w.setSize(0, 10);
    w.setSize(10, -3);
    expectVec(w.getOrigin(), {-15, -4, 2});
    EXPECT_DOUBLE_EQ(w.getWidth(), 30);
    EXPECT_DOUBLE_EQ(w.getHeight(), 8);
}

TEST(PlaneWidget, AttachingSitsOnTheGravityCentreWithTheObjectsOrientationAndSize)
{
    // A 100 by 40 by 10 box centred on (3, 4, 5) and moved by (10, 20, 30). The widget takes its x
    // and y sizes and sits on the world gravity centre (13, 24, 35) with no rotation.
    auto mesh = makeBox(100, 40, 10, {3, 4, 5});
    mesh->setPos(10, 20, 30);
    PlaneWidget w;
    w.setAttachedObject(mesh.get());
    EXPECT_EQ(w.getAttachedObject(), mesh.get());
    EXPECT_DOUBLE_EQ(w.getWidth(), 100);
    EXPECT_DOUBLE_EQ(w.getHeight(), 40);
    EXPECT_LT((w.getPos() - Vec(13, 24, 35)).norm(), 1e-9);
    EXPECT_TRUE(w.getqo().isApprox(Eigen::Quaterniond::Identity()));
    expectConsistent(w);
}

TEST(PlaneWidget, AttachingToAMeshOnATurnedNodeFollowsTheNode)
{
    RigidTransformObject node;
    Eigen::Matrix4d nodePose = Eigen::Matrix4d::Identity();
    nodePose.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.8, Vec(1, 1, 0).normalized()).toRotationMatrix();
    nodePose.topRightCorner<3, 1>() = Vec(-5, 6, 7);
    node.setMatrix(nodePose);

    auto mesh = makeBox(30, 20, 10, {1, 2, 3});
    mesh->setTransformObject(&node);
    // The mesh has its own rotation and offset on top of the turned node, so matching the node
    // alone would not pass.
    mesh->setqo(std::cos(0.35), 0, 0, std::sin(0.35));
    mesh->setPos(4, 0, -2);

    PlaneWidget w;
    w.setAttachedObject(mesh.get());
    EXPECT_EQ(w.getTfObject(), &node);
    // Same world orientation, origin at the mesh's world gravity centre.
    const Eigen::Matrix4d mm = mesh->getModelMatrix();
    const Eigen::Matrix4d wm = w.getModelMatrix();
    EXPECT_LT((wm.topLeftCorner<3, 3>() - mm.topLeftCorner<3, 3>()).norm(), 1e-9);
    // The box's local centre (1, 2, 3) is mapped through the mesh's full model matrix to give the
    // expected widget origin.
    const Vec centre = (mm * Eigen::Vector4d(1, 2, 3, 1)).head<3>();
    EXPECT_LT((wm.topRightCorner<3, 1>() - centre).norm(), 1e-9);

    // Moving the node moves the widget (and its handles) with it.
    nodePose.topRightCorner<3, 1>() = Vec(0, 0, 100);
    node.setMatrix(nodePose);
    const Vec moved = (mesh->getModelMatrix() * Eigen::Vector4d(1, 2, 3, 1)).head<3>();
    EXPECT_LT((w.getModelMatrix().topRightCorner<3, 1>() - moved).norm(), 1e-9);
    // Handle 0 must sit at the widget's origin corner mapped through the widget's model matrix, so
    // the handles are carried along when the node moves.
    const Vec handleWorld = (w.getHandle(0)->getModelMatrix() * Eigen::Vector4d(0, 0, 0, 1)).head<3>();
    const Vec expectedHandle =
        (w.getModelMatrix() * Eigen::Vector4d(w.getOrigin()[0], w.getOrigin()[1], 0, 1)).head<3>();
    EXPECT_LT((handleWorld - expectedHandle).norm(), 1e-9);
}

TEST(PlaneWidget, AttachmentLifecycle)
{
    RigidTransformObject node;
    auto mesh = makeBox(10, 10, 10, {0, 0, 0});
    mesh->setTransformObject(&node);
    PlaneWidget w;
    w.setAttachedObject(mesh.get());
    // Attaching to the same mesh again must not emit poseChanged.
    QSignalSpy poses(&w, &PointSetObject::poseChanged);
    w.setAttachedObject(mesh.get());
    EXPECT_EQ(poses.count(), 0);

    // Deleting the mesh leaves the widget where it is, with no attached object.
    w.setPos(1, 2, 3);
    mesh.reset();
    EXPECT_EQ(w.getAttachedObject(), nullptr);
    EXPECT_EQ(w.getPos(), Vec(1, 2, 3));

    // Null detaches and drops the node.
    auto again = makeBox(10, 10, 10, {0, 0, 0});
    again->setTransformObject(&node);
    w.setAttachedObject(again.get());
    EXPECT_EQ(w.getTfObject(), &node);
    w.setAttachedObject(nullptr);
    EXPECT_EQ(w.getTfObject(), nullptr);

    // A widget destroyed while attached leaves nothing connected to the mesh.
    auto short_lived = std::make_unique<PlaneWidget>();
    short_lived->setAttachedObject(again.get());
    short_lived.reset();
    // The mesh is deleted after the widget that was attached to it; the test relies on this not
    // reaching the destroyed widget.
    again.reset();
}

TEST(PlaneWidget, RefusesObjectsThatMoveWithIt)
{
    PlaneWidget w;
    CubeModule follower;
    follower.generateCube(5, 5, 5);
    follower.setTransformObject(w.getOwnTransform());
    // The widget itself, one of its own handles, and a cube on the widget's own transform all move
    // with the widget, so each attach must be refused.
    for (PointSetObject* o : {static_cast<PointSetObject*>(&w), static_cast<PointSetObject*>(w.getHandle(1)),
             static_cast<PointSetObject*>(&follower)}) {
        w.setAttachedObject(o);
        EXPECT_EQ(w.getAttachedObject(), nullptr);
    }
    w.setPos(1, 1, 1); // would recurse without end if the follower had been accepted
    follower.setTransformObject(nullptr);
}
