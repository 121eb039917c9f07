#include "robotics/kinematics/RigidMotion.h"

#include "robotics/kinematics/Constants.h"

#include <Eigen/Geometry>
#include <Eigen/SVD>

#include <cmath>
#include <limits>

namespace kin {

using detail::kNaN;
using detail::kPi;

Eigen::Matrix3d skew(const Eigen::Vector3d& a)
{
    Eigen::Matrix3d m;
    m << 0, -a.z(), a.y(), a.z(), 0, -a.x(), -a.y(), a.x(), 0;
    return m;
}

Eigen::Matrix4d twistExp(const Eigen::Matrix<double, 6, 1>& V)
{
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    if (!V.allFinite()) {
        T.setConstant(kNaN);
        return T;
    }
    if (safeNorm(V) <= kEps)
        return T;
    const Eigen::Vector3d w = V.head<3>();
    const Eigen::Vector3d v = V.tail<3>();
    const double theta = safeNorm(w);
    if (theta <= kEps) {
        T.block<3, 1>(0, 3) = v;
        return T;
    }
    const Eigen::Matrix3d K = skew(w / theta);
    const Eigen::Matrix3d K2 = K * K;
    const Eigen::Vector3d u = v / theta;
    const double s = std::sin(theta), c = std::cos(theta);
    T.topLeftCorner<3, 3>() = Eigen::Matrix3d::Identity() + s * K + (1 - c) * K2;
    T.block<3, 1>(0, 3) = (theta * Eigen::Matrix3d::Identity() + (1 - c) * K + (theta - s) * K2) * u;
    return T;
}

Eigen::Vector3d rotationMatrixLog(const Eigen::Matrix3d& R)
{
    // A NaN would fail every comparison below and fall through to "no rotation"; an
    // unusable matrix must not look like the identity.
    if (!R.allFinite())
        return Eigen::Vector3d::Constant(kNaN);
    const double x = (R(0, 0) + R(1, 1) + R(2, 2) - 1) / 2;
    double theta;
    if (x > 1)
        theta = 0;
    else if (x < -1)
        theta = kPi;
    else
        theta = std::acos(x);

    if (std::abs(theta - kPi) < 1e-7) {
        // The column of the largest diagonal entry: its 1 + Rkk is farthest from 0, so the axis
        // is taken where it is best conditioned (the first column loses digits when the axis
        // is nearly perpendicular to x).
        int k = 0;
        if (R(1, 1) > R(k, k))
            k = 1;
        if (R(2, 2) > R(k, k))
            k = 2;
        Eigen::Vector3d column = R.col(k);
        column(k) += 1;
        Eigen::Vector3d w = kPi * column / std::sqrt(2 * (1 + R(k, k)));
        if (!w.hasNaN())
            return w;
        Eigen::JacobiSVD<Eigen::Matrix3d> svd(R - Eigen::Matrix3d::Identity(), Eigen::ComputeFullV);
        return kPi * svd.matrixV().col(2);
    }
    if (theta > 1e-7) {
        Eigen::Vector3d u =
            Eigen::Vector3d(R(2, 1) - R(1, 2), R(0, 2) - R(2, 0), R(1, 0) - R(0, 1)) / (2 * std::sin(theta));
        const double n = u.stableNorm();
        if (n != 0)
            u /= n;
        return theta * u;
    }
    return Eigen::Vector3d::Zero();
}

Eigen::Vector3d complementRotationVector(const Eigen::Vector3d& w)
{
    const double n = safeNorm(w);
    if (n == 0)
        return w;
    return -(w / n) * (2 * kPi - n);
}

Eigen::Vector3d orientationError(const Eigen::Vector3d& wt, const Eigen::Vector3d& wtc, const Eigen::Vector3d& wc)
{
    const Eigen::Vector3d& chosen = safeNorm(wt - wc) < safeNorm(wtc - wc) ? wt : wtc;
    return chosen - wc;
}

Eigen::Matrix3d rightJacobian(const Eigen::Vector3d& w)
{
    const double theta = safeNorm(w);
    if (theta == 0)
        return Eigen::Matrix3d::Identity();
    const Eigen::Matrix3d W = skew(w);
    return Eigen::Matrix3d::Identity() - ((1 - std::cos(theta)) / (theta * theta)) * W +
           ((theta - std::sin(theta)) / (theta * theta * theta)) * W * W;
}

void forwardKinematics(const RobotModel& model, const Eigen::VectorXd& q, Eigen::Matrix4d& T, Eigen::MatrixXd& J)
{
    const int n = model.jointCount();
    T = model.ME;
    J.resize(6, n);
    for (int i = n - 1; i >= 0; --i) {
        const Eigen::Matrix<double, 6, 1> screw = model.A.row(i).transpose();
        // Ad(T^-1) (w, v) = (R^T w, R^T (v - p x w)) for T = [R p]: the 6x6 product spelt out.
        const Eigen::Matrix3d Rt = T.topLeftCorner<3, 3>().transpose();
        const Eigen::Vector3d w = screw.head<3>();
        const Eigen::Vector3d p = T.block<3, 1>(0, 3);
        J.col(i).head<3>() = Rt * w;
        J.col(i).tail<3>() = Rt * (screw.tail<3>() - p.cross(w));
        T = model.M[size_t(i)] * twistExp(q(i) * screw) * T;
    }
}

} // namespace kin
