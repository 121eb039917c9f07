/*
 * Converts between rotations and quaternions stored as x, y, z, w arrays: a Hamilton product,
 * in-place normalisation, rotation of a 3-vector, extraction of a quaternion from a rotation
 * matrix, and projection of any 3×3 matrix onto the nearest proper rotation. The functions share
 * no state and can be called in any order.
 */
#include "scene/math/QuaternionMath.h"

#include <Eigen/LU>
#include <Eigen/SVD>

#include <cmath>

namespace quat {

void multiply(const double* a, const double* b, double* out)
{
    // All four components go into locals before any is written, so out may be the same array as a
    // or b.
    const double x = a[3] * b[0] + a[0] * b[3] + a[1] * b[2] - a[2] * b[1];
    const double y = a[3] * b[1] - a[0] * b[2] + a[1] * b[3] + a[2] * b[0];
    const double z = a[3] * b[2] + a[0] * b[1] - a[1] * b[0] + a[2] * b[3];
    const double w = a[3] * b[3] - a[0] * b[0] - a[1] * b[1] - a[2] * b[2];
    out[0] = x;
    out[1] = y;
    out[2] = z;
    out[3] = w;
}

void normalizeIfNonZero(double* q)
{
    const double n2 = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
    if (n2 > 0) {
        const double n = std::sqrt(n2);
        for (int i = 0; i < 4; ++i)
            q[i] /= n;
    }
}

void rotate(const double* q, const double* v, double* out)
{
    const double t[3] = {
        2 * (q[1] * v[2] - q[2] * v[1]), 2 * (q[2] * v[0] - q[0] * v[2]), 2 * (q[0] * v[1] - q[1] * v[0])};
    const double uxt[3] = {q[1] * t[2] - q[2] * t[1], q[2] * t[0] - q[0] * t[2], q[0] * t[1] - q[1] * t[0]};
    // t and u × t are finished before out is written, and out[i] reads only v[i], so out may be
    // the same array as v.
    for (int i = 0; i < 3; ++i)
        out[i] = v[i] + q[3] * t[i] + uxt[i];
}

void fromRotationMatrix(const Eigen::Matrix3d& m, double* q)
{
    const double tr = m(0, 0) + m(1, 1) + m(2, 2);
    // A positive trace makes the scalar part dominant, so s is above 1 and the divisions stay
    // stable; for the identity, tr = 3, s = 2 and q = (0, 0, 0, 1).
    if (tr > 0) {
        const double s = std::sqrt(tr + 1.0);
        q[3] = s / 2;
        q[0] = (m(2, 1) - m(1, 2)) * 0.5 / s;
        q[1] = (m(0, 2) - m(2, 0)) * 0.5 / s;
        q[2] = (m(1, 0) - m(0, 1)) * 0.5 / s;
        return;
    }
    // Otherwise the largest diagonal element sets the dominant vector component. For 180° about x,
    // diag(1, -1, -1) gives i = 0, s = 2 and q = (1, 0, 0, 0).
    int i = 0;
    if (m(1, 1) > m(0, 0))
        i = 1;
    if (m(2, 2) > m(i, i))
        i = 2;
    const int j = (i + 1) % 3;
    const int k = (j + 1) % 3;
    const double s = std::sqrt(m(i, i) - m(j, j) - m(k, k) + 1.0);
    q[i] = s / 2;
    q[3] = (m(k, j) - m(j, k)) * 0.5 / s;
    q[j] = (m(j, i) + m(i, j)) * 0.5 / s;
    q[k] = (m(k, i) + m(i, k)) * 0.5 / s;
}

Eigen::Matrix3d nearestRotation(const Eigen::Matrix3d& m)
{
    // A proper rotation is returned untouched, so exact inputs keep exact results.
    if ((m.transpose() * m - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff() < 1e-12 && m.determinant() > 0)
        return m;
    Eigen::JacobiSVD<Eigen::Matrix3d> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d u = svd.matrixU();
    const Eigen::Matrix3d v = svd.matrixV();
    // Negating u's third column, which pairs with the smallest singular value, turns a reflection
    // into the nearest proper rotation.
    if ((u * v.transpose()).determinant() < 0)
        u.col(2) = -u.col(2);
    return u * v.transpose();
}

} // namespace quat
