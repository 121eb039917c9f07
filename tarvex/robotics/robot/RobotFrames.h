#pragma once

#include <Eigen/Geometry>

namespace robotframes {

// The orientation of URDF roll, pitch, yaw angles: Rz(yaw) Ry(pitch) Rx(roll), unit length.
inline Eigen::Quaterniond rpyToQuaternion(double roll, double pitch, double yaw)
{
    return Eigen::Quaterniond(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()) *
                              Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitY()) *
                              Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitX()));
}

} // namespace robotframes
