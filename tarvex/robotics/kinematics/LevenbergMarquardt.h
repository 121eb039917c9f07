#pragma once

#include "TarvexExport.h"
#include "robotics/kinematics/RigidMotion.h"
#include "robotics/kinematics/RobotModel.h"

#include <Eigen/Core>
#include <Eigen/QR>

#include <cmath>
#include <limits>
#include <vector>

// Levenberg-Marquardt least squares over a residual functor, and its use as the fallback of
// inverse kinematics (the pose residual of a RobotModel).
namespace kin {

// The n-vector minimising |A dx - b| for A m x n, m >= n: Householder QR with column pivoting
// (norm downdating as LAPACK's xGEQP3), then back substitution over all n columns. There is
// no rank cut, so the caller keeps A of full rank (the damping block does).
TARVEX_EXPORT Eigen::VectorXd leastSquaresQR(const Eigen::MatrixXd& A, const Eigen::VectorXd& b);

enum class LmStop
{
    StationaryStart,   // the gradient at x0 is already within tolerance
    Gradient,          // |g|max <= tolerance
    Budget,            // 200 n evaluations or 400 accepted steps
    SmallStep,         // |dx| < 1e-6 (|x| + 2^-26)
    SmallDecrease,     // the last accepted step lowered f.f by a relative 1e-10 or less
    NonFiniteJacobian, // an accepted point whose Jacobian is not finite
};

struct LmResult
{
    Eigen::VectorXd x; // the point reached
    Eigen::VectorXd f; // the residual at x (always x's own)
    LmStop stop = LmStop::StationaryStart;
    int evaluations = 0;
    int acceptedSteps = 0;
    std::vector<double> gammas; // the damping each trial step was computed with, in order
};

// Minimises |f(x)|^2 from x0. `residual(x, f, J)` fills f (m values) and its Jacobian J
// (m x n) at x; it is called at most 200 n times, the first call included. Damping starts at
// 0.01; an accepted step after an accepted step divides it by 10, a rejected one multiplies
// it by 10; a trial residual with a non-finite entry is rejected.
template <class Residual> LmResult levenbergMarquardt(const Residual& residual, const Eigen::VectorXd& x0)
{
    const Eigen::Index n = x0.size();
    LmResult out;
    Eigen::VectorXd x = x0, f;
    Eigen::MatrixXd Jf;
    residual(x, f, Jf);
    out.evaluations = 1;
    const Eigen::Index m = f.size();
    double sq = f.squaredNorm();
    double gamma = 0.01;
    double relDecrease = std::numeric_limits<double>::infinity();
    bool previousAccepted = true;

    if (n == 0 || m == 0) {
        out.x = x;
        out.f = f;
        return out;
    }
    Eigen::VectorXd g = Jf.transpose() * f;
    const double tolerance = 1.0000000000000002e-14 * std::max(safeMaxAbs(g), 1.4901161193847656e-8);
    auto finish = [&](LmStop why) {
        out.x = x;
        out.f = f;
        out.stop = why;
        return out;
    };
    if (safeMaxAbs(g) <= tolerance)
        return finish(LmStop::StationaryStart);

    Eigen::MatrixXd augmented(m + n, n);
    Eigen::VectorXd rhs = Eigen::VectorXd::Zero(m + n);
    const Eigen::Index budget = 200 * n;
    for (;;) {
        augmented.topRows(m) = Jf;
        augmented.bottomRows(n) = std::sqrt(gamma) * Eigen::MatrixXd::Identity(n, n);
        rhs.head(m) = -f;
        out.gammas.push_back(gamma);
        const Eigen::VectorXd dx = leastSquaresQR(augmented, rhs);
        const Eigen::VectorXd xt = x + dx;
        Eigen::VectorXd ft;
        Eigen::MatrixXd Jt;
        residual(xt, ft, Jt);
        ++out.evaluations;
        const double sqt = ft.squaredNorm();
        if (sqt < sq && ft.allFinite()) {
            ++out.acceptedSteps;
            relDecrease = std::abs(sqt - sq) / sq;
            // The new point is taken with its own residual even when its Jacobian is unusable,
            // so what comes back always belongs together.
            x = xt;
            f = ft;
            sq = sqt;
            if (!Jt.allFinite())
                return finish(LmStop::NonFiniteJacobian);
            Jf = Jt;
            if (previousAccepted)
                gamma *= 0.1;
            previousAccepted = true;
        } else {
            previousAccepted = false;
            gamma *= 10;
        }
        g = Jf.transpose() * f;
        if (safeMaxAbs(g) <= tolerance)
            return finish(LmStop::Gradient);
        if (out.evaluations >= budget || out.acceptedSteps >= 400)
            return finish(LmStop::Budget);
        if (safeNorm(dx) < 1e-6 * (safeNorm(x) + 1.4901161193847656e-8))
            return finish(LmStop::SmallStep);
        if (relDecrease <= 1e-10)
            return finish(LmStop::SmallDecrease);
    }
}

// The 6-value pose residual at q, orientation error first (radians, the target rotation
// vector or its complement, whichever is nearer), then target minus current position
// (metres), and its Jacobian Jf = -B J (6 x n), B = diag(Jr(wc)^-1, R).
TARVEX_EXPORT void poseResidual(const Eigen::Matrix4d& target, const RobotModel& model, const Eigen::VectorXd& q,
    Eigen::VectorXd& f, Eigen::MatrixXd& Jf);

// levenbergMarquardt on poseResidual from x0.
TARVEX_EXPORT LmResult levenbergMarquardtSolve(
    const Eigen::Matrix4d& target, const RobotModel& model, const Eigen::VectorXd& x0);

} // namespace kin
