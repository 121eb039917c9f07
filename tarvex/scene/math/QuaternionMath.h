#pragma once

#include "TarvexExport.h"

#include <Eigen/Core>

// Quaternion helpers on raw arrays in the order x, y, z, w, as poses are stored throughout
// the scene. Products are Hamilton products: multiply(a, b) applies b first, then a.
namespace quat {

TARVEX_EXPORT void multiply(const double* a, const double* b, double* out);
// Divides by the norm when the squared norm is greater than 0; leaves a zero quaternion.
TARVEX_EXPORT void normalizeIfNonZero(double* q);
// v + w·t + u × t with t = 2·(u × v); equals R(q)·v for a unit q.
TARVEX_EXPORT void rotate(const double* q, const double* v, double* out);
// The trace method; a unit quaternion when m is a rotation. Ties between diagonal elements
// keep the lower index.
TARVEX_EXPORT void fromRotationMatrix(const Eigen::Matrix3d& m, double* q);
// The rotation closest to m (polar decomposition by SVD). A uniformly scaled rotation gives
// back exactly its rotation; a reflection is turned into the nearest proper rotation.
TARVEX_EXPORT Eigen::Matrix3d nearestRotation(const Eigen::Matrix3d& m);

} // namespace quat
