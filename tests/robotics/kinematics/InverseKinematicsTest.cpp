// The least-squares fallback, its QR solve, the pseudo-inverse, joint wrapping and the
// inverse-kinematics solver.
#include "KinematicsTestModels.h"

#include "robotics/kinematics/InverseKinematics.h"
#include "robotics/kinematics/LevenbergMarquardt.h"
#include "robotics/kinematics/RigidMotion.h"
#include "support/TestMath.h"

#include <Eigen/QR>
#include <Eigen/SVD>

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace kin;

namespace {

using tarvex::test::kPi;

// The sum of squares of this residual is the Rosenbrock function, 100(x1−x0²)² + (1−x0)². Its only
// zero is at (1, 1), where the Jacobian is [[-20, 10], [-1, 0]].
void rosenbrock(const Eigen::VectorXd& x, Eigen::VectorXd& f, Eigen::MatrixXd& J)
{
    f.resize(2);
    f << 10 * (x(1) - x(0) * x(0)), 1 - x(0);
    J.resize(2, 2);
    J << -20 * x(0), 10, -1, 0;
}

// The Jacobian from forwardKinematics is discarded; only the pose is returned.
Eigen::Matrix4d fk(const RobotModel& m, const Eigen::VectorXd& q)
{
    Eigen::Matrix4d T;
    Eigen::MatrixXd J;
    forwardKinematics(m, q, T, J);
    return T;
}

} // namespace

TEST(LevenbergMarquardt, RosenbrockReachesItsMinimum)
{
    // (-1.2, 1) lies on the far side of the curved valley, so the solver must follow the valley
    // round to reach (1, 1).
    const LmResult r = levenbergMarquardt(rosenbrock, Eigen::Vector2d(-1.2, 1));
    EXPECT_LT((r.x - Eigen::Vector2d(1, 1)).norm(), 1e-6);
    EXPECT_LT(r.f.norm(), 1e-6);
}

TEST(LevenbergMarquardt, LinearProblemEndsAtTheLeastSquaresSolution)
{
    std::mt19937 rng(5);
    std::normal_distribution<double> g;
    Eigen::MatrixXd A(8, 3);
    Eigen::VectorXd b(8);
    for (int i = 0; i < A.size(); ++i)
        A.data()[i] = g(rng);
    for (int i = 0; i < 8; ++i)
        b(i) = g(rng);
    // With a linear residual the minimiser of |Ax − b| is unique, because the random 8x3 A has
    // full column rank.
    auto linear = [&](const Eigen::VectorXd& x, Eigen::VectorXd& f, Eigen::MatrixXd& J) {
        f = A * x - b;
        J = A;
    };
    const LmResult r = levenbergMarquardt(linear, Eigen::VectorXd::Zero(3));
    const Eigen::VectorXd expected = A.jacobiSvd(Eigen::ComputeThinU | Eigen::ComputeThinV).solve(b);
    EXPECT_LT((r.x - expected).norm(), 1e-7);
    // The first step is the damped normal-equations step (A'A + 0.01 I) dx = -A'(A 0 - b).
    auto once = [&](const Eigen::VectorXd& x, Eigen::VectorXd& f, Eigen::MatrixXd& J) { linear(x, f, J); };
    Eigen::MatrixXd augmented(11, 3);
    augmented << A, std::sqrt(0.01) * Eigen::MatrixXd::Identity(3, 3);
    Eigen::VectorXd rhs = Eigen::VectorXd::Zero(11);
    rhs.head(8) = b;
    const Eigen::VectorXd step = leastSquaresQR(augmented, rhs);
    const Eigen::VectorXd normal =
        (A.transpose() * A + 0.01 * Eigen::MatrixXd::Identity(3, 3)).ldlt().solve(A.transpose() * b);
    EXPECT_LT((step - normal).norm(), 1e-12);
    (void)once;
}

TEST(LevenbergMarquardt, DampingScheduleFollowsAcceptsAndRejects)
{
    // The logging functor sees every trial residual, so which trials were accepted can be
    // told apart here; every fourth evaluation is spoilt to force rejections in between.
    std::vector<double> squares;
    // The functor is called once for the start point and once per trial, so squares[0] is the
    // start and squares[i + 1] is trial i.
    auto logging = [&](const Eigen::VectorXd& x, Eigen::VectorXd& f, Eigen::MatrixXd& J) {
        rosenbrock(x, f, J);
        // Evaluations 3, 7, 11 and so on are scaled by 1000, which almost surely makes them worse
        // than the current point and forces rejections.
        if (squares.size() % 4 == 3)
            f *= 1e3;
        squares.push_back(f.squaredNorm());
    };
    const LmResult r = levenbergMarquardt(logging, Eigen::Vector2d(-1.2, 1));
    ASSERT_EQ(size_t(r.evaluations), squares.size());
    // One damping value is recorded per trial, and the first evaluation is the start point, which
    // is not a trial.
    ASSERT_EQ(r.gammas.size() + 1, squares.size());
    double current = squares[0];
    double gamma = 0.01;
    bool previousAccepted = true;
    int rejections = 0, keptAfterRejection = 0;
    // The expected schedule is replayed as follows. A rejection multiplies gamma by 10. An
    // acceptance after an acceptance divides it by 10. An acceptance right after a rejection
    // leaves it unchanged.
    for (size_t i = 0; i < r.gammas.size(); ++i) {
        EXPECT_DOUBLE_EQ(r.gammas[i], gamma) << "trial " << i;
        // A trial counts as accepted only when its sum of squares is strictly below that of the
        // current point.
        const bool accepted = squares[i + 1] < current;
        if (accepted) {
            current = squares[i + 1];
            if (previousAccepted)
                gamma *= 0.1;
            else
                ++keptAfterRejection;
        } else {
            gamma *= 10;
            ++rejections;
        }
        previousAccepted = accepted;
    }
    // A tolerance of 0 demands the start value 0.01 exactly.
    EXPECT_NEAR(r.gammas.front(), 0.01, 0);
    EXPECT_GT(rejections, 0);
    // Both counts above zero show that the rejection path and the kept-after-rejection path were
    // each exercised at least once.
    EXPECT_GT(keptAfterRejection, 0);
}

TEST(LevenbergMarquardt, EvaluationAndStepBudgets)
{
    // Every trial is accepted with a tiny but steady decrease, so only the budget ends it.
    for (int n : {1, 6}) {
        int calls = 0;
        // The residual depends only on the call count, not on x. 1 + 1/calls falls with every
        // call, so each trial is accepted and no convergence test can stop early.
        auto creeping = [&](const Eigen::VectorXd& x, Eigen::VectorXd& f, Eigen::MatrixXd& J) {
            ++calls;
            f = Eigen::VectorXd::Constant(n, 1.0 + 1.0 / calls);
            J = Eigen::MatrixXd::Identity(n, n);
            (void)x;
        };
        // With one unknown the solver is expected to stop at 200 evaluations. With six it is
        // expected to stop at 400 accepted steps, with calls still within 200·n = 1200.
        const LmResult r = levenbergMarquardt(creeping, Eigen::VectorXd::Zero(n));
        SCOPED_TRACE(n);
        EXPECT_EQ(r.stop, LmStop::Budget);
        EXPECT_EQ(r.evaluations, calls);
        EXPECT_LE(calls, 200 * n);
        if (n == 1)
            EXPECT_EQ(calls, 200);
        else
            EXPECT_EQ(r.acceptedSteps, 400);
    }
}

TEST(LevenbergMarquardt, NonFiniteJacobianReturnsTheNewPointWithItsOwnResidual)
{
    // A linear residual, so the first trial is accepted; its Jacobian is spoilt.
    int calls = 0;
    Eigen::VectorXd lastX, lastF;
    auto breaking = [&](const Eigen::VectorXd& x, Eigen::VectorXd& f, Eigen::MatrixXd& J) {
        f = Eigen::Vector3d(x(0) - 1, x(1) + 2, x(0) + x(1));
        J.resize(3, 2);
        J << 1, 0, 0, 1, 1, 1;
        // Call 2 is the first trial. It is accepted because the residual is linear, and only then
        // does its NaN Jacobian end the run.
        if (++calls == 2)
            J(0, 0) = std::nan("");
        lastX = x;
        lastF = f;
    };
    const LmResult r = levenbergMarquardt(breaking, Eigen::Vector2d(5, 5));
    EXPECT_EQ(r.stop, LmStop::NonFiniteJacobian);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(r.x, lastX);
    EXPECT_EQ(r.f, lastF);
    // The result is the accepted trial point, not the start (5, 5).
    EXPECT_NE(r.x, Eigen::Vector2d(5, 5));
}

TEST(LevenbergMarquardt, StationaryStartTakesNoStep)
{
    int calls = 0;
    auto atMinimum = [&](const Eigen::VectorXd& x, Eigen::VectorXd& f, Eigen::MatrixXd& J) {
        ++calls;
        rosenbrock(x, f, J);
    };
    // At (1, 1) the residual is zero, so J'f is zero and the solver stops after the single
    // evaluation at the start.
    const LmResult r = levenbergMarquardt(atMinimum, Eigen::Vector2d(1, 1));
    EXPECT_EQ(r.stop, LmStop::StationaryStart);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(r.x, Eigen::Vector2d(1, 1));
}

TEST(LeastSquaresQR, MatchesSvdSolutionAlsoForNearlyDependentColumns)
{
    std::mt19937 rng(9);
    std::normal_distribution<double> g;
    for (int trial = 0; trial < 20; ++trial) {
        // n runs 1 to 7 and m = n + 6, so every system is overdetermined.
        const int n = 1 + trial % 7, m = n + 6;
        Eigen::MatrixXd A(m, n);
        for (int i = 0; i < A.size(); ++i)
            A.data()[i] = g(rng);
        // 1e-9 times a random column leaves A nearly rank-deficient, so its least-squares solution
        // is badly conditioned.
        if (n > 1 && trial % 3 == 0) // two columns almost equal, kept full rank by a damping block
            A.col(1) = A.col(0) + 1e-9 * A.col(1);
        Eigen::VectorXd b(m);
        for (int i = 0; i < m; ++i)
            b(i) = g(rng);
        const Eigen::VectorXd expected = A.jacobiSvd(Eigen::ComputeThinU | Eigen::ComputeThinV).solve(b);
        const Eigen::VectorXd x = leastSquaresQR(A, b);
        // Compare residual norms: both minimise |Ax - b|.
        EXPECT_NEAR((A * x - b).norm(), (A * expected - b).norm(), 1e-6 * (A * expected - b).norm()) << trial;
        // Solutions are compared only where the columns are well separated. For the near-dependent
        // trials many x give almost the same residual, so only the residual norms are compared.
        if (trial % 3 != 0) {
            EXPECT_LT((x - expected).norm(), 1e-9 * (1 + expected.norm())) << trial;
        }
    }
}

TEST(PseudoInverse, MatchesCompleteOrthogonalDecompositionAlsoRankDeficient)
{
    std::mt19937 rng(13);
    std::normal_distribution<double> g;
    for (int n : {3, 6, 7}) {
        for (bool deficient : {false, true}) {
            Eigen::MatrixXd J(6, n);
            for (int i = 0; i < J.size(); ++i)
                J.data()[i] = g(rng);
            if (deficient) {
                // Column 1 becomes 2·col0 and column 2 becomes col0 − col1 = −col0. Both depend on
                // column 0, so the rank drops by two; for n = 3 it drops to 1.
                J.col(1) = 2 * J.col(0);
                J.col(2) = J.col(0) - J.col(1);
            }
            const Eigen::MatrixXd expected = J.completeOrthogonalDecomposition().pseudoInverse();
            const Eigen::MatrixXd P = pseudoInverse(J);
            ASSERT_EQ(P.rows(), n);
            ASSERT_EQ(P.cols(), 6);
            EXPECT_LT((P - expected).cwiseAbs().maxCoeff(), 1e-10) << n << " " << deficient;
        }
    }
    // The zero matrix must give an exactly zero 4x6 pseudo-inverse rather than NaN or infinity.
    EXPECT_TRUE(pseudoInverse(Eigen::MatrixXd::Zero(6, 4)).isZero(0));
    Eigen::MatrixXd bad = Eigen::MatrixXd::Identity(6, 6);
    bad(2, 3) = std::nan("");
    // A single NaN entry spreads to every entry of the result.
    EXPECT_TRUE(pseudoInverse(bad).array().isNaN().all());
}

TEST(WrapJointValues, Table)
{
    struct Case
    {
        double in, out;
    } cases[] = {
        {0, 0},
        {kPi, -kPi},
        {-kPi, -kPi},
        {kPi + 0.1, -kPi + 0.1},
        {3.5, 3.5 - 2 * kPi},
        {-3.5, -3.5 + 2 * kPi},
        {7, 7 - 2 * kPi},
        {-7, -7 + 2 * kPi},
        {3 * kPi, -kPi},
        {1e-300, 1e-300},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(wrapAngle(c.in), c.out, 1e-15) << c.in;
    // Infinite or NaN angles give NaN instead of a wrapped number.
    for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL})
        EXPECT_TRUE(std::isnan(wrapAngle(bad)));
    // doubleSpacing is the gap to the next double. 1.0 and 1.5 share an exponent, so both gaps are
    // 2^-52. At 2.0 the gap doubles. Near 1e-310 values are subnormal, so the gap is the smallest
    // denormal.
    EXPECT_NEAR(doubleSpacing(1.0), 2.220446049250313e-16, 0);
    EXPECT_NEAR(doubleSpacing(1.5), 2.220446049250313e-16, 0);
    EXPECT_NEAR(doubleSpacing(2.0), 4.440892098500626e-16, 0);
    EXPECT_EQ(doubleSpacing(1e-310), std::numeric_limits<double>::denorm_min());
}

TEST(InverseKinematics, ReachesPosesNearTheSeedOnBothArms)
{
    for (const auto& rows : {kintest::offsetWrist6R(), kintest::sphericalJoints7R()}) {
        const RobotModel model = kintest::modelFromDH(rows);
        const int n = int(rows.size());
        std::mt19937 rng(21);
        std::uniform_real_distribution<double> u(-kPi, kPi), near(-0.3, 0.3);
        int solved = 0;
        const int trials = 100;
        for (int t = 0; t < trials; ++t) {
            Eigen::VectorXd qStar(n), seed(n);
            for (int i = 0; i < n; ++i) {
                qStar(i) = u(rng);
                // Each seed lies within 0.3 rad per joint of a known solution, so a nearby
                // solution always exists.
                seed(i) = qStar(i) + near(rng);
            }
            const Eigen::Matrix4d target = fk(model, qStar);
            Eigen::VectorXd q;
            double success = 0;
            solveInverseKinematics(model, target, seed, IkTolerance(), q, success);
            // success is a 0/1 flag; a target that was not solved is skipped and counts against
            // the 95% threshold below.
            if (success == 0)
                continue;
            ++solved;
            const Eigen::Matrix4d T = fk(model, q);
            EXPECT_LT((T.block<3, 1>(0, 3) - target.block<3, 1>(0, 3)).norm(), 1e-6);
            EXPECT_LT(
                rotationMatrixLog(T.topLeftCorner<3, 3>().transpose() * target.topLeftCorner<3, 3>()).norm(), 1e-6);
            // Every returned joint value must already be wrapped into [−pi, pi).
            EXPECT_TRUE((q.array() >= -kPi).all() && (q.array() < kPi).all());
        }
        EXPECT_GE(solved, trials * 95 / 100) << n << " joints";
    }
}

TEST(InverseKinematics, UnreachableAndNaNTargetsFail)
{
    const RobotModel model = kintest::modelFromDH(kintest::offsetWrist6R());
    const Eigen::VectorXd seed = Eigen::VectorXd::Constant(6, 0.2);
    Eigen::Matrix4d far = Eigen::Matrix4d::Identity();
    // Besides the unreachable position, the other two targets carry NaN in the translation and in
    // the rotation.
    far(0, 3) = 10; // metres, well beyond the arm's reach
    Eigen::Matrix4d nanTarget = fk(model, seed);
    nanTarget(1, 3) = std::nan("");
    Eigen::Matrix4d nanRotation = fk(model, seed);
    nanRotation(0, 0) = std::nan("");
    int index = 0;
    for (const Eigen::Matrix4d& target : {far, nanTarget, nanRotation}) {
        SCOPED_TRACE(index++);
        Eigen::VectorXd q;
        // success starts at 1, so each failing case must explicitly set it to 0.
        double success = 1;
        solveInverseKinematics(model, target, seed, IkTolerance(), q, success);
        EXPECT_EQ(success, 0.0);
    }
}

TEST(InverseKinematics, TargetAtTheCurrentPoseOnlyWraps)
{
    const RobotModel model = kintest::modelFromDH(kintest::offsetWrist6R());
    Eigen::VectorXd seed(6);
    seed << 3.5, 0.1, -0.2, 0.3, 0.4, -7;
    Eigen::VectorXd q;
    double success = 0;
    // The target is the seed's own pose, so no step is needed and the returned values are just the
    // seed wrapped. 3.5 becomes 3.5 − 2pi, and −7 becomes −7 + 2pi.
    solveInverseKinematics(model, fk(model, seed), seed, IkTolerance(), q, success);
    EXPECT_EQ(success, 1.0);
    EXPECT_NEAR(q(0), 3.5 - 2 * kPi, 1e-12);
    EXPECT_NEAR(q(5), -7 + 2 * kPi, 1e-12);
}

TEST(InverseKinematics, TurnsTheShortWayAcrossPi)
{
    // One joint about z at 3.1 rad; the target lies 0.08 rad further, across +pi.
    RobotModel m;
    m.dof = 1;
    m.A = Eigen::Matrix<double, 1, 6>(0, 0, 1, 0, 0, 0);
    m.M = {Eigen::Matrix4d::Identity()};
    m.ME = Eigen::Matrix4d::Identity();
    m.ME(0, 3) = 0.3;
    // 3.18 rad is beyond pi, so the target's rotation log is about z with angle 3.18 − 2pi ≈
    // −3.103.
    const Eigen::Matrix4d target = fk(m, Eigen::VectorXd::Constant(1, 3.18));
    Eigen::VectorXd q;
    double success = 0;
    solveInverseKinematics(m, target, Eigen::VectorXd::Constant(1, 3.1), IkTolerance(), q, success);
    EXPECT_EQ(success, 1.0);
    // The answer is reported wrapped, as 3.18 − 2pi.
    EXPECT_NEAR(q(0), 3.18 - 2 * kPi, 1e-9);
    // The first Newton step is the short one.
    Eigen::Matrix4d T;
    Eigen::MatrixXd J;
    forwardKinematics(m, Eigen::VectorXd::Constant(1, 3.1), T, J);
    const Eigen::Vector3d wt = rotationMatrixLog(target.topLeftCorner<3, 3>());
    const Eigen::Vector3d ew =
        orientationError(wt, complementRotationVector(wt), rotationMatrixLog(T.topLeftCorner<3, 3>()));
    EXPECT_NEAR(ew.z(), 0.08, 1e-9);
}

TEST(InverseKinematics, SlidingJointsAreLengthsNotAngles)
{
    // R R P: two turns about z, then a slide along the last frame's x far beyond pi metres.
    RobotModel m;
    m.dof = 3;
    m.A = Eigen::Matrix<double, 3, 6>::Zero();
    // Rows 0 and 1 turn about z through column 2 of A. Row 2 has a 1 in column 3, the first linear
    // component, so joint 2 slides.
    m.A(0, 2) = 1;
    m.A(1, 2) = 1;
    m.A(2, 3) = 1;
    m.M.assign(3, Eigen::Matrix4d::Identity());
    m.M[1](0, 3) = 0.5;
    m.M[2](2, 3) = 0.1;
    m.ME = Eigen::Matrix4d::Identity();
    Eigen::VectorXd qStar(3);
    qStar << 0.4, -0.7, 4.2;
    const Eigen::Matrix4d target = fk(m, qStar);
    Eigen::VectorXd q;
    double success = 0;
    solveInverseKinematics(m, target, Eigen::Vector3d(0.3, -0.5, 4.0), IkTolerance(), q, success);
    EXPECT_EQ(success, 1.0);
    // 4.2 exceeds pi, so matching it shows the sliding joint is not wrapped like an angle.
    EXPECT_NEAR(q(2), 4.2, 1e-6);
    EXPECT_LT((fk(m, q) - target).cwiseAbs().maxCoeff(), 1e-6);
    // Only the two turning joints are wrapped, to 4 − 2pi and −4 + 2pi; the sliding value 4.0
    // passes through exactly.
    const Eigen::VectorXd wrapped = wrapJointValues(m, Eigen::Vector3d(4.0, -4.0, 4.0));
    EXPECT_NEAR(wrapped(0), 4.0 - 2 * kPi, 1e-15);
    EXPECT_NEAR(wrapped(1), -4.0 + 2 * kPi, 1e-15);
    EXPECT_EQ(wrapped(2), 4.0);
}
