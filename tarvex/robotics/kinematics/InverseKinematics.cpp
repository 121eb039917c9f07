/*
 * Numerical helpers for the inverse-kinematics solver, and the solver itself.
 * solveInverseKinematics runs Newton steps that use pseudoInverse on the Jacobian from
 * forwardKinematics. When those steps miss, it calls levenbergMarquardtSolve. Both paths pass
 * their result through wrapJointValues.
 */
#include "robotics/kinematics/InverseKinematics.h"

#include "robotics/kinematics/Constants.h"
#include "robotics/kinematics/LevenbergMarquardt.h"
#include "robotics/kinematics/RigidMotion.h"

#include <Eigen/SVD>

#include <cmath>
#include <limits>

namespace kin {

using detail::kNaN;
using detail::kPi;

double doubleSpacing(double x)
{
    if (!std::isfinite(x))
        return kNaN;
    x = std::abs(x);
    // Zero and subnormal inputs all get the smallest subnormal, the spacing in that range.
    if (x <= std::numeric_limits<double>::min())
        return std::numeric_limits<double>::denorm_min();
    int e = 0;
    // Example: x = 1 gives m = 0.5, e = 1, so the spacing is 2^(1-1-52) = 2^-52.
    std::frexp(x, &e); // x = m 2^e, m in [0.5, 1)
    return std::ldexp(1.0, e - 1 - 52);
}

namespace {

    template <class Matrix> Eigen::MatrixXd pseudoInverseOf(const Matrix& J)
    {
        const Eigen::Index n = J.cols();
        Eigen::JacobiSVD<Matrix> svd(J, Eigen::ComputeThinU | Eigen::ComputeThinV);
        const auto& s = svd.singularValues();
        Eigen::MatrixXd result = Eigen::MatrixXd::Zero(n, J.rows());
        if (s.size() == 0)
            return result;
        // JacobiSVD sorts singular values in decreasing order, so s(0) is the largest. Example: n
        // = 6 and s(0) = 1 give a cut of 6 * 2^-52, about 1.3e-15.
        const double tolerance = double(std::max<Eigen::Index>(6, n)) * doubleSpacing(s(0));
        for (Eigen::Index i = 0; i < s.size(); ++i) {
            if (s(i) > tolerance)
                result += svd.matrixV().col(i) * svd.matrixU().col(i).transpose() / s(i);
        }
        return result;
    }

} // namespace

Eigen::MatrixXd pseudoInverse(const Eigen::MatrixXd& J)
{
    // The NaN result is sized n x m, the shape of a pseudo-inverse of an m x n J.
    if (!J.allFinite())
        return Eigen::MatrixXd::Constant(J.cols(), J.rows(), kNaN);
    // The six-joint arm is the common case; a fixed-size decomposition is several times faster.
    if (J.rows() == 6 && J.cols() == 6)
        return pseudoInverseOf(Eigen::Matrix<double, 6, 6>(J));
    return pseudoInverseOf(J);
}

double wrapAngle(double x)
{
    const double y = x + kPi;
    if (!std::isfinite(y))
        return kNaN;
    // Here x = -pi exactly, which is already the lower end of the range.
    if (y == 0)
        return -kPi;
    const double ratio = y / (2 * kPi);
    const double nearest = std::floor(ratio + 0.5);
    double m = std::fmod(y, 2 * kPi);
    // fmod keeps the sign of y, hence the +2pi for negative y. A ratio within kEps of an integer
    // is snapped to -pi, so rounding cannot leave a value just under pi. Example: x = pi gives
    // ratio 1, so the result is -pi.
    if (m == 0 || std::abs(ratio - nearest) <= kEps * std::abs(ratio))
        m = 0;
    else if (y < 0)
        m += 2 * kPi;
    return m - kPi;
}

Eigen::VectorXd wrapJointValues(const Eigen::VectorXd& q)
{
    Eigen::VectorXd out(q.size());
    for (Eigen::Index i = 0; i < q.size(); ++i)
        out(i) = wrapAngle(q(i));
    return out;
}

Eigen::VectorXd wrapJointValues(const RobotModel& model, const Eigen::VectorXd& q)
{
    Eigen::VectorXd out = q;
    // Entries of q past the rows of A are copied unchanged.
    for (Eigen::Index i = 0; i < q.size() && i < model.A.rows(); ++i) {
        if (!model.A.row(i).head<3>().isZero(0))
            out(i) = wrapAngle(q(i));
    }
    return out;
}

void solveInverseKinematics(const RobotModel& model, const Eigen::Matrix4d& target, const Eigen::VectorXd& q0,
    const IkTolerance& tol, Eigen::VectorXd& q, double& success)
{
    constexpr int kNewtonSteps = 10;
    success = 0.0;
    q = q0;
    // Bad input returns q0 unchanged with success 0.
    if (!target.allFinite() || !q0.allFinite() || q0.size() != model.jointCount())
        return;
    const Eigen::Vector3d wt = rotationMatrixLog(target.topLeftCorner<3, 3>());
    const Eigen::Vector3d wtc = complementRotationVector(wt);
    const Eigen::Vector3d pt = target.block<3, 1>(0, 3);

    Eigen::Matrix4d T;
    Eigen::MatrixXd J;
    Eigen::Matrix3d R;
    Eigen::Vector3d wc, ew, ep;
    // Must run after every change to q: the tolerance test reads ew and ep, and the step reads J,
    // R and wc.
    auto evaluate = [&]() {
        forwardKinematics(model, q, T, J);
        R = T.topLeftCorner<3, 3>();
        wc = rotationMatrixLog(R);
        ew = orientationError(wt, wtc, wc);
        ep = pt - T.block<3, 1>(0, 3);
    };
    evaluate();
    int k = 0;
    for (;;) {
        // Written so that a NaN norm is never "within tolerance".
        if (safeNorm(ew) <= tol.orientation && safeNorm(ep) <= tol.position)
            break;
        if (k >= kNewtonSteps)
            break;
        Eigen::Matrix<double, 6, 1> e;
        e.head<3>() = rightJacobian(wc) * ew;
        // R^T turns the world-frame position error into the end frame, the frame of the body
        // Jacobian's rows.
        e.tail<3>() = R.transpose() * ep;
        q += pseudoInverse(J) * e;
        ++k;
        evaluate();
    }
    // k is below the limit only when the tolerance test broke the loop.
    if (k < kNewtonSteps) {
        q = wrapJointValues(model, q);
        success = q.allFinite() ? 1.0 : 0.0;
        return;
    }
    const LmResult lm = levenbergMarquardtSolve(target, model, q0);
    q = wrapJointValues(model, lm.x);
    // The size check keeps head and tail in range.
    const bool within =
        lm.f.size() == 6 && safeNorm(lm.f.head<3>()) < tol.orientation && safeNorm(lm.f.tail<3>()) < tol.position;
    success = within && q.allFinite() ? 1.0 : 0.0;
}

} // namespace kin
