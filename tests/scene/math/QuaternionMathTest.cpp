/*
 * Checks the quaternion helpers against Eigen on the same rotations, with each quaternion kept as
 * a plain array in x, y, z, w order. The tests cover the product's order and rotating a vector.
 * They cover turning known and random rotation matrices into quaternions, recovering a rotation
 * from a uniformly scaled matrix, and normalizing a quaternion while leaving an all-zero one
 * unchanged.
 */
#include "scene/math/QuaternionMath.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>

namespace {

// Eigen's constructor takes w first, so the array's last element goes first.
Eigen::Quaterniond toEigen(const double* q) { return Eigen::Quaterniond(q[3], q[0], q[1], q[2]); }

} // namespace

TEST(QuaternionMath, ProductAppliesRightOperandFirst)
{
    const Eigen::Quaterniond a(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()));
    const Eigen::Quaterniond b(Eigen::AngleAxisd(-1.3, Eigen::Vector3d(0, 1, -1).normalized()));
    const double qa[4] = {a.x(), a.y(), a.z(), a.w()};
    const double qb[4] = {b.x(), b.y(), b.z(), b.w()};
    double ab[4];
    quat::multiply(qa, qb, ab);
    const Eigen::Vector3d v(0.3, -2, 5);
    // The product must rotate v by b and then by a, so the right operand acts first.
    EXPECT_TRUE((toEigen(ab) * v).isApprox(a * (b * v), 1e-12));

    double rotated[3];
    const double raw[3] = {v.x(), v.y(), v.z()};
    quat::rotate(qa, raw, rotated);
    EXPECT_TRUE(Eigen::Vector3d(rotated[0], rotated[1], rotated[2]).isApprox(a * v, 1e-12));
}

TEST(QuaternionMath, FromRotationMatrixKnownCases)
{
    struct Case
    {
        const char* name;
        Eigen::Matrix3d m;
        double q[4];
    };
    const double h = std::sqrt(0.5);
    Eigen::Matrix3d rz90;
    rz90 << 0, -1, 0, 1, 0, 0, 0, 0, 1;
    // A 180-degree turn has w = cos(90°) = 0, so only its axis component is 1. A 90-degree turn
    // about z has a half angle of 45°, so z and w are both sqrt(0.5).
    const Case cases[] = {
        {"identity", Eigen::Matrix3d::Identity(), {0, 0, 0, 1}},
        {"180 about x", Eigen::Vector3d(1, -1, -1).asDiagonal(), {1, 0, 0, 0}},
        {"180 about y", Eigen::Vector3d(-1, 1, -1).asDiagonal(), {0, 1, 0, 0}},
        {"180 about z", Eigen::Vector3d(-1, -1, 1).asDiagonal(), {0, 0, 1, 0}},
        {"90 about z", rz90, {0, 0, h, h}},
    };
    for (const Case& c : cases) {
        double q[4];
        quat::fromRotationMatrix(c.m, q);
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(q[i], c.q[i], 1e-15) << c.name << " component " << i;
    }
}

TEST(QuaternionMath, FromRotationMatrixRecoversRandomRotations)
{
    for (int i = 0; i < 200; ++i) {
        const Eigen::Quaterniond truth = Eigen::Quaterniond::UnitRandom();
        double q[4];
        quat::fromRotationMatrix(truth.toRotationMatrix(), q);
        // q and -q are the same rotation.
        EXPECT_NEAR(std::abs(toEigen(q).dot(truth)), 1.0, 1e-12);
    }
}

TEST(QuaternionMath, NearestRotationUndoesUniformScale)
{
    Eigen::Matrix3d rz90;
    rz90 << 0, -1, 0, 1, 0, 0, 0, 0, 1;
    // Doubling a rotation scales it uniformly, so the nearest rotation is rz90 itself.
    EXPECT_TRUE(quat::nearestRotation(2 * rz90).isApprox(rz90, 1e-14));
    const Eigen::Matrix3d r = Eigen::Quaterniond::UnitRandom().toRotationMatrix();
    EXPECT_TRUE(quat::nearestRotation(0.25 * r).isApprox(r, 1e-12));
    EXPECT_EQ(quat::nearestRotation(Eigen::Matrix3d::Identity()), Eigen::Matrix3d::Identity());
}

TEST(QuaternionMath, NormalizeLeavesZeroAlone)
{
    double zero[4] = {0, 0, 0, 0};
    quat::normalizeIfNonZero(zero);
    for (double c : zero)
        EXPECT_EQ(c, 0.0);
    double two[4] = {0, 0, 0, 2};
    quat::normalizeIfNonZero(two);
    // The input {0, 0, 0, 2} has norm 2, so w becomes exactly 1.
    EXPECT_EQ(two[3], 1.0);
}
