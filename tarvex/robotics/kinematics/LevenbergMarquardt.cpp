/*
 * Fallback solver for inverse kinematics. It builds the 6-value pose residual and its Jacobian
 * from forwardKinematics, then hands them to the levenbergMarquardt template.
 */
#include "robotics/kinematics/LevenbergMarquardt.h"

#include "robotics/kinematics/RigidMotion.h"

#include <Eigen/LU>

namespace kin {

Eigen::VectorXd leastSquaresQR(const Eigen::MatrixXd& A, const Eigen::VectorXd& b)
{
    // ColPivHouseholderQR pivots and downdates column norms as xGEQP3 does; its solve() drops
    // columns it deems rank deficient, so the triangle is solved here in full instead.
    const Eigen::Index n = A.cols();
    Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(A);
    Eigen::VectorXd c = qr.householderQ().transpose() * b;
    // This is R11 y = (Q^T b) over the leading n rows. It needs m >= n, and every diagonal entry
    // nonzero.
    Eigen::VectorXd y = qr.matrixQR().topLeftCorner(n, n).triangularView<Eigen::Upper>().solve(c.head(n));
    return qr.colsPermutation() * y;
}

void poseResidual(const Eigen::Matrix4d& target, const RobotModel& model, const Eigen::VectorXd& q, Eigen::VectorXd& f,
    Eigen::MatrixXd& Jf)
{
    const Eigen::Vector3d wt = rotationMatrixLog(target.topLeftCorner<3, 3>());
    const Eigen::Vector3d wtc = complementRotationVector(wt);
    const Eigen::Vector3d pt = target.block<3, 1>(0, 3);
    Eigen::Matrix4d T;
    Eigen::MatrixXd J;
    forwardKinematics(model, q, T, J);
    const Eigen::Matrix3d R = T.topLeftCorner<3, 3>();
    const Eigen::Vector3d wc = rotationMatrixLog(R);
    f.resize(6);
    f.head<3>() = orientationError(wt, wtc, wc);
    f.tail<3>() = pt - T.block<3, 1>(0, 3);
    Eigen::Matrix<double, 6, 6> B = Eigen::Matrix<double, 6, 6>::Zero();
    // At an exactly zero rotation vector, the identity stands in for the inverse.
    B.topLeftCorner<3, 3>() = wc.isZero(0) ? Eigen::Matrix3d::Identity() : Eigen::Matrix3d(rightJacobian(wc).inverse());
    B.bottomRightCorner<3, 3>() = R;
    // The minus sign comes from f being target minus current pose.
    Jf = -B * J;
}

LmResult levenbergMarquardtSolve(const Eigen::Matrix4d& target, const RobotModel& model, const Eigen::VectorXd& x0)
{
    // The lambda binds target and model by reference. This holds because levenbergMarquardt
    // returns before they go out of scope.
    auto residual = [&](const Eigen::VectorXd& x, Eigen::VectorXd& f, Eigen::MatrixXd& J) {
        poseResidual(target, model, x, f, J);
    };
    return levenbergMarquardt(residual, x0);
}

} // namespace kin
