// Rigid-motion functions and forward kinematics, checked against closed forms, scipy's matrix
// exponential and KDL's frames, forward kinematics and Jacobian solver.
#include "KinematicsTestModels.h"

#include "robotics/kinematics/RigidMotion.h"
#include "support/TestEnvironment.h"
#include "support/TestMath.h"

#include <kdl/chainfksolverpos_recursive.hpp>
#include <kdl/chainjnttojacsolver.hpp>

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>

using namespace kin;

namespace {

using tarvex::test::kPi;
using Vector6d = Eigen::Matrix<double, 6, 1>;

// The first three entries are the angular part and the last three the linear part, the same split
// the numpy script below uses.
Vector6d twist(double a, double b, double c, double d, double e, double f)
{
    Vector6d v;
    v << a, b, c, d, e, f;
    return v;
}

// The axis is normalised here, so callers may pass any non-zero vector, including an unnormalised
// rotation vector.
Eigen::Matrix3d rotation(const Eigen::Vector3d& axis, double angle)
{
    return Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
}

} // namespace

TEST(TwistExp, ClosedForms)
{
    struct Case
    {
        const char* what;
        Vector6d V;
        Eigen::Matrix3d R;
        Eigen::Vector3d p;
    } cases[] = {
        {"pure translation", twist(0, 0, 0, 0.1, 0, 0), Eigen::Matrix3d::Identity(), {0.1, 0, 0}},
        {"quarter turn about z", twist(0, 0, kPi / 2, 0, 0, 0), rotation({0, 0, 1}, kPi / 2), {0, 0, 0}},
        {"below eps is the identity", twist(1e-17, 0, 1e-17, 0, 1e-17, 0), Eigen::Matrix3d::Identity(), {0, 0, 0}},
        {"turn about the z line through (1, 0, 0)", twist(0, 0, kPi / 2, 0, -kPi / 2, 0), rotation({0, 0, 1}, kPi / 2),
            {1, -1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Eigen::Matrix4d T = twistExp(c.V);
        EXPECT_LT((T.topLeftCorner<3, 3>() - c.R).cwiseAbs().maxCoeff(), 1e-14);
        EXPECT_LT((T.block<3, 1>(0, 3) - c.p).norm(), 1e-14);
        // The bottom row must come out exactly, not merely within tolerance.
        EXPECT_EQ(T.row(3), Eigen::RowVector4d(0, 0, 0, 1));
    }
}

TEST(TwistExp, MatchesScipyMatrixExponential)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-3, 3);
    std::vector<Vector6d> twists;
    std::ostringstream in;
    // Seventeen significant digits let Python read back exactly the same doubles.
    in.precision(17);
    for (int i = 0; i < 20; ++i) {
        Vector6d V;
        for (int j = 0; j < 6; ++j)
            V(j) = u(rng);
        twists.push_back(V);
        for (int j = 0; j < 6; ++j)
            in << V(j) << (j < 5 ? ' ' : '\n');
    }
    std::ofstream("twists.txt") << in.str();
    std::ofstream("expm.py") << "import numpy as np\nfrom scipy.linalg import expm\n"
                                "for row in np.loadtxt('twists.txt'):\n"
                                "    w, v = row[:3], row[3:]\n"
                                "    X = np.zeros((4, 4))\n"
                                "    X[:3, :3] = [[0, -w[2], w[1]], [w[2], 0, -w[0]], [-w[1], w[0], 0]]\n"
                                "    X[:3, 3] = v\n"
                                "    print(' '.join('%.17g' % x for x in expm(X).ravel()))\n";
    std::string out;
    ASSERT_EQ(tarvex::test::runCommand(std::string(tarvex::test::kDebianPython) + " expm.py", &out), 0) << out;
    std::istringstream lines(out);
    for (const Vector6d& V : twists) {
        // The script prints each 4x4 matrix row by row, so a row-major matrix takes the 16 numbers
        // in printed order.
        Eigen::Matrix<double, 4, 4, Eigen::RowMajor> expected;
        for (int k = 0; k < 16; ++k)
            lines >> expected.data()[k];
        // This fails if the script printed fewer numbers than there are twists.
        ASSERT_TRUE(lines);
        EXPECT_LT((twistExp(V) - Eigen::Matrix4d(expected)).cwiseAbs().maxCoeff(), 1e-12) << V.transpose();
    }
}

TEST(RotationLog, SpecialRotations)
{
    EXPECT_EQ(rotationMatrixLog(Eigen::Matrix3d::Identity()), Eigen::Vector3d::Zero());
    // A rotation of 1e-8 rad is expected to give exactly zero rather than a tiny vector.
    EXPECT_EQ(rotationMatrixLog(rotation({1, 2, 3}, 1e-8)), Eigen::Vector3d::Zero());
    // diag(1, −1, −1) is a half turn about x, so its log is (pi, 0, 0).
    EXPECT_LT((rotationMatrixLog(Eigen::Vector3d(1, -1, -1).asDiagonal()) - Eigen::Vector3d(kPi, 0, 0)).norm(), 1e-15);
    // R11 = -1 exactly: the axis comes from the null space, with either sign.
    const Eigen::Vector3d z = rotationMatrixLog(Eigen::Vector3d(-1, -1, 1).asDiagonal());
    EXPECT_NEAR(std::abs(z.z()), kPi, 1e-15);
    EXPECT_NEAR(z.head<2>().norm(), 0, 1e-15);
    // A trace above 3 by rounding.
    Eigen::Matrix3d over = Eigen::Matrix3d::Identity();
    over(0, 0) = 1 + 4e-16;
    // Rounding pushes the trace to 3 + 4e-16, and the result must still be exactly zero, not NaN.
    EXPECT_EQ(rotationMatrixLog(over), Eigen::Vector3d::Zero());
}

TEST(RotationLog, RoundTripsUpToPiFromEitherSide)
{
    std::mt19937 rng(3);
    std::normal_distribution<double> g;
    for (double angle : {0.3, 2.0, kPi - 1e-3, kPi - 1e-8, kPi - 1e-12, kPi}) {
        for (int i = 0; i < 20; ++i) {
            const Eigen::Vector3d axis = Eigen::Vector3d(g(rng), g(rng), g(rng)).normalized();
            const Eigen::Matrix3d R = rotation(axis, angle);
            const Eigen::Vector3d w = rotationMatrixLog(R);
            SCOPED_TRACE(angle);
            // Within 1e-7 of pi the angle is taken as pi: off by at most 2e-7 either way.
            EXPECT_NEAR(w.norm(), angle, 1e-7);
            EXPECT_LT((rotation(w, w.norm()) - R).cwiseAbs().maxCoeff(), 3e-7) << axis.transpose();
        }
    }
}

TEST(RotationLog, NonFiniteMatrixGivesNaNNeverZero)
{
    for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
        R(1, 2) = bad;
        EXPECT_TRUE(rotationMatrixLog(R).array().isNaN().all()) << bad;
        // Both a single bad entry and an all-bad matrix must give NaN in every component.
        R = Eigen::Matrix3d::Constant(bad);
        EXPECT_TRUE(rotationMatrixLog(R).array().isNaN().all()) << bad;
    }
}

TEST(OrientationError, ComplementAndShortWay)
{
    // The complement is w − 2pi·w/|w|, the same rotation taken the other way round. So pi/2 about
    // z becomes −1.5pi, and pi becomes −pi.
    EXPECT_LT((complementRotationVector({0, 0, kPi / 2}) - Eigen::Vector3d(0, 0, -1.5 * kPi)).norm(), 1e-15);
    EXPECT_LT((complementRotationVector({0, 0, kPi}) - Eigen::Vector3d(0, 0, -kPi)).norm(), 1e-15);
    EXPECT_EQ(complementRotationVector(Eigen::Vector3d::Zero()), Eigen::Vector3d::Zero());

    const Eigen::Vector3d wt(0, 0, 3), wc(0, 0, -3);
    // The direct difference between the target and the current vector is 6. The complement of the
    // target is 3 − 2pi, which gives 6 − 2pi ≈ −0.283 and is shorter.
    const Eigen::Vector3d e = orientationError(wt, complementRotationVector(wt), wc);
    EXPECT_NEAR(e.z(), 6 - 2 * kPi, 1e-15);
    EXPECT_EQ(e.head<2>(), Eigen::Vector2d::Zero());
    // A tie takes the complement.
    EXPECT_EQ(orientationError({0, 0, 1}, {0, 0, -1}, Eigen::Vector3d::Zero()), Eigen::Vector3d(0, 0, -1));
}

TEST(RightJacobian, MatchesNumericDerivativeOfTheExponential)
{
    // exp(w + Jr^-1 d) ~ exp(w) exp(d) for a small body-frame change d.
    const Eigen::Vector3d w(0.4, -1.1, 0.7);
    EXPECT_EQ(rightJacobian(Eigen::Vector3d::Zero()), Eigen::Matrix3d::Identity());
    const Eigen::Matrix3d Jr = rightJacobian(w);
    const Eigen::Vector3d d(1e-6, -2e-6, 0.5e-6);
    // A small body-frame change d is carried back into rotation-vector space through Jr⁻¹.
    const Eigen::Vector3d w2 = w + Jr.inverse() * d;
    const Eigen::Matrix3d lhs = rotation(w2, w2.norm());
    const Eigen::Matrix3d rhs = rotation(w, w.norm()) * rotation(d, d.norm());
    // The first-order agreement is checked to 1e-11, about the square of the 1e-6 step.
    EXPECT_LT((lhs - rhs).cwiseAbs().maxCoeff(), 1e-11);
}

TEST(ForwardKinematics, OneJointClosedForm)
{
    RobotModel m;
    m.dof = 1;
    m.A = Eigen::Matrix<double, 1, 6>(0, 0, 1, 0, 0, 0);
    m.M = {Eigen::Matrix4d::Identity()};
    m.ME = Eigen::Matrix4d::Identity();
    // A quarter turn at joint 1 moves the end point from (0.5, 0, 0) to (0, 0.5, 0).
    m.ME(0, 3) = 0.5;
    Eigen::Matrix4d T;
    Eigen::MatrixXd J;
    forwardKinematics(m, Eigen::VectorXd::Constant(1, kPi / 2), T, J);
    EXPECT_LT((T.block<3, 1>(0, 3) - Eigen::Vector3d(0, 0.5, 0)).norm(), 1e-15);
    Vector6d column;
    // In the end-effector frame the joint turns about z, and the end point, 0.5 along x from the
    // axis, moves along y at 0.5 per radian.
    column << 0, 0, 1, 0, 0.5, 0;
    EXPECT_LT((J.col(0) - column).norm(), 1e-15);
}

TEST(ForwardKinematics, MatchesKdlChainAndJacobian)
{
    for (const auto& rows : {kintest::offsetWrist6R(), kintest::sphericalJoints7R()}) {
        const RobotModel model = kintest::modelFromDH(rows);
        const KDL::Chain chain = kintest::chainFromDH(rows);
        KDL::ChainFkSolverPos_recursive fk(chain);
        KDL::ChainJntToJacSolver jac(chain);
        const int n = int(rows.size());
        std::mt19937 rng(11);
        std::uniform_real_distribution<double> u(-kPi, kPi);
        for (int trial = 0; trial < 50; ++trial) {
            Eigen::VectorXd q(n);
            KDL::JntArray qk(static_cast<unsigned>(n));
            for (int i = 0; i < n; ++i)
                qk(unsigned(i)) = q(i) = trial == 0 ? 0.0 : u(rng);
            Eigen::Matrix4d T;
            Eigen::MatrixXd J;
            forwardKinematics(model, q, T, J);
            KDL::Frame f;
            ASSERT_GE(fk.JntToCart(qk, f), 0);
            EXPECT_LT((T - kintest::toEigen(f)).cwiseAbs().maxCoeff(), 1e-12);
            // KDL: base frame, linear rows first. Ours: end-effector frame, angular rows first.
            KDL::Jacobian jk(static_cast<unsigned>(n));
            ASSERT_GE(jac.JntToJac(qk, jk), 0);
            const Eigen::Matrix3d Rt = T.topLeftCorner<3, 3>().transpose();
            Eigen::MatrixXd body(6, n);
            // Rt turns the base-frame rows into the end-effector frame. KDL's angular rows, its
            // bottom three, become the top three rows here.
            body.topRows(3) = Rt * jk.data.bottomRows(3);
            body.bottomRows(3) = Rt * jk.data.topRows(3);
            EXPECT_LT((J - body).cwiseAbs().maxCoeff(), 1e-12);
        }
    }
}
