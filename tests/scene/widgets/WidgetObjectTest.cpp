/*
 * Tests WidgetObject, the base of the widgets: a point set holding bodies whose own transform node
 * mirrors its pose. It can follow an attached transform node and drops that node when the node is
 * destroyed. It also maps a picked object to the body that contains it. The helpers build small
 * point sets (Dots), make addBody public (Probe), count a node's signal receivers (ListenedNode),
 * and turn a node's global quaternion and position into a 4x4 matrix for comparison.
 */
#include "scene/widgets/WidgetObject.h"

#include "scene/transforms/RigidTransformObject.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

// A point set with a handful of vertices (attribute table [3]).
class Dots : public PointSetObject
{
public:
    // The attribute table is set before any addPoint call.
    explicit Dots(const char* name, std::initializer_list<Eigen::Vector3d> points = {})
    {
        setName(name);
        attributes = {3};
        for (const auto& p : points)
            addPoint(p.x(), p.y(), p.z());
    }
    using PointSetObject::addBody;
};

// Probe only makes addBody public, so that tests can put bodies on a bare WidgetObject.
class Probe : public WidgetObject
{
public:
    using PointSetObject::addBody;
};

// A node that tells how many connections listen to its changes and its destruction.
class ListenedNode : public RigidTransformObject
{
public:
    // Sums the receivers of modified() and destroyed(QObject*). receivers() is protected in
    // QObject, which is why a subclass is needed to ask.
    int listeners() const { return receivers(SIGNAL(modified())) + receivers(SIGNAL(destroyed(QObject*))); }
};

Eigen::Matrix4d globalPose(RigidTransformObject& node)
{
    const double* q = node.getGlobalQ();
    const double* t = node.getGlobalXYZ();
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    // The quaternion is read as x, y, z, w from q[0..3], while Eigen's constructor takes w first.
    // It is normalised so that a slightly off-unit value still gives a rotation.
    m.topLeftCorner<3, 3>() = Eigen::Quaterniond(q[3], q[0], q[1], q[2]).normalized().toRotationMatrix();
    m.topRightCorner<3, 1>() = Eigen::Vector3d(t[0], t[1], t[2]);
    return m;
}

void expectPose(const Eigen::Matrix4d& actual, const Eigen::Matrix4d& expected)
{
    // The largest absolute difference between any two matching elements must stay under 1e-9.
    EXPECT_LT((actual - expected).cwiseAbs().maxCoeff(), 1e-9) << "actual\n" << actual << "\nexpected\n" << expected;
}

Eigen::Matrix4d pose(double angle, const Eigen::Vector3d& axis, const Eigen::Vector3d& t)
{
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
    m.topRightCorner<3, 1>() = t;
    return m;
}

} // namespace

TEST(WidgetObject, OwnTransformMirrorsEveryPoseChangeBeforeTheSetterReturns)
{
    Probe widget;
    EXPECT_STREQ(widget.getType(), "Widget");
    EXPECT_TRUE(widget.isRenderBodies());
    auto* body = new Dots("b", {{1, 0, 0}});
    widget.addBody(body);
    body->setTransformObject(widget.getOwnTransform());

    // Each setter is checked right after it returns, with no event processing, so the own
    // transform must be updated synchronously.
    widget.setPos(3, -4, 5);
    expectPose(globalPose(*widget.getOwnTransform()), widget.getModelMatrix());
    widget.setqo(std::cos(0.3), 0, 0, std::sin(0.3));
    expectPose(globalPose(*widget.getOwnTransform()), widget.getModelMatrix());
    widget.setMatrix(pose(1.1, {1, 2, 3}, {7, 8, 9}));
    expectPose(globalPose(*widget.getOwnTransform()), pose(1.1, {1, 2, 3}, {7, 8, 9}));

    // The body, following the own node, carries its vertex with the widget.
    const Eigen::Vector4d world = body->getModelMatrix() * Eigen::Vector4d(1, 0, 0, 1);
    const Eigen::Vector4d expected = pose(1.1, {1, 2, 3}, {7, 8, 9}) * Eigen::Vector4d(1, 0, 0, 1);
    EXPECT_LT((world - expected).norm(), 1e-9);
}

TEST(WidgetObject, FollowsTheGlobalPoseOfItsNodeAndReturnsToIdentityWhenItDies)
{
    RigidTransformObject parentNode;
    // The node is a child of parentNode, so the widget must follow the product of the two poses,
    // not just the child's local pose.
    parentNode.setMatrix(pose(0.5, {0, 0, 1}, {10, 0, 0}));
    auto* node = new RigidTransformObject;
    node->setParentTransform(&parentNode);
    node->setMatrix(pose(-0.25, {1, 0, 0}, {0, 5, 0}));

    Probe widget;
    widget.setAttachedTransform(node);
    EXPECT_EQ(widget.getAttachedTransform(), node);
    expectPose(widget.getModelMatrix(), globalPose(*node));

    // A move of the parent reaches the widget through the child node.
    parentNode.setMatrix(pose(1.5, {0, 1, 0}, {-3, 2, 1}));
    // The expected pose is the parent's new pose times the child's unchanged local pose.
    expectPose(widget.getModelMatrix(), pose(1.5, {0, 1, 0}, {-3, 2, 1}) * pose(-0.25, {1, 0, 0}, {0, 5, 0}));

    delete node;
    EXPECT_EQ(widget.getAttachedTransform(), nullptr);
    // Deleting the followed node clears the link and resets the widget to identity.
    expectPose(widget.getModelMatrix(), Eigen::Matrix4d::Identity());
}

TEST(WidgetObject, FollowingTheSameNodeAgainConnectsNothingTwice)
{
    RigidTransformObject node;
    Probe widget;
    widget.setAttachedTransform(&node);
    // Attaching twice to the same node must leave a single connection: one node change gives
    // exactly one poseChanged.
    widget.setAttachedTransform(&node);
    QSignalSpy poses(&widget, &PointSetObject::poseChanged);
    node.setXYZandQ(1, 2, 3, 0, 0, 0, 1);
    EXPECT_EQ(poses.count(), 1);
}

TEST(WidgetObject, SwitchingOrDroppingTheNodeStopsFollowingTheOldOne)
{
    RigidTransformObject first, second;
    first.setXYZandQ(1, 0, 0, 0, 0, 0, 1);
    second.setXYZandQ(0, 2, 0, 0, 0, 0, 1);
    Probe widget;
    widget.setAttachedTransform(&first);
    widget.setAttachedTransform(&second);
    // The pose is taken from the new node at once; the later move of the old node must no longer
    // reach the widget.
    EXPECT_EQ(widget.getPos(), Eigen::Vector3d(0, 2, 0));
    first.setXYZandQ(9, 9, 9, 0, 0, 0, 1);
    EXPECT_EQ(widget.getPos(), Eigen::Vector3d(0, 2, 0));

    // Dropping the node resets the widget to identity and stops it following the node.
    widget.setAttachedTransform(nullptr);
    expectPose(widget.getModelMatrix(), Eigen::Matrix4d::Identity());
    second.setXYZandQ(4, 4, 4, 0, 0, 0, 1);
    expectPose(widget.getModelMatrix(), Eigen::Matrix4d::Identity());
}

TEST(WidgetObject, DestroyedWhileFollowingLeavesTheNodeUsable)
{
    ListenedNode node;
    // Receivers present before any widget attaches form the baseline the test compares against.
    const int unwatched = node.listeners();
    auto widget = std::make_unique<Probe>();
    widget->setAttachedTransform(&node);
    ASSERT_GT(node.listeners(), unwatched);
    widget.reset();
    // Nothing of the widget still listens, and the node moves and is followed by a new one.
    EXPECT_EQ(node.listeners(), unwatched);
    node.setXYZandQ(1, 1, 1, 0, 0, 0, 1);
    EXPECT_EQ(Eigen::Vector3d(node.getGlobalXYZ()[0], node.getGlobalXYZ()[1], node.getGlobalXYZ()[2]),
        Eigen::Vector3d(1, 1, 1));
    Probe next;
    next.setAttachedTransform(&node);
    EXPECT_EQ(next.getPos(), Eigen::Vector3d(1, 1, 1));
}

TEST(WidgetObject, FindBodyWalksUpTheChainOfReferenceObjects)
{
    Probe widget;
    auto* arm = new Dots("arm");
    auto* hand = new Dots("hand");
    auto* finger = new Dots("finger");
    hand->addBody(finger);
    arm->addBody(hand);
    widget.addBody(arm);
    auto* other = new Dots("other");
    widget.addBody(other);

    Dots stranger("stranger");
    auto* strangersPart = new Dots("part");
    stranger.addBody(strangersPart);
    QObject plainQObject;

    struct Case
    {
        const char* name;
        const QObject* picked;
        const QObject* expected;
    };
    // findBody returns the top-level body of this widget that contains the picked object, walking
    // up the addBody chain, so finger, hand and arm all give arm. The widget itself, objects
    // outside it, plain QObjects and null all give null.
    const Case cases[] = {
        {"a body itself", arm, arm},
        {"the body's sub-body", hand, arm},
        {"three levels down", finger, arm},
        {"another body", other, other},
        {"the widget itself is not its own body", &widget, nullptr},
        {"an object of no widget", &stranger, nullptr},
        {"a part of another object", strangersPart, nullptr},
        {"not a point set", &plainQObject, nullptr},
        {"null", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(widget.findBody(c.picked), c.expected);
    }
    // Asked of a body, the answer is relative to that body.
    Probe inner;
    auto* shaft = new Dots("shaft");
    inner.addBody(shaft);
    EXPECT_EQ(inner.findBody(shaft), shaft);
}

TEST(WidgetObject, CapturePoseSavesTheNodePoseOrDoesNothingWithoutNode)
{
    RigidTransformObject node;
    node.setMatrix(pose(0.7, {0, 1, 1}, {3, 2, 1}));
    Probe widget;
    widget.setAttachedTransform(&node);
    const Eigen::Matrix4d atCapture = globalPose(node);

    QSignalSpy poses(&widget, &PointSetObject::poseChanged);
    // With a node attached, capturePose stores the node's current global pose without emitting
    // poseChanged.
    widget.capturePose();
    EXPECT_EQ(poses.count(), 0);
    // The widget may be dragged elsewhere meanwhile; restore brings back the captured pose.
    widget.setAttachedTransform(nullptr);
    widget.setPos(50, 50, 50);
    widget.restorePose();
    expectPose(widget.getModelMatrix(), atCapture);

    // Without a followed node capturePose leaves the saved pose alone.
    Probe free;
    free.setPos(1, 2, 3);
    free.savePose();
    free.setPos(-1, -2, -3);
    // A widget with no node keeps the pose saved earlier by savePose, so restorePose returns it to
    // (1, 2, 3).
    free.capturePose();
    free.restorePose();
    EXPECT_EQ(free.getPos(), Eigen::Vector3d(1, 2, 3));
}

TEST(WidgetObject, BoundsAreTheUnionOfTheBodiesAndCloneIsNull)
{
    Probe widget;
    double bounds[6] = {};
    // With no bodies there are no bounds, which is reported by a false return.
    EXPECT_FALSE(widget.getBoundsInWorld(bounds));

    auto* a = new Dots("a", {{0, 0, 0}, {1, 1, 1}});
    auto* b = new Dots("b", {{5, -2, 0}});
    widget.addBody(a);
    widget.addBody(b);
    b->setPos(0, 0, 10);
    ASSERT_TRUE(widget.getBoundsInWorld(bounds));
    // a spans (0,0,0) to (1,1,1), and b's vertex (5,-2,0) shifted by (0,0,10) lands at (5,-2,10).
    // Their union is x 0..5, y -2..1, z 0..10.
    const double expected[6] = {0, 5, -2, 1, 0, 10};
    for (int i = 0; i < 6; ++i)
        EXPECT_DOUBLE_EQ(bounds[i], expected[i]) << i;

    // Widgets do not clone; clone returns null.
    EXPECT_EQ(widget.clone(), nullptr);
}

// A point set that carries a widget among its bodies still clones: the widget (which does
// not clone) is left out instead of being handed to addBody as null.
TEST(WidgetObject, ClonedOwnerLeavesTheWidgetBodyOut)
{
    Dots owner("owner", {{0, 0, 0}});
    auto* widget = new Probe;
    widget->setName("gizmo");
    owner.addBody(widget);
    owner.addBody(new Dots("tip", {{1, 2, 3}}));

    std::unique_ptr<PointSetObject> copy(owner.clone());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->getBodies().count("gizmo"), 0u);
    ASSERT_EQ(copy->getBodies().count("tip"), 1u);
    // The cloned tip must still carry its single point.
    EXPECT_EQ(copy->getBodies().at("tip")->getNumOfPoints(), 1u);
}
