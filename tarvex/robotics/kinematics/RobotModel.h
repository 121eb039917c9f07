#pragma once

#include <Eigen/Core>

#include <vector>

// The compact kinematic and dynamic description of an arm that inverse kinematics works
// from: a product of exponentials with one screw axis and one home transform per joint.
// Lengths in metres, angles in radians. Joint i is the robot's movable joint i in chain
// order. Only dof, A, M and ME are used by the kinematics; the rest is carried along.
struct RobotModel
{
    double dof = 0;                               // number of joints n (an integer)
    Eigen::VectorXd mass;                         // n
    std::vector<Eigen::Matrix3d> inertia;         // n symmetric tensors
    Eigen::Matrix<double, Eigen::Dynamic, 6> A;   // n x 6 screws (w, v), each in its joint frame
    std::vector<Eigen::Matrix4d> M;               // n: joint i-1 frame -> joint i frame
    Eigen::Matrix4d ME = Eigen::Matrix4d::Zero(); // joint n frame -> end effector
    Eigen::Matrix<double, Eigen::Dynamic, 3> com; // n x 3
    Eigen::Vector3d gravity = Eigen::Vector3d::Zero();
    Eigen::Matrix4d TCP = Eigen::Matrix4d::Zero();

    int jointCount() const { return int(dof); }
};
