/*
 * Tests AxisFrameObject, a drag handle made of three coloured arrows and a ball, together with
 * AxisObject and the primitive mesh modules. An attached frame sits at the object's world gravity
 * centre with the object's rotation, follows its pose changes, and detaches when either side is
 * destroyed. The drag tests build a box, optionally under a RigidTransformObject, attach a frame
 * and save the box pose, then compare dragTranslateObject and dragRotateObject against closed-form
 * matrices. The mesh tests check each generator's bounds and that unusable sizes leave a mesh
 * unchanged.
 */
#include "scene/pointsets/ICOSphere.h"
#include "scene/widgets/AxisFrameObject.h"
#include "scene/widgets/AxisObject.h"
#include "scene/widgets/PrimitiveMeshes.h"

#include "scene/transforms/RigidTransformObject.h"

#include <QSignalSpy>

#include <vtkConeSource.h>
#include <vtkCubeSource.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Rotation by angle about the normalised axis in the upper 3x3 block, translation t in the last
// column.
Eigen::Matrix4d pose(double angle, const Eigen::Vector3d& axis, const Eigen::Vector3d& t)
{
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
    m.topRightCorner<3, 1>() = t;
    return m;
}

Eigen::Matrix4d translation(const Eigen::Vector3d& t) { return pose(0, Eigen::Vector3d::UnitX(), t); }

void expectMatrixNear(const Eigen::Matrix4d& actual, const Eigen::Matrix4d& expected, double tol = 1e-9)
{
    // Uses the largest absolute element difference and prints both matrices on failure.
    EXPECT_LT((actual - expected).cwiseAbs().maxCoeff(), tol) << "actual\n" << actual << "\nexpected\n" << expected;
}

// A box spanning [x0, x0 + lx] x [y0, y0 + ly] x [z0, z0 + lz] in model coordinates.
std::unique_ptr<CubeModule> makeBox(
    double lx, double ly, double lz, const Eigen::Vector3d& lower = Eigen::Vector3d::Zero())
{
    auto box = std::make_unique<CubeModule>();
    // The cube source is centred, so its centre is set before generating; makeBox(40,20,10) spans
    // 0..40, 0..20, 0..10 with centre (20,10,5).
    const Eigen::Vector3d centre = lower + 0.5 * Eigen::Vector3d(lx, ly, lz);
    box->getSource()->SetCenter(centre.x(), centre.y(), centre.z());
    box->generateCube(lx, ly, lz);
    return box;
}

Eigen::Vector3d worldGravityCentre(PointSetObject& o)
{
    const Eigen::Vector4d g(o.getGravityCenter()[0], o.getGravityCenter()[1], o.getGravityCenter()[2], 1);
    // The gravity centre is in model coordinates; w = 1 makes the model matrix apply its
    // translation.
    return (o.getModelMatrix() * g).head<3>();
}

} // namespace

// ---------------------------------------------------------------------------------------
// Construction

TEST(AxisFrameObject, Size150GivesArrowsTo180AndABallOfRadius7_5)
{
    // Size 150 gives arrows of length 150 with shaft radius 150/30 = 5, keyed X, Y, Z, plus the
    // ball O.
    AxisFrameObject frame(150);
    EXPECT_STREQ(frame.getType(), "Frame");
    EXPECT_DOUBLE_EQ(frame.getSize(), 150);
    ASSERT_EQ(frame.getBodies().size(), 4u);
    for (const char* name : {"X", "Y", "Z", "O"})
        EXPECT_EQ(frame.getBodies().count(name), 1u) << name;

    const float colours[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        AxisObject* arrow = frame.getArrow(i);
        ASSERT_NE(arrow, nullptr);
        EXPECT_EQ(frame.getBodies().at(std::string(1, "XYZ"[i])), arrow);
        EXPECT_DOUBLE_EQ(arrow->getLength(), 150);
        EXPECT_DOUBLE_EQ(arrow->getRadius(), 5);
        for (int c = 0; c < 3; ++c) {
            EXPECT_FLOAT_EQ(arrow->getShaft()->getMaterialColor()[c], colours[i][c]);
            EXPECT_FLOAT_EQ(arrow->getHead()->getMaterialColor()[c], colours[i][c]);
        }
        // Along its axis the arrow runs from 0 to the cone tip at 150 + 30; across it the
        // cone base (radius 10) is the widest part.
        double b[6];
        ASSERT_TRUE(arrow->getBoundsInWorld(b));
        for (int axis = 0; axis < 3; ++axis) {
            if (axis == i) {
                EXPECT_NEAR(b[2 * axis], 0, 1e-4);
                EXPECT_NEAR(b[2 * axis + 1], 180, 1e-4);
            } else {
                EXPECT_NEAR(b[2 * axis], -10, 1e-4);
                EXPECT_NEAR(b[2 * axis + 1], 10, 1e-4);
            }
        }
        // The shaft alone: radius 5, 0 to 150.
        double s[6];
        ASSERT_TRUE(arrow->getShaft()->getBoundsInWorld(s));
        EXPECT_NEAR(s[2 * i], 0, 1e-4);
        EXPECT_NEAR(s[2 * i + 1], 150, 1e-4);
        // (i + 1) % 3 picks an axis across the shaft, whose upper bound is the shaft radius.
        EXPECT_NEAR(s[2 * ((i + 1) % 3) + 1], 5, 1e-4);
    }
    ICOSphere* ball = frame.getBall();
    ASSERT_NE(ball, nullptr);
    // The ball radius is size/20 here and in the setSize test: 150 gives 7.5, 60 gives 3.
    EXPECT_FLOAT_EQ(ball->getRadius(), 7.5f);
    EXPECT_EQ(ball->getNumOfPoints(), 2562u);
    EXPECT_FLOAT_EQ(ball->getMaterialColor()[0], 1.f);
    EXPECT_FLOAT_EQ(ball->getMaterialColor()[2], 1.f);
}

TEST(AxisObject, UnusableLengthsKeepTheDefault100)
{
    // Zero, negative, NaN and infinite lengths are rejected both by the constructor and by
    // setLength.
    const double lengths[] = {0, -5, kNaN, std::numeric_limits<double>::infinity()};
    for (double length : lengths) {
        SCOPED_TRACE(length);
        AxisObject arrow(0, length);
        EXPECT_DOUBLE_EQ(arrow.getLength(), 100);
        // The default radius is the length over 30, 100/30.
        EXPECT_DOUBLE_EQ(arrow.getRadius(), 100.0 / 30);
        arrow.setLength(length);
        EXPECT_DOUBLE_EQ(arrow.getLength(), 100);
    }
    AxisObject arrow(2, 60);
    arrow.setLength(300);
    double b[6];
    ASSERT_TRUE(arrow.getBoundsInWorld(b));
    // Along z the tip is 300 plus a head of 60 = 360, a fifth of the length, as 30 is for 150;
    // across it the cone base is 2 * 300/30 = 20.
    EXPECT_NEAR(b[5], 360, 1e-3);
    EXPECT_NEAR(b[1], 20, 1e-3);
}

// A frame of size 0 used to divide the turn angle by zero; it now gets the arrows' default.
TEST(AxisFrameObject, UnusableSizeBecomes100AndTurnsStayFinite)
{
    const double sizes[] = {0, -20, kNaN};
    for (double size : sizes) {
        SCOPED_TRACE(size);
        AxisFrameObject frame(size);
        EXPECT_DOUBLE_EQ(frame.getSize(), 100);
        EXPECT_DOUBLE_EQ(frame.getArrow(0)->getLength(), 100);

        auto box = makeBox(10, 10, 10);
        frame.setAttachedObject(box.get());
        frame.setSize(100); // back from the size fitted to the box
        // savePose fixes the start pose that every drag works from.
        box->savePose();
        const double d[3] = {0, 0, -100};
        // A z drag of -100 at size 100 turns by 3.14 * 100/100 = 3.14 radians, finite for each bad
        // size.
        frame.dragRotateObject(frame.getArrow(2)->getHead(), d);
        EXPECT_TRUE(box->getModelMatrix().allFinite());
        EXPECT_NEAR(Eigen::AngleAxisd(box->getqo()).angle(), 3.14, 1e-9);
        frame.setAttachedObject(nullptr);
    }
}

TEST(AxisFrameObject, SetSizeRebuildsArrowsAndBallAndIgnoresUnusableSizes)
{
    AxisFrameObject frame(150);
    frame.setSize(60);
    EXPECT_DOUBLE_EQ(frame.getSize(), 60);
    for (int i = 0; i < 3; ++i)
        EXPECT_DOUBLE_EQ(frame.getArrow(i)->getLength(), 60);
    EXPECT_FLOAT_EQ(frame.getBall()->getRadius(), 3.f);
    for (double bad : {0.0, -1.0, kNaN}) {
        frame.setSize(bad);
        EXPECT_DOUBLE_EQ(frame.getSize(), 60);
    }
}

// ---------------------------------------------------------------------------------------
// Attaching

TEST(AxisFrameObject, AttachedFrameSitsOnTheGravityCentreFollowsAndFallsBackWhenTheObjectDies)
{
    AxisFrameObject frame(150);
    auto box = makeBox(40, 20, 10);
    frame.setAttachedObject(box.get());
    EXPECT_EQ(frame.getAttachedObject(), box.get());
    EXPECT_EQ(box->getFrame(), &frame);
    // The 40x20x10 box from the origin has its gravity centre at (20,10,5); attaching also refits
    // the size, here to 20.
    EXPECT_LT((frame.getPos() - Eigen::Vector3d(20, 10, 5)).norm(), 1e-6);
    EXPECT_DOUBLE_EQ(frame.getSize(), 20);

    // Moving and turning the box carries the frame along (and the arrows with it).
    box->setMatrix(pose(0.6, {1, 1, 0}, {5, -5, 2}));
    // The frame takes the box's rotation but is translated to the world gravity centre, not to the
    // box origin.
    expectMatrixNear(
        frame.getModelMatrix(), translation(worldGravityCentre(*box)) * pose(0.6, {1, 1, 0}, {0, 0, 0}), 1e-6);
    double b[6];
    ASSERT_TRUE(frame.getBall()->getBoundsInWorld(b));
    // The ball's x bounds centre on the gravity centre, so the parts move with the frame.
    EXPECT_NEAR(0.5 * (b[0] + b[1]), worldGravityCentre(*box).x(), 1e-3);

    // Destroying the box detaches the frame and resets it to identity.
    box.reset();
    EXPECT_EQ(frame.getAttachedObject(), nullptr);
    expectMatrixNear(frame.getModelMatrix(), Eigen::Matrix4d::Identity());
}

TEST(AxisFrameObject, AttachingTwiceDoesNothingAndNullDetaches)
{
    AxisFrameObject frame(100);
    auto box = makeBox(40, 20, 10);
    frame.setAttachedObject(box.get());
    QSignalSpy poses(&frame, &PointSetObject::poseChanged);
    // A repeated attach must not connect again: one later pose change of the box gives exactly one
    // poseChanged.
    frame.setAttachedObject(box.get());
    EXPECT_EQ(poses.count(), 0);
    // Connected once: one pose change of the box places the frame once.
    box->setPos(1, 0, 0);
    EXPECT_EQ(poses.count(), 1);

    frame.setAttachedObject(nullptr);
    EXPECT_EQ(box->getFrame(), nullptr);
    expectMatrixNear(frame.getModelMatrix(), Eigen::Matrix4d::Identity());
    // After detaching, moving the box leaves the frame at identity.
    box->setPos(7, 7, 7);
    expectMatrixNear(frame.getModelMatrix(), Eigen::Matrix4d::Identity());
}

TEST(AxisFrameObject, MovingToAnotherObjectReleasesTheFirst)
{
    AxisFrameObject frame(100);
    auto first = makeBox(10, 10, 10);
    auto second = makeBox(4, 4, 4, {100, 0, 0});
    frame.setAttachedObject(first.get());
    frame.setAttachedObject(second.get());
    EXPECT_EQ(first->getFrame(), nullptr);
    EXPECT_EQ(second->getFrame(), &frame);
    const Eigen::Vector3d at = frame.getPos();
    // The frame position sampled after the second attach stays put when the first box moves.
    first->setPos(50, 50, 50);
    EXPECT_EQ(frame.getPos(), at);
}

TEST(AxisFrameObject, DestroyedFrameClearsTheObjectsFramePointer)
{
    auto box = makeBox(10, 10, 10);
    auto frame = std::make_unique<AxisFrameObject>(100);
    frame->setAttachedObject(box.get());
    // Destroying the frame clears the box's back pointer and its connection.
    frame.reset();
    EXPECT_EQ(box->getFrame(), nullptr);
    box->setPos(3, 3, 3); // would reach the deleted frame if still connected
}

TEST(AxisFrameObject, RefusesAttachmentsThatWouldPlaceFramesWithoutEnd)
{
    AxisFrameObject a(100), b(100), c(100);
    // Attaching to itself or to one of its own parts, even a nested shaft, is refused.
    a.setAttachedObject(&a);
    EXPECT_EQ(a.getAttachedObject(), nullptr);
    a.setAttachedObject(a.getArrow(0));
    EXPECT_EQ(a.getAttachedObject(), nullptr);
    a.setAttachedObject(a.getArrow(1)->getShaft());
    EXPECT_EQ(a.getAttachedObject(), nullptr);

    b.setAttachedObject(&a);
    c.setAttachedObject(&b);
    ASSERT_EQ(c.getAttachedObject(), &b);
    // b follows a and c follows b, so a following c would make each placement trigger the next
    // without end; after the refusal a's move still reaches c through b.
    a.setAttachedObject(&c); // a -> c -> b -> a
    EXPECT_EQ(a.getAttachedObject(), nullptr);
    a.setPos(1, 2, 3);
    EXPECT_LT((c.getPos() - Eigen::Vector3d(1, 2, 3)).norm(), 1e-9);
}

// ---------------------------------------------------------------------------------------
// Drags, against closed-form results

namespace {

struct DragSetup
{
    const char* name;
    Eigen::Matrix4d ownPose; // the box's own pose
    // When true the box follows a RigidTransformObject posed by nodePose, so its world pose
    // includes the node's.
    bool followsNode;
    Eigen::Matrix4d nodePose; // global pose of the node it follows
};

// An identity box, a turned and moved box, and a box following a turned node.
const DragSetup kSetups[] = {
    {"unrotated", Eigen::Matrix4d::Identity(), false, Eigen::Matrix4d::Identity()},
    {"rotated and moved", pose(0.9, {1, -2, 0.5}, {30, -10, 4}), false, Eigen::Matrix4d::Identity()},
    {"following a turned node", pose(-0.4, {0, 1, 0}, {5, 0, 0}), true, pose(1.2, {0.3, 0.2, 1}, {-50, 20, 7})},
};

struct Handle
{
    const char* name;
    int column; // -1 the ball
};

const Handle kHandles[] = {{"X", 0}, {"Y", 1}, {"Z", 2}, {"O", -1}};

// Returns the shaft, a child of the arrow, for axis handles, so the frame must map a picked
// sub-part back to its handle.
PointSetObject* partOf(AxisFrameObject& frame, int column)
{
    // A part deep inside the handle: what picking reports.
    return column >= 0 ? static_cast<PointSetObject*>(frame.getArrow(column)->getShaft()) : frame.getBall();
}

struct DragScene
{
    RigidTransformObject node;
    // Members are built in declaration order and destroyed in reverse, so the frame goes first,
    // then the box, then the node.
    std::unique_ptr<CubeModule> box = makeBox(40, 20, 10, {-3, 1, 2});
    AxisFrameObject frame {100};

    explicit DragScene(const DragSetup& setup)
    {
        if (setup.followsNode) {
            node.setMatrix(setup.nodePose);
            box->setTransformObject(&node);
        }
        box->setMatrix(setup.ownPose);
        frame.setAttachedObject(box.get());
        // Attaching refits the size, so it is set back to 100, the divisor of the turn angle; the
        // pose is saved last, so drags start from the final pose.
        frame.setSize(100);
        box->savePose();
    }
    // World direction of the box's own axis `column`.
    Eigen::Vector3d worldAxis(int column) { return box->getModelMatrix().topLeftCorner<3, 3>().col(column); }
};

} // namespace

TEST(AxisFrameDrag, TranslateMovesAlongTheHandleAxisOrFreely)
{
    const Eigen::Vector3d d(-10, 5, 3);
    for (const DragSetup& setup : kSetups) {
        for (const Handle& handle : kHandles) {
            SCOPED_TRACE(std::string(setup.name) + " / " + handle.name);
            DragScene scene(setup);
            const Eigen::Matrix4d before = scene.box->getModelMatrix();
            Eigen::Vector3d move = -d;
            if (handle.column >= 0) {
                const Eigen::Vector3d a = scene.worldAxis(handle.column);
                // An axis handle keeps only the negated drag component along its world axis; the
                // ball applies -d in full.
                move = -d.dot(a) * a;
            }
            // An earlier move of the same drag must not add up: each call starts from the
            // saved pose.
            const double earlier[3] = {100, 200, 300};
            scene.frame.dragTranslateObject(partOf(scene.frame, handle.column), earlier);
            scene.frame.dragTranslateObject(partOf(scene.frame, handle.column), d.data());
            // The move is in world space, so it multiplies the saved pose from the left.
            expectMatrixNear(scene.box->getModelMatrix(), translation(move) * before);
        }
    }
}

TEST(AxisFrameDrag, AxisHandleKeepsOnlyTheAxisComponentBallTakesAll)
{
    DragScene scene(kSetups[0]);
    const double d[3] = {-10, 5, 0};
    scene.frame.dragTranslateObject(scene.frame.getArrow(0), d);
    // With d = (-10,5,0) the x arrow keeps -(-10) along x, giving (10,0,0); the ball also starts
    // from the saved origin and moves by -d to (10,-5,0).
    EXPECT_LT((scene.box->getPos() - Eigen::Vector3d(10, 0, 0)).norm(), 1e-12);
    scene.frame.dragTranslateObject(scene.frame.getBall(), d);
    EXPECT_LT((scene.box->getPos() - Eigen::Vector3d(10, -5, 0)).norm(), 1e-12);
}

TEST(AxisFrameDrag, RotateTurnsAboutTheHandleAxisThroughTheGravityCentre)
{
    const Eigen::Vector3d d(12, -30, 25);
    for (const DragSetup& setup : kSetups) {
        for (const Handle& handle : kHandles) {
            SCOPED_TRACE(std::string(setup.name) + " / " + handle.name);
            DragScene scene(setup);
            const Eigen::Matrix4d before = scene.box->getModelMatrix();
            const Eigen::Vector3d c = worldGravityCentre(*scene.box);
            const Eigen::Vector3d a = scene.worldAxis(handle.column >= 0 ? handle.column : 0);
            // s is the negated drag component along the handle axis; the ball uses the x column.
            const double s = -d.dot(a);
            // 3.14 radians per 100 units of drag at size 100: the unrotated X handle gets s = -12,
            // so 0.3768 radians about -x, the sign of s choosing the direction.
            const double angle = 3.14 * std::abs(s) / 100.0;
            const Eigen::Vector3d turnAxis = s > 0 ? a : Eigen::Vector3d(-a);
            const Eigen::Matrix4d expected =
                translation(c) * pose(angle, turnAxis, {0, 0, 0}) * translation(-c) * before;

            const double earlier[3] = {-40, 1, 90};
            scene.frame.dragRotateObject(partOf(scene.frame, handle.column), earlier);
            scene.frame.dragRotateObject(partOf(scene.frame, handle.column), d.data());
            expectMatrixNear(scene.box->getModelMatrix(), expected);
            // The gravity centre stays where it was.
            EXPECT_LT((worldGravityCentre(*scene.box) - c).norm(), 1e-9);
        }
    }
}

TEST(AxisFrameDrag, ZArrowDragOfMinusSizeTurnsBy314AboutPlusZ)
{
    DragScene scene(kSetups[0]);
    const Eigen::Vector3d c = worldGravityCentre(*scene.box);
    // z = -100 gives s = 100 and a turn of 3.14 about +z; an axis handle ignores the x and y
    // parts.
    const double d[3] = {7, -3, -100};
    scene.frame.dragRotateObject(scene.frame.getArrow(2), d);
    const Eigen::AngleAxisd turn(scene.box->getqo());
    EXPECT_NEAR(turn.angle(), 3.14, 1e-12);
    EXPECT_LT((turn.axis() - Eigen::Vector3d::UnitZ()).norm(), 1e-12);
    EXPECT_LT((worldGravityCentre(*scene.box) - c).norm(), 1e-9);

    // The same drag on the ball turns about x (by the drag's x component).
    DragScene other(kSetups[0]);
    const double dx[3] = {-100, 0, 0};
    // The ball turns about the x column, so dx = -100 gives 3.14 about +x.
    other.frame.dragRotateObject(other.frame.getBall(), dx);
    const Eigen::AngleAxisd aboutX(other.box->getqo());
    EXPECT_NEAR(aboutX.angle(), 3.14, 1e-12);
    EXPECT_LT((aboutX.axis() - Eigen::Vector3d::UnitX()).norm(), 1e-12);
}

TEST(AxisFrameDrag, DragsThatDoNothing)
{
    const double d[3] = {5, 5, 5};
    AxisFrameObject alone(100);
    AxisFrameObject otherFrame(100);
    auto box = makeBox(10, 10, 10);
    box->setPos(1, 2, 3);
    box->savePose();
    box->setPos(4, 5, 6); // a restore would show as a jump back

    struct Case
    {
        const char* name;
        AxisFrameObject* frame;
        PointSetObject* picked;
        const double* d;
    };
    // Every case must leave the box at (4,5,6), since a drag would start from the saved (1,2,3).
    AxisFrameObject attached(100);
    attached.setAttachedObject(box.get());
    const Case cases[] = {
        {"no attached object", &alone, alone.getArrow(0), d},
        {"picked part of another frame", &attached, otherFrame.getArrow(0), d},
        {"picked the object itself", &attached, box.get(), d},
        {"picked nothing", &attached, nullptr, d},
        {"no drag vector", &attached, attached.getArrow(0), nullptr},
    };
    // Both translate and rotate run for each case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.frame->dragTranslateObject(c.picked, c.d);
        c.frame->dragRotateObject(c.picked, c.d);
        EXPECT_EQ(box->getPos(), Eigen::Vector3d(4, 5, 6));
    }
}

// ---------------------------------------------------------------------------------------
// Primitive meshes

TEST(PrimitiveMeshes, GeometryOfEachKind)
{
    CylinderModule cylinder;
    cylinder.generateCylinder(2, 10);
    ConeModule cone;
    cone.generateCone(3, 12);
    SphereModule sphere;
    sphere.generateSphere(4);
    CubeModule cube;
    cube.generateCube(2, 4, 6);
    PlaneModule plane;
    const double o[3] = {0, 0, 0}, p1[3] = {5, 0, 0}, p2[3] = {0, 3, 0};
    plane.generatePlane(o, p1, p2);

    struct Case
    {
        const char* name;
        MeshObject* mesh;
        double bounds[6];
        double tolerance;
    };
    // The sphere's rings and meridians (50 each) miss the axes by up to half a step.
    const Case cases[] = {
        {"cylinder along y", &cylinder, {-2, 2, -5, 5, -2, 2}, 1e-4},
        {"cone along x", &cone, {-6, 6, -3, 3, -3, 3}, 1e-4},
        {"sphere", &sphere, {-4, 4, -4, 4, -4, 4}, 0.02},
        {"cube", &cube, {-1, 1, -2, 2, -3, 3}, 1e-6},
        {"plane", &plane, {0, 5, 0, 3, 0, 0}, 1e-6},
    };
    // Cylinder radius 2 height 10 along y spans y -5..5, cone radius 3 height 12 along x spans x
    // -6..6, and the cube is centred on the origin.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(c.mesh->getType(), "Mesh");
        EXPECT_GT(c.mesh->getNumOfPrimitives(), 0u);
        for (int i = 0; i < 6; ++i)
            EXPECT_NEAR(c.mesh->getBounds()[i], c.bounds[i], c.tolerance) << i;
        // A clone is a plain mesh.
        std::unique_ptr<PointSetObject> copy(c.mesh->clone());
        ASSERT_TRUE(copy);
        // The clone's class name shows a plain MeshObject, not the module type.
        EXPECT_STREQ(copy->metaObject()->className(), "MeshObject");
    }
    // The 5 by 3 rectangle from the origin and two corner points is two triangles.
    EXPECT_EQ(plane.getNumOfPrimitives(), 2u);
}

// Each regeneration used to make a new triangle filter and drop the old one (LSan reports
// the lost filters at exit).
TEST(PrimitiveMeshes, RegeneratingAConeReplacesItsGeometry)
{
    ConeModule cone;
    cone.generateCone(1, 2);
    QSignalSpy modified(&cone, &PointSetObject::polyDataModified);
    cone.generateCone(5, 20);
    cone.generateCone(2, 8);
    // Two regenerations after the spy give two signals; the last, radius 2 height 8, spans x -4..4
    // and y up to 2.
    EXPECT_EQ(modified.count(), 2);
    EXPECT_NEAR(cone.getBounds()[0], -4, 1e-4);
    EXPECT_NEAR(cone.getBounds()[1], 4, 1e-4);
    EXPECT_NEAR(cone.getBounds()[3], 2, 1e-4);
}

TEST(PrimitiveMeshes, UnusableSizesChangeNothing)
{
    CylinderModule cylinder;
    cylinder.generateCylinder(1, 1);
    ConeModule cone;
    cone.generateCone(1, 1);
    SphereModule sphere;
    sphere.generateSphere(1);
    CubeModule cube;
    cube.generateCube(1, 1, 1);
    PlaneModule plane;
    const double o[3] = {0, 0, 0}, p1[3] = {1, 0, 0}, p2[3] = {0, 1, 0};
    plane.generatePlane(o, p1, p2);

    // same equals p1, so an edge to it has zero length; parallel is twice same; nan puts a NaN
    // into a corner.
    const double same[3] = {1, 0, 0}, parallel[3] = {2, 0, 0}, nan[3] = {kNaN, 0, 0};
    struct Case
    {
        const char* name;
        MeshObject* mesh;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"cylinder radius 0", &cylinder, [&] { cylinder.generateCylinder(0, 5); }},
        {"cylinder negative height", &cylinder, [&] { cylinder.generateCylinder(1, -5); }},
        {"cylinder NaN", &cylinder, [&] { cylinder.generateCylinder(kNaN, 5); }},
        {"cone radius 0", &cone, [&] { cone.generateCone(0, 5); }},
        {"cone height NaN", &cone, [&] { cone.generateCone(2, kNaN); }},
        {"sphere radius -1", &sphere, [&] { sphere.generateSphere(-1); }},
        {"sphere resolution 2", &sphere, [&] { sphere.generateSphere(3, 2); }},
        {"cube zero side", &cube, [&] { cube.generateCube(1, 0, 1); }},
        {"plane with a zero edge", &plane, [&] { plane.generatePlane(o, same, o); }},
        {"plane with parallel edges", &plane, [&] { plane.generatePlane(o, same, parallel); }},
        {"plane with NaN", &plane, [&] { plane.generatePlane(o, nan, p2); }},
        {"plane with a missing corner", &plane, [&] { plane.generatePlane(o, nullptr, p2); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Point count, upper x bound and signal count must all be the same after the call.
        const double x1 = c.mesh->getBounds()[1];
        const unsigned n = c.mesh->getNumOfPoints();
        QSignalSpy modified(c.mesh, &PointSetObject::polyDataModified);
        c.call();
        EXPECT_EQ(modified.count(), 0);
        EXPECT_EQ(c.mesh->getNumOfPoints(), n);
        EXPECT_EQ(c.mesh->getBounds()[1], x1);
    }
}
