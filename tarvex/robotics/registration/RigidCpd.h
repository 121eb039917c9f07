#pragma once

#include "TarvexExport.h"

#include <Eigen/Core>

class PointSetObject;

// Rigid coherent point drift with a uniform scale: the moving points (`source`) are the
// centroids of a Gaussian mixture fitted to the fixed points (`target`) by expectation
// maximisation, with a uniform outlier component of weight w (0 ≤ w < 1).
//
// Work happens in the target's model coordinates. R, t, s are the full transform of the
// source points X = M_rel·p (M_rel = inverseT(M_T)·M_S), not increments.
//
// Results:
//  - T = [R t; 0 0 0 1]·M_rel′ (M_rel with its translation times s): the similarity from
//    source model coordinates to target model coordinates is p ↦ s·(T_R·p) + T_t;
//  - scale: s, set to 1 at the start and updated after each accepted iteration;
//  - the source's pose: its world pose becomes M_T·T (rigid: the scale is not applied). A
//    source attached to a transform node keeps the node; its own pose is chosen so that the
//    composed world pose is M_T·T;
//  - return value: the RMS nearest-point distance of the moved points s·R·x + t.
//
// Stops when that RMS is at or below `tolerance` (or not a number), after `maxIterations`
// iterations, when σ² ≤ 10·DBL_EPSILON (the Gaussians have collapsed onto the data), or when
// an iteration would give a non-finite R, t, s or σ² or explains no target point (Np = 0):
// then the last finite estimate is kept. The pose is never set to a non-finite matrix.
//
// Memory: the posterior matrix P (N x M) is never stored; the E step streams over the target
// points and keeps only P·1, Pᵀ·1, Np and P·X (O(N + M)). Time: N·M exponentials per
// iteration.
//
// Failure: a target without points has no kd-tree; the first query throws the scene model's
// std::exception "no kd-tree" before the source's pose changes. An empty source runs no
// iteration and returns 0.0. A source or target coordinate that is not finite runs nothing:
// T = M_rel, the pose is unchanged and the result is NaN. The same holds, with a log line, for
// a non-empty source or target whose points all lie at one place: an RMS spread about their
// centroid at or below kMinimumRelativeSpread times the largest distance of a stored point from
// its own origin (coincident points, or points apart only by float rounding). Objects must not be null. No other thread
// may use either object during the call; setting the pose emits the source's poseChanged.
TARVEX_EXPORT double rigid_cpd(PointSetObject* source, PointSetObject* target, double w, double tolerance,
    int maxIterations, Eigen::Matrix4d& T, double& scale);

namespace registration {

// Below this RMS spread, relative to the set's largest coordinate norm, a point set is taken as
// a single place: float vertices resolve about 6e-8 of their magnitude.
constexpr double kMinimumRelativeSpread = 1e-6;

// RMS distance of the points (columns) from their centroid; 0 for an empty set.
TARVEX_EXPORT double pointSpread(const Eigen::Matrix3Xd& points);
// Whether the spread exceeds kMinimumRelativeSpread times the largest point norm.
TARVEX_EXPORT bool hasUsableSpread(const Eigen::Matrix3Xd& points);

// One EM iteration of rigid CPD, the numerical core of rigid_cpd.
struct RigidCpdStep
{
    Eigen::VectorXd P1;  // P·1, one value per source point
    Eigen::VectorXd Pt1; // Pᵀ·1, one value per target point
    double Np = 0;       // sum of all entries of P
    Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
    Eigen::Vector3d t = Eigen::Vector3d::Zero();
    double s = 1;
    double sigma2 = 0;
};

// σ² = Σ_m Σ_n |y_n − x_m|² / (3·N·M) over all pairs, computed from centred sums (O(N + M)).
// X: 3 x N source points, Y: 3 x M target points, both non-empty.
TARVEX_EXPORT double rigidCpdInitialSigma2(const Eigen::Matrix3Xd& X, const Eigen::Matrix3Xd& Y);

// E step with the Gaussians at s·R·x_m + t and variance sigma2, then the M step. A target
// point no Gaussian reaches (possible with w = 0) contributes nothing. Returns false, with
// `out` holding what was computed, when no target point is explained (Np = 0) or the new R,
// t, s or σ² is not finite.
TARVEX_EXPORT bool rigidCpdIteration(const Eigen::Matrix3Xd& X, const Eigen::Matrix3Xd& Y, double w,
    const Eigen::Matrix3d& R, const Eigen::Vector3d& t, double s, double sigma2, RigidCpdStep& out);

} // namespace registration
