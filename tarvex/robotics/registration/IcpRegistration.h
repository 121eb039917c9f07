#pragma once

#include "TarvexExport.h"

#include <Eigen/Core>

#include <vector>

class PointSetObject;

// Iterative closest point registration of a moving point set (`source`) onto a fixed one
// (`target`) through the target's own kd-tree. All work happens in the target's model
// coordinates; neither object's pose or points change. The only lasting effect is the
// target's kd-tree, rebuilt at every call from its current vertices.
//
// Results:
//  - T: the map from the source's model coordinates to the target's model coordinates,
//    [R_acc t_acc; 0 0 0 1]·inverseT(M_T)·M_S (M_S, M_T the model matrices); the source would
//    be aligned in the scene by M_T·T. For icp_scale T carries the rotation and translation
//    of the similarity p ↦ scale·(T_R·p) + T_t; its rotation block holds no scale.
//  - moved: N x 3, row i the source vertex i moved by the final estimate, target frame.
//  - return value: the RMS nearest-point distance of the moved points (units of the points).
//
// Iteration stops when that RMS is at or below `tolerance` (or not a number) or after
// `maxSteps` steps; with 0 steps T = inverseT(M_T)·M_S exactly.
//
// Failure: a target without points has no kd-tree and the first query throws the scene
// model's std::exception "no kd-tree" (not caught here). An empty source makes no step and
// returns 0.0. icp_scale stops before a step whose scale is zero or not finite (all moved
// points at one place, or all matched to one target vertex), keeping the last finite
// estimate. A source or target coordinate that is not finite makes no step: T = inverseT(M_T)·M_S
// and the result is NaN (the kd-tree is not touched). Objects must not be null; maxSteps must not be negative. No other
// thread may use either object during the call.
TARVEX_EXPORT double icp(PointSetObject* source, PointSetObject* target, Eigen::Matrix4d& T, double tolerance,
    int maxSteps, Eigen::Matrix<double, Eigen::Dynamic, 3>& moved);

// As icp, with one uniform scale per step (Umeyama's similarity); `scale` receives the
// accumulated scale (1 when no step was made).
TARVEX_EXPORT double icp_scale(PointSetObject* source, PointSetObject* target, Eigen::Matrix4d& T, double& scale,
    double tolerance, int maxSteps, Eigen::Matrix<double, Eigen::Dynamic, 3>& moved);

namespace registration {

// An order of the rows (indices) in which points near each other in space follow each other:
// Morton order of the coordinates quantised in their bounding box. Nearest-point queries made in
// this order find the tree's nodes and vertices still in the cache; each query's answer is the
// same in any order. Non-finite coordinates sort as if they were at the box's lower corner.
TARVEX_EXPORT std::vector<unsigned> spatialOrder(const Eigen::Matrix<double, Eigen::Dynamic, 3>& points);

} // namespace registration
