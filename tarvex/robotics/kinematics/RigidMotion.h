#pragma once

#include "TarvexExport.h"
#include "robotics/kinematics/RobotModel.h"

#include <Eigen/Core>

#include <limits>

// Rigid-motion functions on Eigen types: twists are 6-vectors (w, v), rotation part first;
// poses are 4x4 homogeneous matrices; metres and radians. Non-finite input gives non-finite
// output (never a silently finite result).
namespace kin {

constexpr double kEps = 2.220446049250313e-16;

// Euclidean norm with scaling (no overflow or underflow); NaN when any entry is not finite,
// which the scaled norm alone does not promise.
template <class Derived> double safeNorm(const Eigen::MatrixBase<Derived>& v)
{
    if (!v.allFinite())
        return std::numeric_limits<double>::quiet_NaN();
    return v.stableNorm();
}

// Largest magnitude; NaN when any entry is not finite (maxCoeff may skip a NaN).
template <class Derived> double safeMaxAbs(const Eigen::MatrixBase<Derived>& v)
{
    if (!v.allFinite())
        return std::numeric_limits<double>::quiet_NaN();
    return v.size() ? v.cwiseAbs().maxCoeff() : 0.0;
}

// [a]x, the cross-product matrix.
TARVEX_EXPORT Eigen::Matrix3d skew(const Eigen::Vector3d& a);

// exp([V]): identity for |V| <= eps, a pure translation for |w| <= eps.
TARVEX_EXPORT Eigen::Matrix4d twistExp(const Eigen::Matrix<double, 6, 1>& V);

// Rotation vector of R, angle in [0, pi]. Near pi the axis comes from the first column, or
// from the null space of R - I when that is 0/0 (sign as the decomposition gives it). A
// matrix with a non-finite entry gives NaN in all three components.
TARVEX_EXPORT Eigen::Vector3d rotationMatrixLog(const Eigen::Matrix3d& R);

// The same rotation turned the other way round: -(w/|w|)(2 pi - |w|); 0 stays 0.
TARVEX_EXPORT Eigen::Vector3d complementRotationVector(const Eigen::Vector3d& w);

// chosen - wc, chosen the one of wt and its complement wtc nearer wc (a tie takes wtc).
TARVEX_EXPORT Eigen::Vector3d orientationError(
    const Eigen::Vector3d& wt, const Eigen::Vector3d& wtc, const Eigen::Vector3d& wc);

// Right Jacobian of the rotation group at w; the identity at 0.
TARVEX_EXPORT Eigen::Matrix3d rightJacobian(const Eigen::Vector3d& w);

// T(q) = M1 exp([A1] q1) ... Mn exp([An] qn) ME and the body Jacobian (6 x n, angular rows
// first, end-effector frame). q must hold model.jointCount() values.
TARVEX_EXPORT void forwardKinematics(
    const RobotModel& model, const Eigen::VectorXd& q, Eigen::Matrix4d& T, Eigen::MatrixXd& J);

} // namespace kin
