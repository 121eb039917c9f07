// Joints: clamping, the motion of each kind, and the signals they send.
#include "robotics/robot/JointTransformObject.h"
#include "support/TestMath.h"

#include <QSignalSpy>

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <cmath>

namespace {
using tarvex::test::kPi;
}

// Each row gives lower and upper limits, an input, and the value expected to be stored. The rows
// show the result as the input clamped to the lower limit and then to the upper. For inverted
// limits {1, -1}, both 0 and 5 end at -1. Infinite limits let 1e9 through unchanged.
TEST(Joint, ClampTable)
{
    struct Case
    {
        double lower, upper, in, stored;
    } cases[] = {
        {-kPi, kPi, 4, kPi},
        {-kPi, kPi, -4, -kPi},
        {-kPi, kPi, 1.25, 1.25},
        {0, 0, 3, 0},
        {0, 0, -3, 0},
        {1, -1, 0, -1},
        {1, -1, 5, -1},
        {0.5, 1, 0, 0.5},
        {-HUGE_VAL, HUGE_VAL, 1e9, 1e9},
    };
    for (const Case& c : cases) {
        RevoluteJointObject joint;
        joint.setLimits(c.lower, c.upper);
        joint.setJointParameter(c.in);
        EXPECT_EQ(joint.getJointVar(), c.stored) << c.lower << " " << c.upper << " " << c.in;
    }
    // A NaN never becomes the value.
    RevoluteJointObject joint;
    joint.setLimits(-1, 1);
    joint.setJointParameter(0.5);
    joint.setJointParameter(std::nan(""));
    EXPECT_EQ(joint.getJointVar(), 0.5);
}

TEST(Joint, RevoluteMatchesAngleAxis)
{
    const Eigen::Vector3d axes[] = {
        {0, 0, 1}, {1, 0, 0}, Eigen::Vector3d(1, -2, 0.5).normalized(), Eigen::Vector3d(-0.3, 0.1, -0.9).normalized()};
    for (const Eigen::Vector3d& a : axes) {
        for (double angle : {-3.0, -1.0, 0.0, 0.7, 2.5, kPi}) {
            RevoluteJointObject joint;
            joint.setLimits(-kPi, kPi);
            joint.setAxis(a.x(), a.y(), a.z());
            joint.setJointParameter(angle);
            const double* q = joint.getQ();
            // getQ is read as x, y, z, w, while Eigen's Quaterniond constructor takes w first.
            // Hence q[3] leads.
            const Eigen::Matrix3d R = Eigen::Quaterniond(q[3], q[0], q[1], q[2]).toRotationMatrix();
            EXPECT_LT((R - Eigen::AngleAxisd(angle, a).toRotationMatrix()).cwiseAbs().maxCoeff(), 1e-14)
                << a.transpose() << " " << angle;
            EXPECT_EQ(joint.getXYZ()[0], 0);
            EXPECT_EQ(joint.getXYZ()[2], 0);
        }
    }
    // No axis is set here. A quarter turn giving z = w = sqrt(0.5) (cos and sin of pi/4) shows the
    // default axis is z.
    RevoluteJointObject quarter;
    quarter.setLimits(-kPi, kPi);
    quarter.setJointParameter(kPi / 2);
    EXPECT_NEAR(quarter.getQ()[2], std::sqrt(0.5), 1e-15);
    EXPECT_NEAR(quarter.getQ()[3], std::sqrt(0.5), 1e-15);
}

// The stored axis is not normalized, and the displacement is value times axis. After setAxis(2, 0,
// 0), 10 moves 20. The new axis takes effect only at the next setJointParameter.
TEST(Joint, PrismaticMovesAlongItsAxisAndAxisIsKeptAsGiven)
{
    PrismaticJointObject joint;
    joint.setLimits(-100, 100);
    joint.setAxis(1, 0, 0);
    joint.setJointParameter(25);
    EXPECT_EQ(joint.getXYZ()[0], 25);
    EXPECT_EQ(joint.getQ()[3], 1);
    joint.setAxis(2, 0, 0);
    EXPECT_EQ(joint.getAxis()[0], 2);
    EXPECT_EQ(joint.getXYZ()[0], 25); // not applied before the next value
    joint.setJointParameter(10);
    EXPECT_EQ(joint.getXYZ()[0], 20);
}

TEST(Joint, SignalsComeOnlyFromNewValues)
{
    RevoluteJointObject revolute;
    PrismaticJointObject prismatic;
    FixedJointObject fixed;
    EXPECT_STREQ(revolute.getType(), "RevoluteJoint");
    EXPECT_STREQ(prismatic.getType(), "PrismaticJoint");
    EXPECT_STREQ(fixed.getType(), "FixedJoint");
    // A list of base pointers lets one loop cover the three joint kinds through the virtual
    // interface.
    for (JointTransformObject* joint : std::initializer_list<JointTransformObject*> {&revolute, &prismatic, &fixed}) {
        QSignalSpy spy(joint, &SceneObject::modified);
        joint->setLimits(-1, 1);
        joint->setAxis(0, 1, 0);
        joint->setDamp(1);
        joint->setStiffness(2);
        joint->setEquilibrium(3);
        // Limits, axis, damping, stiffness and equilibrium change nothing visible, so none of them
        // may emit modified.
        EXPECT_EQ(spy.count(), 0) << joint->getType();
        joint->setJointParameter(0.5);
        // A fixed joint ignores the value and emits nothing. The other two emit exactly once.
        EXPECT_EQ(spy.count(), joint == &fixed ? 0 : 1) << joint->getType();
    }
    // A child node hears its joint move.
    RigidTransformObject child;
    // A transform parented to the joint gets its own modified signal when the joint moves.
    child.setParentTransform(&revolute);
    QSignalSpy childSpy(&child, &SceneObject::modified);
    revolute.setJointParameter(0.25);
    EXPECT_EQ(childSpy.count(), 1);
}
