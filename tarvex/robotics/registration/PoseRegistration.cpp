/*
 * Pose helpers and least-squares rigid fitting of paired points. JacobiSVD_RT centres two lists of
 * triples, forms their cross-covariance and gets the rotation from properRotation, which ICP and
 * CPD also use. point_based_registration copies paired vertices from two point sets into such
 * lists and calls it. finiteVertices guards point data before kd-tree work elsewhere.
 */
#include "robotics/registration/PoseRegistration.h"

#include "scene/pointsets/PointSetObject.h"

#include <Eigen/SVD>

#include <algorithm>
#include <cmath>

Eigen::Matrix4d inverseT(const Eigen::Matrix4d& T)
{
    // The transpose inverts the rotation block; starting from the identity resets the bottom row
    // to 0 0 0 1.
    const Eigen::Matrix3d Rt = T.topLeftCorner<3, 3>().transpose();
    Eigen::Matrix4d inv = Eigen::Matrix4d::Identity();
    inv.topLeftCorner<3, 3>() = Rt;
    inv.topRightCorner<3, 1>() = -Rt * T.topRightCorner<3, 1>();
    return inv;
}

Eigen::Quaterniond RPY2Quaternion(double roll, double pitch, double yaw)
{
    const double cr = std::cos(roll / 2), sr = std::sin(roll / 2);
    const double cp = std::cos(pitch / 2), sp = std::sin(pitch / 2);
    const double cy = std::cos(yaw / 2), sy = std::sin(yaw / 2);
    // Half-angle expansion of the product qz(yaw)·qy(pitch)·qx(roll).
    return Eigen::Quaterniond(cr * cp * cy + sr * sp * sy, // w
        sr * cp * cy - cr * sp * sy,                       // x
        cr * sp * cy + sr * cp * sy,                       // y
        cr * cp * sy - sr * sp * cy);                      // z
}

namespace registration {

Eigen::Matrix3d properRotation(const Eigen::Matrix3d& H, double* d, Eigen::Vector3d* singularValues)
{
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(H, Eigen::ComputeFullU | Eigen::ComputeFullV);
    const Eigen::Matrix3d& U = svd.matrixU();
    const Eigen::Matrix3d& V = svd.matrixV();
    // The sign of det(U·Vᵀ) tells a reflection; flipping the axis of the smallest singular
    // value gives the nearest proper rotation.
    const double det = (U * V.transpose()).determinant() < 0 ? -1.0 : 1.0;
    if (d)
        *d = det;
    if (singularValues)
        *singularValues = svd.singularValues();
    // With d = −1 the last column, which belongs to the smallest singular value because they come
    // in descending order, is flipped to make the determinant +1.
    return U * Eigen::Vector3d(1, 1, det).asDiagonal() * V.transpose();
}

bool finiteVertices(const PointSetObject* object)
{
    const float* data = object->getData();
    const int stride = object->getStride();
    for (unsigned i = 0; i < object->getNumOfPoints(); ++i) {
        // The stride is in floats; the first three floats are the position.
        const float* v = data + size_t(i) * size_t(stride);
        if (!std::isfinite(v[0]) || !std::isfinite(v[1]) || !std::isfinite(v[2]))
            return false;
    }
    return true;
}

} // namespace registration

double JacobiSVD_RT(
    std::vector<double>& src, std::vector<double>& dst, Eigen::Matrix3d& R, Eigen::Vector3d& t, unsigned int n)
{
    if (n == 0)
        n = unsigned(src.size() / 3);
    // Reading past either list would be undefined; refuse like a fit with too few points.
    if (n == 0 || src.size() < size_t(n) * 3 || dst.size() < size_t(n) * 3)
        return 0.0;
    // The maps view each consecutive triple as one column without copying.
    const Eigen::Map<const Eigen::Matrix3Xd> S(src.data(), 3, n);
    const Eigen::Map<const Eigen::Matrix3Xd> D(dst.data(), 3, n);
    const Eigen::Vector3d sMean = S.rowwise().mean();
    const Eigen::Vector3d dMean = D.rowwise().mean();
    // Σ (dst − mean)(src − mean)ᵀ, the orientation properRotation expects.
    const Eigen::Matrix3d H = (D.colwise() - dMean) * (S.colwise() - sMean).transpose();
    R = registration::properRotation(H);
    t = dMean - R * sMean;
    const double sum = ((R * S).colwise() + t - D).colwise().squaredNorm().sum();
    return std::sqrt(sum / n);
}

double point_based_registration(PointSetObject* src, PointSetObject* dst, Eigen::Matrix3d& R, Eigen::Vector3d& t)
{
    if (!src || !dst)
        return 0.0;
    // A shorter target would leave unset values in the target list; pair what both hold.
    const unsigned count = std::min(src->getNumOfPoints(), dst->getNumOfPoints());
    if (count < 3)
        return 0.0;
    std::vector<double> source(size_t(count) * 3), target(size_t(count) * 3);
    for (unsigned i = 0; i < count; ++i) {
        // Each call writes three doubles at the pair's slot, so both lists stay aligned pair by
        // pair.
        src->getPoint(i, &source[size_t(i) * 3]);
        dst->getPoint(i, &target[size_t(i) * 3]);
    }
    return JacobiSVD_RT(source, target, R, t, count);
}
