#pragma once

#include "TarvexExport.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <vector>

class PointSetObject;

// Pose helpers and the least-squares rigid fit of paired points. Plain functions: no state,
// no log, no exceptions. Lengths are in the units of the points (millimetres for scene
// objects), angles in radians.

// The rigid inverse [Rᵀ, −Rᵀt; 0 0 0 1] of T = [R t; · 1]. Only the upper 3x4 block is read;
// T is taken to be rigid (a scaled or sheared block gives this formula, not T⁻¹).
TARVEX_EXPORT Eigen::Matrix4d inverseT(const Eigen::Matrix4d& T);

// The unit quaternion of the fixed-axis rotation: roll about X, then pitch about Y, then yaw
// about Z (rotation matrix Rz(yaw)·Ry(pitch)·Rx(roll)).
TARVEX_EXPORT Eigen::Quaterniond RPY2Quaternion(double roll, double pitch, double yaw);

// Least-squares rigid fit of paired points (Kabsch): writes R (det +1, also for mirrored,
// planar or collinear data) and t with R·src_i + t ≈ dst_i and returns the RMS residual.
// Points are consecutive (x, y, z) triples. n = 0 takes every whole triple of `src`;
// otherwise the first n pairs are used. The lists are only read.
// Refusal: when no pair is left, or either list holds fewer than 3n values, the result is
// 0.0 and R and t are not written (the same "no fit" answer as point_based_registration).
TARVEX_EXPORT double JacobiSVD_RT(
    std::vector<double>& src, std::vector<double>& dst, Eigen::Matrix3d& R, Eigen::Vector3d& t, unsigned int n);

// Pairs vertex i of `src` with vertex i of `dst` (model coordinates of each object, poses not
// applied) and fits R, t from src to dst. Pairs as many points as both objects hold; with
// fewer than 3 pairs (or a null object) it returns 0.0 and leaves R and t untouched, so a
// 0.0 result must not be taken as a fit. Otherwise returns the RMS residual. Reads the vertex
// buffers: no other thread may change them meanwhile.
TARVEX_EXPORT double point_based_registration(
    PointSetObject* src, PointSetObject* dst, Eigen::Matrix3d& R, Eigen::Vector3d& t);

namespace registration {

// The proper rotation nearest to a 3x3 cross-covariance H = Σ dst·srcᵀ: with H = U·S·Vᵀ
// (two-sided Jacobi SVD) and d = det(U·Vᵀ), R = U·diag(1, 1, d)·Vᵀ. Writes d and the
// singular values (descending) when asked. Shared by the fits, ICP and CPD.
TARVEX_EXPORT Eigen::Matrix3d properRotation(
    const Eigen::Matrix3d& H, double* d = nullptr, Eigen::Vector3d* singularValues = nullptr);

// Whether every vertex position of the object is finite (an empty object is).
TARVEX_EXPORT bool finiteVertices(const PointSetObject* object);

} // namespace registration
