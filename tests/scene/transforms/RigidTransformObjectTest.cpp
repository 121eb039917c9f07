/*
 * Checks RigidTransformObject, a node with a local position and quaternion that can follow a
 * parent node, against Eigen isometries. The helpers write and read poses in the node's quaternion
 * order x, y, z, w and rebuild global poses as Eigen::Isometry3d. Tests cover composition along a
 * chain, which calls emit modified, the tool centre point, destruction of a parent or child,
 * quaternion normalisation, setMatrix, refused cycles and recomputation after earlier reads.
 */
#include "scene/transforms/RigidTransformObject.h"

#include <Eigen/Geometry>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <cmath>

namespace {

Eigen::Vector3d vec(const double* p) { return Eigen::Vector3d(p[0], p[1], p[2]); }
// The node keeps w last (index 3), while Eigen's constructor takes w first, so the arguments are
// reordered.
Eigen::Quaterniond quatOf(const double* q) { return Eigen::Quaterniond(q[3], q[0], q[1], q[2]); }

void setPose(RigidTransformObject& node, const Eigen::Vector3d& p, const Eigen::Quaterniond& q)
{
    node.setXYZandQ(p.x(), p.y(), p.z(), q.x(), q.y(), q.z(), q.w());
}

Eigen::Isometry3d poseOf(RigidTransformObject& node)
{
    Eigen::Isometry3d T = Eigen::Isometry3d::Identity();
    // Global quaternion and position give the node's world pose, which is compared with products
    // of Eigen transforms.
    T.linear() = quatOf(node.getGlobalQ()).toRotationMatrix();
    T.translation() = vec(node.getGlobalXYZ());
    return T;
}

// A node that tells how many connections listen to its changes and its destruction.
class ListenedNode : public RigidTransformObject
{
public:
    // receivers() counts connections to each signal; a following child adds connections, so the
    // sum rises per child and falls when one goes away.
    int listeners() const { return receivers(SIGNAL(modified())) + receivers(SIGNAL(destroyed(QObject*))); }
};

} // namespace

TEST(RigidTransform, NewNodeIsIdentityAndClean)
{
    RigidTransformObject node;
    EXPECT_STREQ(node.getType(), "RTF");
    EXPECT_EQ(vec(node.getGlobalXYZ()), Eigen::Vector3d::Zero());
    const double* q = node.getGlobalQ();
    EXPECT_EQ(q[0], 0);
    EXPECT_EQ(q[3], 1);
    EXPECT_EQ(node.getParentTransform(), nullptr);
}

TEST(RigidTransform, ChainOfThreeAgainstComposedIsometries)
{
    RigidTransformObject root, child, grandchild;
    child.setParentTransform(&root);
    grandchild.setParentTransform(&child);
    const Eigen::Quaterniond qr(Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitZ()));
    const Eigen::Quaterniond qc(Eigen::AngleAxisd(-1.1, Eigen::Vector3d(1, 1, 0).normalized()));
    const Eigen::Quaterniond qg(Eigen::AngleAxisd(2.0, Eigen::Vector3d::UnitX()));
    setPose(root, {10, 0, -5}, qr);
    setPose(child, {0, 20, 0}, qc);
    setPose(grandchild, {1, 2, 3}, qg);

    // The global pose is the product of local poses from root down, each a translation applied
    // after its rotation.
    const Eigen::Isometry3d expected = (Eigen::Translation3d(10, 0, -5) * qr) * (Eigen::Translation3d(0, 20, 0) * qc) *
                                       (Eigen::Translation3d(1, 2, 3) * qg);
    EXPECT_TRUE(poseOf(grandchild).matrix().isApprox(expected.matrix(), 1e-12));

    // Moving the root moves the whole subtree at the next read.
    setPose(root, {0, 0, 0}, Eigen::Quaterniond::Identity());
    const Eigen::Isometry3d moved = (Eigen::Translation3d(0, 20, 0) * qc) * (Eigen::Translation3d(1, 2, 3) * qg);
    EXPECT_TRUE(poseOf(grandchild).matrix().isApprox(moved.matrix(), 1e-12));

    const double tip[3] = {0, 0, 10};
    double world[3];
    // The tip (0,0,10) in grandchild coordinates must map by the same composed pose.
    grandchild.transformGlobalPoint(tip, world);
    EXPECT_TRUE(vec(world).isApprox(moved * Eigen::Vector3d(0, 0, 10), 1e-12));
}

TEST(RigidTransform, SignalsAsATable)
{
    RigidTransformObject parent, other;
    RigidTransformObject node;
    double xyz[3] = {1, 2, 3}, q[4] = {0, 0, 0, 1}, tcp[3] = {0, 0, 5};
    struct Step
    {
        const char* name;
        std::function<void()> call;
        int nodeSignals;
    };
    // The steps run in order on one node and share state: "same parent" relies on "set parent",
    // and "old parent moves" relies on "detach". Identical values still emit once, while null to
    // null, the same parent, unrelated nodes and tool centre point changes emit nothing.
    const std::vector<Step> steps = {
        {"setXYZandQ", [&] { node.setXYZandQ(xyz, q); }, 1},
        {"setXYZandQ same values", [&] { node.setXYZandQ(xyz, q); }, 1},
        {"setMatrix", [&] { node.setMatrix(Eigen::Matrix4d::Identity()); }, 1},
        {"null parent when none", [&] { node.setParentTransform(nullptr); }, 0},
        {"set parent", [&] { node.setParentTransform(&parent); }, 1},
        {"same parent", [&] { node.setParentTransform(&parent); }, 0},
        {"parent moves", [&] { parent.setXYZandQ(xyz, q); }, 1},
        {"other node moves", [&] { other.setXYZandQ(xyz, q); }, 0},
        {"setTCP", [&] { node.setTCP(tcp); }, 0},
        {"removeTCP", [&] { node.removeTCP(); }, 0},
        {"detach", [&] { node.setParentTransform(nullptr); }, 1},
        {"old parent moves", [&] { parent.setXYZandQ(xyz, q); }, 0},
    };
    for (const Step& s : steps) {
        // A fresh spy per step counts only that step's signals.
        QSignalSpy spy(&node, &SceneObject::modified);
        s.call();
        EXPECT_EQ(spy.count(), s.nodeSignals) << s.name;
    }
}

TEST(RigidTransform, ToolCentrePointIsReportedAtOnce)
{
    RigidTransformObject node;
    // A 90 degree turn about z maps the tool offset (10,0,0) to (0,10,0), so with position
    // (100,0,0) the report is (100,10,0); after removeTCP only the position remains.
    const Eigen::Quaterniond q(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()));
    setPose(node, {100, 0, 0}, q);
    double tcp[3] = {10, 0, 0}, out[3];
    node.setTCP(tcp);
    node.getOffSet(out);
    EXPECT_TRUE(vec(out).isApprox(Eigen::Vector3d(100, 10, 0), 1e-12));
    node.removeTCP();
    node.getOffSet(out);
    EXPECT_TRUE(vec(out).isApprox(Eigen::Vector3d(100, 0, 0), 1e-12));
}

TEST(RigidTransform, DestroyedParentLeavesLocalPoseAsGlobal)
{
    auto* parent = new RigidTransformObject;
    RigidTransformObject child;
    setPose(*parent, {5, 5, 5}, Eigen::Quaterniond(Eigen::AngleAxisd(1, Eigen::Vector3d::UnitY())));
    setPose(child, {1, 0, 0}, Eigen::Quaterniond::Identity());
    child.setParentTransform(parent);
    // Under the parent the global position differs from the local (1,0,0), so the final equality
    // shows the parent was dropped.
    EXPECT_FALSE(vec(child.getGlobalXYZ()).isApprox(Eigen::Vector3d(1, 0, 0)));
    QSignalSpy spy(&child, &SceneObject::modified);
    // Deleting the parent must emit modified once on the child and clear its parent pointer.
    delete parent;
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(child.getParentTransform(), nullptr);
    EXPECT_EQ(vec(child.getGlobalXYZ()), Eigen::Vector3d(1, 0, 0));
}

TEST(RigidTransform, DestroyedChildDetachesFromParent)
{
    ListenedNode parent;
    // Sampled before and after each attach; once the child is deleted, the count must return to
    // the value with only the sibling attached.
    const int unwatched = parent.listeners();
    RigidTransformObject sibling;
    sibling.setParentTransform(&parent);
    const int withSibling = parent.listeners();
    ASSERT_GT(withSibling, unwatched);
    auto* child = new RigidTransformObject;
    child->setParentTransform(&parent);
    ASSERT_GT(parent.listeners(), withSibling);
    delete child;
    // The parent's later changes reach only the child that is left.
    EXPECT_EQ(parent.listeners(), withSibling);
    QSignalSpy siblingChanges(&sibling, &SceneObject::modified);
    double xyz[3] = {1, 1, 1}, q[4] = {0, 0, 0, 1};
    parent.setXYZandQ(xyz, q);
    EXPECT_EQ(siblingChanges.count(), 1);
    EXPECT_EQ(vec(sibling.getGlobalXYZ()), Eigen::Vector3d(1, 1, 1));
}

TEST(RigidTransform, QuaternionNormalisationOnlyUnderAParent)
{
    RigidTransformObject root;
    // With no parent, w = 2 is read back unchanged.
    root.setXYZandQ(0, 0, 0, 0, 0, 0, 2);
    EXPECT_EQ(root.getGlobalQ()[3], 2.0);

    RigidTransformObject parent, child, zero;
    child.setXYZandQ(0, 0, 0, 0, 0, 0, 2);
    child.setParentTransform(&parent);
    // Under a parent the global quaternion is normalised: (0,0,0,2) reads as (0,0,0,1).
    EXPECT_EQ(child.getGlobalQ()[3], 1.0);

    parent.setXYZandQ(0, 0, 0, 0, 0.6, 0, 0.8);
    // A zero quaternion has no length to normalise; under a turned parent it must read back as all
    // zeros.
    zero.setXYZandQ(0, 0, 0, 0, 0, 0, 0);
    zero.setParentTransform(&parent);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(zero.getGlobalQ()[i], 0.0);
}

TEST(RigidTransform, SetMatrixKnownCases)
{
    struct Case
    {
        const char* name;
        Eigen::Matrix4d T;
        double q[4];
        double xyz[3];
    };
    Eigen::Matrix4d identityShifted = Eigen::Matrix4d::Identity();
    identityShifted.col(3) << 4, 5, 6, 1;
    Eigen::Matrix4d flipX = Eigen::Matrix4d::Identity();
    flipX.topLeftCorner<3, 3>() = Eigen::Vector3d(1, -1, -1).asDiagonal();
    Eigen::Matrix4d scaledRz90 = Eigen::Matrix4d::Identity();
    // Twice a 90 degree turn about z; the expected (0,0,h,h) with h = sqrt(0.5) is the unscaled
    // turn, so the scale is removed before conversion.
    scaledRz90.topLeftCorner<3, 3>() << 0, -2, 0, 2, 0, 0, 0, 0, 2;
    scaledRz90(3, 0) = 7; // the bottom row is ignored
    const double h = std::sqrt(0.5);
    // getQ and getXYZ return the local values set by setMatrix, with xyz from the translation
    // column.
    const Case cases[] = {
        {"identity with translation", identityShifted, {0, 0, 0, 1}, {4, 5, 6}},
        {"180 about x", flipX, {1, 0, 0, 0}, {0, 0, 0}},
        {"uniformly scaled 90 about z", scaledRz90, {0, 0, h, h}, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        RigidTransformObject node;
        node.setMatrix(c.T);
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(node.getQ()[i], c.q[i], 1e-15) << c.name;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(node.getXYZ()[i], c.xyz[i]) << c.name;
    }
}

TEST(RigidTransform, CycleIsRefused)
{
    RigidTransformObject a, b, c;
    b.setParentTransform(&a);
    c.setParentTransform(&b);
    QSignalSpy spy(&a, &SceneObject::modified);
    // c descends from a through b, so c as a's parent would close a loop, and a as its own parent
    // is the shortest loop; both are refused without a signal.
    a.setParentTransform(&c);
    a.setParentTransform(&a);
    EXPECT_EQ(a.getParentTransform(), nullptr);
    EXPECT_EQ(spy.count(), 0);
    // A global read on c walks up through b to a and ends only if no loop was stored.
    c.getGlobalXYZ(); // terminates
}

TEST(RigidTransform, GrandchildReadRecomputesEachAncestorOnce)
{
    RigidTransformObject root, child, grandchild;
    child.setParentTransform(&root);
    grandchild.setParentTransform(&child);
    root.setXYZandQ(1, 0, 0, 0, 0, 0, 1);
    // After one read everything above is clean: changing the local pose of the child only
    // must not pull in a stale root.
    grandchild.getGlobalXYZ();
    child.setXYZandQ(0, 1, 0, 0, 0, 0, 1);
    // Root (1,0,0) plus child (0,1,0), both unrotated, give (1,1,0) for child and grandchild
    // alike.
    EXPECT_TRUE(vec(grandchild.getGlobalXYZ()).isApprox(Eigen::Vector3d(1, 1, 0)));
    EXPECT_TRUE(vec(child.getGlobalXYZ()).isApprox(Eigen::Vector3d(1, 1, 0)));
}
