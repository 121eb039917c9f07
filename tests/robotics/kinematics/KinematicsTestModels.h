#pragma once

// Arms for the kinematics tests and benchmarks, built both as our product-of-exponentials
// model and as a KDL chain from the same Denavit-Hartenberg rows.

#include "robotics/kinematics/RobotModel.h"

#include <kdl/chain.hpp>
#include <kdl/frames.hpp>

#include <Eigen/Core>

#include <vector>

namespace kintest {

struct DH
{
    double a, alpha, d, theta;
};

inline Eigen::Matrix4d toEigen(const KDL::Frame& f)
{
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c)
            T(r, c) = f.M(r, c);
        T(r, 3) = f.p(r);
    }
    return T;
}

// Every joint turns about the z axis of its own frame: T = Rz(q1) DH1 Rz(q2) DH2 ... Rz(qn) DHn.
inline RobotModel modelFromDH(const std::vector<DH>& rows)
{
    const int n = int(rows.size());
    RobotModel m;
    m.dof = n;
    m.A = Eigen::Matrix<double, Eigen::Dynamic, 6>::Zero(n, 6);
    m.M.assign(size_t(n), Eigen::Matrix4d::Identity());
    for (int i = 0; i < n; ++i) {
        m.A(i, 2) = 1;
        if (i > 0) {
            const DH& r = rows[size_t(i - 1)];
            m.M[size_t(i)] = toEigen(KDL::Frame::DH(r.a, r.alpha, r.d, r.theta));
        }
    }
    const DH& last = rows.back();
    m.ME = toEigen(KDL::Frame::DH(last.a, last.alpha, last.d, last.theta));
    m.mass = Eigen::VectorXd::Zero(n);
    m.com = Eigen::Matrix<double, Eigen::Dynamic, 3>::Zero(n, 3);
    m.inertia.assign(size_t(n), Eigen::Matrix3d::Zero());
    return m;
}

inline KDL::Chain chainFromDH(const std::vector<DH>& rows)
{
    KDL::Chain chain;
    for (const DH& r : rows)
        chain.addSegment(KDL::Segment(KDL::Joint(KDL::Joint::RotZ), KDL::Frame::DH(r.a, r.alpha, r.d, r.theta)));
    return chain;
}

// A 6R industrial arm with an offset wrist (metres).
inline std::vector<DH> offsetWrist6R()
{
    const double h = 1.5707963267948966;
    return {{0.15, -h, 0.45, 0}, {0.6, 0, 0, -h}, {0.12, -h, 0, 0}, {0, h, 0.64, 0}, {0, -h, 0, 0}, {0, 0, 0.1, 0}};
}

// A 7R shoulder-elbow-wrist arm (spherical shoulder and wrist).
inline std::vector<DH> sphericalJoints7R()
{
    const double h = 1.5707963267948966;
    return {
        {0, -h, 0.34, 0}, {0, h, 0, 0}, {0, h, 0.4, 0}, {0, -h, 0, 0}, {0, -h, 0.4, 0}, {0, h, 0, 0}, {0, 0, 0.126, 0}};
}

} // namespace kintest
