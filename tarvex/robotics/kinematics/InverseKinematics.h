#pragma once

#include "TarvexExport.h"
#include "robotics/kinematics/RobotModel.h"

#include <Eigen/Core>

// Inverse kinematics of a RobotModel: up to 10 undamped Newton steps on the pose error with
// the pseudo-inverse of the body Jacobian, then, if they miss the tolerances, the
// Levenberg-Marquardt fallback started again from q0. No other restarts: a drag must follow
// the arm's current posture, never jump to another one.
namespace kin {

// Moore-Penrose pseudo-inverse (n x 6) of a 6 x n J; singular values at or below
// max(6, n) * spacing(smax) are dropped. Any non-finite entry gives an all-NaN result.
TARVEX_EXPORT Eigen::MatrixXd pseudoInverse(const Eigen::MatrixXd& J);

// The spacing of doubles at x (2^(e-52) for 2^e <= x < 2^(e+1)); NaN for a non-finite x.
TARVEX_EXPORT double doubleSpacing(double x);

// x wrapped into [-pi, pi); NaN for a non-finite x.
TARVEX_EXPORT double wrapAngle(double x);
// Every value wrapped into [-pi, pi).
TARVEX_EXPORT Eigen::VectorXd wrapJointValues(const Eigen::VectorXd& q);
// Only the joints whose screw turns (w != 0) are wrapped; a sliding joint's value is a
// length and stays as it is.
TARVEX_EXPORT Eigen::VectorXd wrapJointValues(const RobotModel& model, const Eigen::VectorXd& q);

struct IkTolerance
{
    double orientation = 1e-6; // radians, norm of the rotation-vector error
    double position = 1e-6;    // metres
};

// target in metres, q0 the model.jointCount() start values (radians, metres). On return q
// holds the (wrapped) solution and success tells whether it meets the tolerances; a NaN
// anywhere never counts as within tolerance, and a failed solve may leave any q.
TARVEX_EXPORT void solveInverseKinematics(const RobotModel& model, const Eigen::Matrix4d& target,
    const Eigen::VectorXd& q0, const IkTolerance& tol, Eigen::VectorXd& q, double& success);

} // namespace kin
